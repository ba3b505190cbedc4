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
    // An open list hides the rest of the page from the accessibility tree.
    const name = kind === "input" ? "Input microphone" : "Output device";
    return this.page.getByRole("combobox", { name, includeHidden: true });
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

  /** The devices offered ("name", or "name · virtual"), and the one carrying the check mark. */
  async offered(kind: PickerKind): Promise<{ names: string[]; selected: string | null }> {
    await this.openPicker(kind);
    const items = this.options();
    const names: string[] = [];
    let selected: string | null = null;
    for (let i = 0; i < (await items.count()); i++) {
      const item = items.nth(i);
      const parts = await item.locator("span").allTextContents();
      names.push(parts.filter((t) => t !== "").join(" "));
      if ((await item.getAttribute("aria-selected")) === "true") selected = names[i];
    }
    await this.page.keyboard.press("Escape");
    await this.listbox.waitFor({ state: "detached" });
    return { names, selected };
  }

  /** The canvas drawing buffer's size. */
  bufferSize(): Promise<{ width: number; height: number }> {
    return this.canvas.evaluate((c: HTMLCanvasElement) => ({ width: c.width, height: c.height }));
  }

  /** Sets the visualiser's displayed size, as a different window layout would. */
  async setVisualizerSize(width: number, height: number): Promise<void> {
    await this.page.locator('[data-part="visualizer"]').evaluate(
      (box: HTMLElement, [w, h]) => {
        box.style.flex = "none";
        box.style.width = `${w}px`;
        box.style.height = `${h}px`;
      },
      [width, height] as const,
    );
  }

  /**
   * For each of the 56 bars as last drawn: how many buffer rows its centre
   * column paints, and the highest opacity there (0..255).
   */
  barProfile(): Promise<{ rows: number[]; alpha: number[] }> {
    return this.canvas.evaluate((c: HTMLCanvasElement) => {
      const ratio = window.devicePixelRatio || 1;
      const gap = 2 * ratio;
      const w = (c.width - gap * 55) / 56;
      const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
      const rows: number[] = [];
      const alpha: number[] = [];
      for (let i = 0; i < 56; i++) {
        const x = Math.floor(i * (w + gap) + w / 2);
        let n = 0;
        let a = 0;
        for (let y = 0; y < c.height; y++) {
          const v = data[(y * c.width + x) * 4 + 3];
          if (v > 0) n++;
          a = Math.max(a, v);
        }
        rows.push(n);
        alpha.push(a);
      }
      return { rows, alpha };
    });
  }

  async screenshot(name: string): Promise<string> {
    await mkdir(artifactsDir, { recursive: true });
    const path = join(artifactsDir, `ui-${name}.png`);
    await this.page.screenshot({ path });
    return path;
  }
}
