import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { bridgeCalls, callNames, configureMock, releaseHeld, STARTUP_CALLS, useMockBridge } from "./support/bridge";
import { pageDist } from "./support/paths";
import { openWithMock, type Session } from "./support/session";

const LONG = "Analogue 1 + 2 (Focusrite Scarlett 2i2 4th Gen USB Audio Interface, rear panel)";
const DEVICES = [
  { name: "CABLE Output (VB-Audio Virtual Cable)", kind: "input", is_virtual: true, is_default: true },
  { name: "Headset Microphone", kind: "input", is_virtual: false, is_default: false },
  { name: LONG, kind: "input", is_virtual: false, is_default: false },
  { name: "Speakers", kind: "output", is_virtual: false, is_default: true },
  { name: "CABLE Input (VB-Audio Virtual Cable)", kind: "output", is_virtual: true, is_default: false },
] as const;

let s: Session;

beforeAll(async () => {
  s = await openWithMock({ devices: [...DEVICES] });
});
afterAll(() => s?.close());

/** A fresh page, nothing called yet but what it calls by itself when it loads. */
async function reload(options: Parameters<typeof useMockBridge>[1] = { devices: [...DEVICES] }) {
  await useMockBridge(s.page, options);
  await s.page.mouse.move(1, 1);
  await s.open();
  await expect.poll(async () => (await bridgeCalls(s.page)).map((c) => c.cmd)).toEqual(STARTUP_CALLS);
}

const opacity = () => s.view.minimize.evaluate((b) => Number(getComputedStyle(b.parentElement!).opacity));

describe("page document", () => {
  test("dark, transparent, unselectable, in Inter from the seven built font files", async () => {
    await reload();
    const doc = await s.page.evaluate(async () => {
      await document.fonts.ready;
      const body = getComputedStyle(document.body);
      return {
        lang: document.documentElement.lang,
        dark: document.documentElement.classList.contains("dark"),
        title: document.title,
        margin: body.margin,
        background: body.backgroundColor,
        overflow: body.overflow,
        select: body.userSelect,
        cursor: body.cursor,
        font: body.fontFamily,
        inter: document.fonts.check('600 14px "Inter Variable"'),
      };
    });
    expect(doc).toEqual({
      lang: "en",
      dark: true,
      title: "Calvane",
      margin: "0px",
      background: "rgba(0, 0, 0, 0)",
      overflow: "hidden",
      select: "none",
      cursor: "default",
      font: '"Inter Variable", sans-serif',
      inter: true,
    });
    const fonts = (await readdir(join(pageDist, "assets"))).filter((f) => f.endsWith(".woff2"));
    expect(fonts.map((f) => f.replace(/-wght-normal-.*/, "")).sort()).toEqual(
      ["cyrillic", "cyrillic-ext", "greek", "greek-ext", "latin", "latin-ext", "vietnamese"].map((x) => `inter-${x}`),
    );
  });
});

describe("card frame", () => {
  beforeEach(() => reload());

  test("window buttons stay invisible until the pointer is over the card", async () => {
    expect(await s.view.title.innerText()).toBe("Calvane");
    expect(await opacity()).toBe(0);
    await s.view.screenshot("idle-no-hover");
    await s.view.card.hover({ position: { x: 200, y: 150 } });
    await expect.poll(opacity).toBe(1);
    await s.view.screenshot("idle-hover");
    await s.page.mouse.move(2, 2);
    await expect.poll(opacity).toBe(0);
    // Keyboard users must see where focus went.
    await s.page.keyboard.press("Tab");
    await expect.poll(opacity).toBe(1);
  });

  test("Minimize and Close ask the shell", async () => {
    await s.view.card.hover();
    await s.view.minimize.click();
    await s.view.close.click();
    expect(await callNames(s.page)).toEqual(["shell:minimize", "shell:close"]);
  });

  test("a press on the bare card or header drags; a press on a control or the bars does not", async () => {
    const card = (await s.view.card.boundingBox())!;
    const header = (await s.view.header.boundingBox())!;
    const press = async (x: number, y: number, button: "left" | "right" = "left") => {
      await s.page.mouse.move(x, y);
      await s.page.mouse.down({ button });
      await s.page.mouse.up({ button });
      await s.page.keyboard.press("Escape");
    };
    const centre = async (l: import("playwright-core").Locator) => {
      const b = (await l.boundingBox())!;
      return [b.x + b.width / 2, b.y + b.height / 2] as const;
    };

    await press(card.x + 6, card.y + card.height / 2); // card padding
    await press(header.x + header.width / 2, header.y + header.height / 2); // header between title and buttons
    await press(header.x + 10, header.y + header.height / 2); // on the title text
    await press(...(await centre(s.view.engineSwitch)));
    await press(...(await centre(s.view.picker("input"))));
    await press(...(await centre(s.view.canvas)));
    await press(...(await centre(s.view.minimize)));
    await press(card.x + 6, card.y + card.height / 2, "right");
    await s.page.mouse.dblclick(card.x + 6, card.y + card.height / 2);

    expect(await callNames(s.page)).toEqual([
      "shell:start_dragging", // card padding
      "shell:start_dragging", // header background
      "shell:start_dragging", // title text
      "start_engine", // the switch did its own job only
      "shell:minimize",
      "shell:start_dragging", // first press of the double click
      "shell:toggle_maximize",
    ]);
  });
});

describe("device pickers", () => {
  beforeEach(() => reload());

  test("list the devices with the virtual mark and check the preselected one", async () => {
    await s.view.openPicker("input");
    await s.page.waitForTimeout(150);
    await s.view.screenshot("input-picker");
    const list = (await s.view.listbox.boundingBox())!;
    const trigger = (await s.view.picker("input").boundingBox())!;
    expect(list.y + list.height).toBeLessThanOrEqual(trigger.y - 8);
    expect(Math.abs(list.x - trigger.x)).toBeLessThanOrEqual(1);
    expect(list.width).toBeLessThanOrEqual(300);
    const long = s.view.options().filter({ hasText: LONG }).locator("span").first();
    expect(await long.evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
    await s.page.keyboard.press("Escape");

    expect(await s.view.offered("input")).toEqual({
      names: ["CABLE Output (VB-Audio Virtual Cable) · virtual", "Headset Microphone", LONG],
      selected: "Headset Microphone",
    });
    expect((await s.view.offered("output")).selected).toBe("CABLE Input (VB-Audio Virtual Cable) · virtual");
  });

  test("while idle a choice only moves the check mark; while listening it restarts, but not for the same device", async () => {
    await s.view.choose("input", LONG);
    expect((await s.view.offered("input")).selected).toBe(LONG);
    expect(await callNames(s.page)).toEqual([]);

    await s.view.engineSwitch.click();
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("true");
    await s.view.choose("input", LONG);
    await s.view.choose("output", "Speakers");
    await expect.poll(() => callNames(s.page)).toHaveLength(3);
    const calls = (await bridgeCalls(s.page))
      .filter((c) => !STARTUP_CALLS.includes(c.cmd))
      .map((c) => [c.cmd, c.args?.input, c.args?.output]);
    expect(calls).toEqual([
      ["start_engine", LONG, "CABLE Input (VB-Audio Virtual Cable)"],
      ["stop_engine", undefined, undefined],
      ["start_engine", LONG, "Speakers"],
    ]);
  });

  test("a list taller than the space above the trigger fits it and scrolls with buttons", async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({
      name: `Microphone ${i + 1}`,
      kind: "input" as const,
      is_virtual: false,
      is_default: i === 0,
    }));
    await reload({ devices: many });
    await s.view.openPicker("input");
    const list = (await s.view.listbox.boundingBox())!;
    expect(list.y).toBeGreaterThanOrEqual(0);
    const down = s.page.locator('[data-part="scroll-down"]');
    await down.waitFor();
    await s.view.screenshot("long-list");
    await down.hover();
    await s.page.locator('[data-part="scroll-up"]').waitFor();
    await s.page.keyboard.press("Escape");
  });
});

describe("engine switch", () => {
  test("disabled with both pickers while starting; names follow the state", async () => {
    await reload({ devices: [...DEVICES], hold: ["start_engine"] });
    expect(await s.view.engineSwitch.getAttribute("aria-label")).toBe("Turn on noise reduction");
    // The switch answers a little beyond its track: 0.75rem to the sides, 0.5rem above and below.
    const track = (await s.view.engineSwitch.boundingBox())!;
    await s.page.mouse.click(track.x - 10, track.y - 6);
    await expect.poll(() => s.view.engineSwitch.isDisabled()).toBe(true);
    expect(await s.view.picker("input").isDisabled()).toBe(true);
    expect(await s.view.picker("output").isDisabled()).toBe(true);
    await s.view.screenshot("starting");

    await releaseHeld(s.page, "start_engine");
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("true");
    expect(await s.view.engineSwitch.getAttribute("aria-label")).toBe("Turn off noise reduction");
    expect(await s.view.engineSwitch.isDisabled()).toBe(false);
    expect(await s.view.picker("input").isDisabled()).toBe(false);
  });

  test("a failed start shows the error ring until a retry succeeds", async () => {
    await reload({ devices: [...DEVICES], reject: { start_engine: "output 'x' not found" } });
    // A 2 px ring of the destructive colour at 60%.
    const errorRing = /oklab\(0\.704 [\d.]+ [\d.]+ \/ 0\.6\) 0px 0px 0px 2px/;
    const ring = () => s.view.engineSwitch.evaluate((e) => getComputedStyle(e).boxShadow);
    expect(await ring()).not.toMatch(errorRing);
    await s.view.engineSwitch.click();
    await expect.poll(ring).toMatch(errorRing);
    expect(await s.view.engineSwitch.getAttribute("aria-checked")).toBe("false");
    expect(await s.view.engineSwitch.getAttribute("aria-label")).toBe("Turn on noise reduction");
    await s.page.mouse.move(1, 1);
    await s.view.screenshot("start-failed");

    await configureMock(s.page, { reject: {} });
    await s.view.engineSwitch.click();
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("true");
    await expect.poll(ring).not.toMatch(errorRing);
    expect(await callNames(s.page)).toEqual(["start_engine", "start_engine"]);
  });
});
