import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AudioDevice } from "../src/bridge/types";
import { useWireBackend } from "./support/bridge";
import { openWithMock, startSession, type Session } from "./support/session";

const MIC: AudioDevice = { name: "Mic", kind: "input", is_virtual: false, is_default: true };
const CABLE: AudioDevice = { name: "CABLE Input", kind: "output", is_virtual: true, is_default: false };

describe("drawing buffer follows the displayed size and pixel ratio", () => {
  test.each([
    [
      1,
      [
        [280, 80, 280, 80],
        [0, 0, 1, 1],
        [100.4, 0.2, 100, 1],
      ],
    ],
    [
      2,
      [
        [280, 80, 560, 160],
        [0, 0, 1, 1],
        [100.3, 0.2, 201, 1],
      ],
    ],
  ])("ratio %s", async (ratio, cases) => {
    const s = await openWithMock({ devices: [MIC, CABLE] }, { deviceScaleFactor: ratio });
    try {
      const box = await s.view.canvas.boundingBox();
      expect(await s.view.bufferSize()).toEqual({
        width: Math.round(box!.width * ratio),
        height: Math.round(box!.height * ratio),
      });
      for (const [w, h, width, height] of cases) {
        await s.view.setVisualizerSize(w, h);
        await expect.poll(() => s.view.bufferSize()).toEqual({ width, height });
      }
    } finally {
      await s.close();
    }
  });
});

describe("bars driven by meter frames through the wire contract", () => {
  let s: Session;
  let meter: number | null = null;
  const calls: string[] = [];

  beforeAll(async () => {
    s = await startSession();
    await useWireBackend(s.page, async (cmd, args) => {
      calls.push(cmd);
      if (cmd === "list_audio_devices") return [MIC, CABLE];
      if (cmd === "start_engine") meter = (args!.onMeter as { __calvane_channel: number }).__calvane_channel;
      if (cmd === "stop_engine") meter = null;
      return null;
    });
    await s.open();
    await s.view.setVisualizerSize(280, 80);
  });
  afterAll(() => s.close());

  test("idle: a low shimmer, end bars at the floor and faint", async () => {
    await s.page.waitForTimeout(300);
    const { rows, alpha } = await s.view.barProfile();
    // Bar width (280 - 110) / 56 ~ 3.04 px exceeds 2% of the full height, so it is the floor.
    for (const i of [0, 55]) {
      expect(rows[i]).toBeLessThanOrEqual(4);
      expect(alpha[i]).toBeGreaterThanOrEqual(74);
      expect(alpha[i]).toBeLessThanOrEqual(80);
    }
    expect(Math.max(...rows)).toBeLessThanOrEqual(7);
    expect(alpha[27]).toBeGreaterThan(250);
    await s.view.screenshot("idle");
  });

  test("listening at full level: middle bars near full height, ends still at the floor", async () => {
    await s.view.engineSwitch.click();
    await expect.poll(() => meter).not.toBeNull();
    await s.page.evaluate(
      (id) => window.__calvane!._emit(id, { input: 0.5, output: 0.5, bars: Array(48).fill(1) }),
      meter!,
    );
    // Smoothing closes 28% per frame: well within a second the bars have arrived.
    await expect.poll(async () => (await s.view.barProfile()).rows[27], { timeout: 5000 }).toBeGreaterThanOrEqual(72);
    const { rows, alpha } = await s.view.barProfile();
    expect(rows[0]).toBeLessThanOrEqual(4);
    expect(rows[55]).toBeLessThanOrEqual(4);
    expect(alpha[0]).toBeLessThanOrEqual(80);
    expect(rows[27]).toBeLessThanOrEqual(75);
    for (let i = 1; i < 27; i++) {
      expect(rows[i]).toBeGreaterThanOrEqual(rows[i - 1]);
      expect(Math.abs(rows[i] - rows[55 - i])).toBeLessThanOrEqual(2);
    }
    await s.view.screenshot("listening-full");
  });

  test("after switching off the bars ease back to the shimmer", async () => {
    await s.view.engineSwitch.click();
    await expect.poll(() => s.view.engineSwitch.getAttribute("aria-checked")).toBe("false");
    await expect
      .poll(async () => Math.max(...(await s.view.barProfile()).rows), { timeout: 5000 })
      .toBeLessThanOrEqual(7);
    expect(calls).toEqual([
      "watch_audio_devices",
      "list_audio_devices",
      "engine_running",
      "start_engine",
      "stop_engine",
    ]);
  });
});
