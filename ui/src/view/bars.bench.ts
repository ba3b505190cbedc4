// Per-frame cost of the visualiser: `npx vitest bench --run`. The canvas is a
// no-op stand-in, so this measures our own work per animation frame.
import { bench, describe } from "vitest";
import { createMockBridge } from "../bridge/mock";
import { EngineController } from "../controller/engine-controller";
import { createBarState, drawBars } from "./bars";

const noop = () => {};
const ctx = {
  canvas: { width: 840, height: 240 },
  globalAlpha: 1,
  fillStyle: "",
  clearRect: noop,
  beginPath: noop,
  roundRect: noop,
  fill: noop,
} as unknown as CanvasRenderingContext2D;

const mock = createMockBridge({
  devices: [
    { name: "Mic", kind: "input", is_virtual: false, is_default: true },
    { name: "Cable", kind: "output", is_virtual: true, is_default: true },
  ],
});
window.__calvane = mock;
const controller = new EngineController();
await controller.start({ input: "Mic", output: "Cable", denoise: true });
mock.emitMeter({ input: 0.1, output: 0.1, bars: Array.from({ length: 48 }, (_, i) => (i % 7) / 7) });

const state = createBarState();
const sample = (out: Float32Array) => controller.sample(out);

describe("one animation frame", () => {
  bench("drawBars, active (sample + 56 bars)", () => drawBars(ctx, 2, state, true, sample));
  bench("drawBars, idle shimmer", () => drawBars(ctx, 2, state, false, sample));
  bench("sample into 56 bars", () => controller.sample(state.samples));
});
