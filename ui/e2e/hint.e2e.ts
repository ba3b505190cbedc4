import { expect, test } from "vitest";
import { bridgeCalls, configureMock } from "./support/bridge";
import { openWithMock } from "./support/session";

const NO_VIRTUAL = [
  { name: "Built-in Microphone", kind: "input", is_virtual: false, is_default: true },
  { name: "Built-in Speakers", kind: "output", is_virtual: false, is_default: true },
] as const;

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LINUX_UA =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15";

test.each([
  ["VB-CABLE", "https://vb-audio.com/Cable/", WINDOWS_UA, "hint-vb-cable"],
  ["BlackHole", "https://existential.audio/blackhole/", MAC_UA, "hint-blackhole"],
])(
  "outputs but no virtual one: the card recommends %s instead of the controls",
  async (driver, url, userAgent, shot) => {
    const s = await openWithMock({ devices: [...NO_VIRTUAL] }, { userAgent });
    try {
      await s.view.hint.waitFor();
      expect(await s.view.hint.textContent()).toBe(
        `To use Calvane as a virtual microphone, install a virtual audio driver. We recommend ${driver}.`,
      );
      expect(await s.view.title.textContent()).toBe("");
      expect(await s.view.engineSwitch.count()).toBe(0);
      expect(await s.page.getByRole("combobox").count()).toBe(0);
      expect(await s.view.canvas.count()).toBe(0);
      await s.view.screenshot(shot);

      await s.view.downloadButton.click();
      expect(await s.view.downloadButton.textContent()).toBe(`Download ${driver} (recommended)`);
      await expect
        .poll(async () => (await bridgeCalls(s.page)).at(-1))
        .toEqual({ cmd: "shell:open_url", args: { url } });
    } finally {
      await s.close();
    }
  },
);

test("on Linux the card offers to create the virtual microphone; a refusal is told, a success shows the controls", async () => {
  const refusal = "cannot connect to the sound server (Connection refused)";
  const s = await openWithMock(
    { devices: [...NO_VIRTUAL], reject: { create_virtual_microphone: refusal } },
    { userAgent: LINUX_UA },
  );
  try {
    const hint = s.page.getByText("Create Calvane's own virtual microphone");
    await hint.waitFor();
    expect(await hint.textContent()).toBe(
      "Create Calvane's own virtual microphone, then choose Calvane Virtual Microphone in your call program.",
    );
    expect(await s.view.downloadButton.count()).toBe(0);
    const create = s.page.getByRole("button", { name: "Create virtual microphone" });
    await create.click();
    await expect.poll(() => s.page.getByRole("alert").textContent()).toBe(refusal);
    await s.page.mouse.move(1, 1);
    await s.view.screenshot("hint-linux-refused");

    await configureMock(s.page, { reject: {} });
    await create.click();
    await s.view.engineSwitch.waitFor();
    expect(await s.page.getByRole("alert").count()).toBe(0);
    expect((await s.view.offered("output")).selected).toBe("Calvane Cable Input · virtual");
    expect((await s.view.offered("input")).selected).toBe("Built-in Microphone");
    await s.view.screenshot("linux-microphone-created");
  } finally {
    await s.close();
  }
});

test("a reloaded page shows the engine its predecessor started, and a vanished device's message in the card", async () => {
  const devices = [
    ...NO_VIRTUAL,
    { name: "Calvane Cable Input", kind: "output", is_virtual: true, is_default: false },
  ] as const;
  const s = await openWithMock({ devices: [...devices], running: true }, { userAgent: LINUX_UA });
  try {
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("true");
    await s.view.engineSwitch.click();
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("false");
    await s.view.engineSwitch.click();
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("true");
    const reason = "the output device 'Calvane Cable Input' is gone";
    await s.page.evaluate(
      (r) => (window.__calvane as unknown as { stopEngineFor(r: string): boolean }).stopEngineFor(r),
      reason,
    );
    await expect.poll(() => s.page.getByRole("alert").textContent()).toBe(reason);
    expect(await s.view.engineSwitch.getAttribute("aria-checked")).toBe("false");
    await s.page.mouse.move(1, 1);
    await s.view.screenshot("engine-stopped");
  } finally {
    await s.close();
  }
});
