import { expect, test } from "vitest";
import { bridgeCalls } from "./support/bridge";
import { openWithMock } from "./support/session";

const NO_VIRTUAL = [
  { name: "Built-in Microphone", kind: "input", is_virtual: false, is_default: true },
  { name: "Built-in Speakers", kind: "output", is_virtual: false, is_default: true },
] as const;

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";

test.each([
  ["VB-CABLE", "https://vb-audio.com/Cable/", undefined, "hint-vb-cable"],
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
