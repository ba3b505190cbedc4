// What a user sees and does in Calvane's window, for any Playwright page
// showing it, whatever stands behind the bridge.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { artifactsDir } from "./paths";

export type PickerKind = "input" | "output";

export class CalvaneView {
  readonly card: Locator;
  readonly header: Locator;
  readonly title: Locator;
  readonly canvas: Locator;
  readonly minimize: Locator;
  readonly close: Locator;
  readonly engineSwitch: Locator;
  readonly hint: Locator;
  readonly downloadButton: Locator;
  readonly listbox: Locator;

  constructor(readonly page: Page) {
    this.card = page.locator('[data-part="card"]');
    this.header = page.locator('[data-part="header"]');
    this.title = this.header.locator("span").first();
    this.canvas = page.locator('[data-part="visualizer"] canvas');
    this.minimize = page.getByRole("button", { name: "Minimize" });
    this.close = page.getByRole("button", { name: "Close" });
    this.engineSwitch = page.getByRole("switch");
    this.hint = page.getByText("To use Calvane as a virtual microphone");
    this.downloadButton = page.getByRole("button", { name: /^Download / });
    this.listbox = page.getByRole("listbox");
  }

  picker(kind: PickerKind): Locator {
    return this.page.getByRole("combobox", { name: kind === "input" ? "Input microphone" : "Output device" });
  }

  options(): Locator {
    return this.listbox.getByRole("option");
  }

  async openPicker(kind: PickerKind): Promise<void> {
    await this.picker(kind).click();
    await this.listbox.waitFor();
  }

  /** Opens the picker, chooses the device and waits for the list to close. */
  async choose(kind: PickerKind, name: string): Promise<void> {
    await this.openPicker(kind);
    await this.options().filter({ hasText: name }).first().click();
    await this.listbox.waitFor({ state: "detached" });
  }

  /** The names of the devices offered, and the one carrying the check mark. */
  async offered(kind: PickerKind): Promise<{ names: string[]; selected: string | null }> {
    await this.openPicker(kind);
    const items = this.options();
    const names: string[] = [];
    let selected: string | null = null;
    for (let i = 0; i < (await items.count()); i++) {
      const item = items.nth(i);
      names.push(await item.innerText());
      if ((await item.getAttribute("aria-selected")) === "true") selected = names[i];
    }
    await this.page.keyboard.press("Escape");
    await this.listbox.waitFor({ state: "detached" });
    return { names, selected };
  }

  async screenshot(name: string): Promise<string> {
    await mkdir(artifactsDir, { recursive: true });
    const path = join(artifactsDir, `ui-${name}.png`);
    await this.page.screenshot({ path });
    return path;
  }
}
