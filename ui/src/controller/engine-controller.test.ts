import { describe, expect, test } from "vitest";
import type { AudioDevice } from "../bridge/types";
import { consoleErrors, installMock } from "../test-support";
import { EngineController, FULL_HEIGHT_PEAK } from "./engine-controller";

const DEVICES: AudioDevice[] = [
  { name: "Mic", kind: "input", is_virtual: false, is_default: true },
  { name: "Spk", kind: "output", is_virtual: false, is_default: true },
  { name: "CABLE Input", kind: "output", is_virtual: true, is_default: false },
];

async function listening(bars: number[]) {
  const mock = installMock({ devices: DEVICES });
  const c = new EngineController();
  await c.start({ input: "Mic", output: "CABLE Input", denoise: true });
  mock.emitMeter({ input: 0.2, output: 0.1, bars });
  return { mock, c };
}

describe("sample", () => {
  test("48 meter bars into 56: bars 0, 6, ..., 42 fill two display bars, the rest one", async () => {
    const { c } = await listening(Array.from({ length: 48 }, (_, i) => (i + 1) / 1000));
    const out = new Float32Array(56);
    c.sample(out);
    // Recover which meter bar each display bar shows from its height.
    const shown = Array.from(out, (h) => Math.round(h ** 2 * FULL_HEIGHT_PEAK * 1000) - 1);
    const doubled = [0, 6, 12, 18, 24, 30, 36, 42];
    const expected = Array.from({ length: 48 }, (_, m) => (doubled.includes(m) ? [m, m] : [m])).flat();
    expect(shown).toEqual(expected);
    expect(shown.slice(7, 9)).toEqual([6, 6]);
  });

  test("8 meter bars each repeat 7 times", async () => {
    const heights = [0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1];
    const { c } = await listening(heights.map((h) => h * h * FULL_HEIGHT_PEAK));
    const out = new Float32Array(56);
    c.sample(out);
    const expected = heights.flatMap((v) => Array(7).fill(v));
    out.forEach((h, i) => expect(h).toBeCloseTo(expected[i], 5));
  });

  test("peaks are lifted by a square root and cap at full height; nothing usable shows as 0", async () => {
    const p = FULL_HEIGHT_PEAK;
    const { c } = await listening([p / 4, p / 16, p, 0.5, 1, 0, NaN, null as unknown as number]);
    const out = new Float32Array(8);
    c.sample(out);
    const expected = [0.5, 0.25, 1, 1, 1, 0, 0, 0];
    out.forEach((h, i) => expect(h).toBeCloseTo(expected[i]!, 5));
  });

  test("no meter bars: every element is set to 0", () => {
    const out = new Float32Array([0.3, 0.9, 1]);
    new EngineController().sample(out);
    expect(Array.from(out)).toEqual([0, 0, 0]);
  });
});

describe("start and stop", () => {
  test("start sends the names, denoise and a fresh meter channel each time", async () => {
    const mock = installMock({ devices: DEVICES });
    const c = new EngineController();
    const statuses: string[] = [];
    c.subscribe(() => statuses.push(c.status));

    expect(await c.start({ input: "Mic", output: "CABLE Input", denoise: true })).toBe(true);
    await c.stop();
    expect(await c.start({ input: "", output: undefined, denoise: false })).toBe(true);

    const starts = mock.calls.filter((call) => call.cmd === "start_engine").map((call) => call.args);
    expect(starts[0]).toEqual({
      input: "Mic",
      output: "CABLE Input",
      denoise: true,
      onMeter: { __calvane_channel: expect.any(Number) },
    });
    expect(starts[1]).toMatchObject({ input: null, output: null, denoise: false });
    expect(starts[1]!.onMeter).not.toEqual(starts[0]!.onMeter);
    expect(statuses).toEqual(["starting", "listening", "idle", "starting", "listening"]);
  });

  test("meter frames set levels and bars; a stop clears them and late frames of the old channel are ignored", async () => {
    const { mock, c } = await listening([1, 1]);
    expect(c.levels).toEqual({ input: 0.2, output: 0.1 });
    const token = mock.calls.find((call) => call.cmd === "start_engine")!.args!.onMeter as {
      __calvane_channel: number;
    };

    await c.stop();
    mock._emit(token.__calvane_channel, { input: 0.5, output: 0.5, bars: [1, 1] });
    const out = new Float32Array(4).fill(0.5);
    c.sample(out);
    expect(Array.from(out)).toEqual([0, 0, 0, 0]);
    expect(c.levels).toEqual({ input: 0, output: 0 });
    expect(c.status).toBe("idle");
  });

  test("a failed start reports error, logs it, and a retry can succeed", async () => {
    const errors = consoleErrors();
    const mock = installMock({ devices: DEVICES, reject: { start_engine: "input 'Gone' not found" } });
    const c = new EngineController();

    expect(await c.start({ input: "Gone", output: null, denoise: true })).toBe(false);
    expect(c.status).toBe("error");
    expect(c.error).toBe("input 'Gone' not found");
    expect(errors).toEqual(["start_engine failed: input 'Gone' not found"]);

    mock.configure({ reject: {} });
    const retry = c.start({ input: "Mic", output: null, denoise: true });
    expect(c.error).toBeNull();
    expect(c.status).toBe("starting");
    expect(await retry).toBe(true);
    expect(c.status).toBe("listening");
  });

  test("a rejected stop is logged and treated as a stop", async () => {
    const { mock, c } = await listening([1]);
    const errors = consoleErrors();
    mock.configure({ reject: { stop_engine: "boom" } });
    await c.stop();
    expect(c.status).toBe("idle");
    const out = new Float32Array(2).fill(1);
    c.sample(out);
    expect(Array.from(out)).toEqual([0, 0]);
    expect(errors).toEqual(["stop_engine failed: boom"]);
  });

  test("setDenoise sends the flag and logs a refusal without failing", async () => {
    const mock = installMock({ reject: { set_denoise_enabled: "nope" } });
    const errors = consoleErrors();
    await new EngineController().setDenoise(false);
    expect(mock.calls).toEqual([{ cmd: "set_denoise_enabled", args: { enabled: false } }]);
    expect(errors).toEqual(["set_denoise_enabled failed: nope"]);
  });
});
