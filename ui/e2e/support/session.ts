// One page of Calvane in a fresh browser, served from the built page.
import type { Page } from "playwright-core";
import { launchBrowser, type Browser, type BrowserOptions } from "./browser";
import { useMockBridge, type MockOptions } from "./bridge";
import { CalvaneView } from "./calvane-view";
import { pageDist } from "./paths";
import { servePage, type PageServer } from "./server";

export interface Session {
  page: Page;
  view: CalvaneView;
  browser: Browser;
  server: PageServer;
  /** Loads the page (again), after the bridge is set up. */
  open(): Promise<void>;
  close(): Promise<void>;
}

export async function startSession(options: BrowserOptions = {}): Promise<Session> {
  const server = await servePage(pageDist);
  const browser = await launchBrowser(options);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  return {
    page,
    view: new CalvaneView(page),
    browser,
    server,
    async open() {
      await page.goto(server.url);
      await page.locator('[data-part="card"]').waitFor();
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** A session whose page runs on the in-page stand-in bridge with these options. */
export async function openWithMock(mock: MockOptions, options: BrowserOptions = {}): Promise<Session> {
  const session = await startSession(options);
  await useMockBridge(session.page, mock);
  await session.open();
  return session;
}
