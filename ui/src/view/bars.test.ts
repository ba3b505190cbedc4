// @vitest-environment node
import { describe, expect, test } from "vitest";
import { BAR_COUNT, createBarState, drawBars } from "./bars";

interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
  r: number;
  alpha: number;
}

/** Records what a step draws, on a canvas of the given buffer size. */
function recorder(width: number, height: number) {
  const rects: Rect[] = [];
  const ctx = {
    canvas: { width, height },
    globalAlpha: 1,
    fillStyle: "",
    clearRect() {
      rects.length = 0;
    },
    beginPath() {},
    roundRect(x: number, y: number, w: number, h: number, r: number) {
      rects.push({ x, y, w, h, r, alpha: ctx.globalAlpha });
    },
    fill() {},
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D & typeof ctx, rects };
}

describe("drawing step", () => {
  test.each([
    [280, 80, 1, 2, 170 / 56],
    [560, 160, 2, 4, 340 / 56],
  ])("a %s x %s buffer at ratio %s: gap %s, bar width %s, full height 92%%", (width, height, ratio, gap, w) => {
    const { ctx, rects } = recorder(width, height);
    const state = createBarState();
    for (let i = 0; i < 200; i++) drawBars(ctx, ratio, state, true, (out) => out.fill(1));
    expect(rects[0].w).toBeCloseTo(w, 9);
    expect(rects[1].x - rects[0].w).toBeCloseTo(gap, 9);
    expect(rects[55].x + rects[55].w).toBeCloseTo(width, 9);
    const e = Math.sin((27 / 55) * Math.PI);
    expect(rects[27].h).toBeCloseTo(0.92 * height * e, 4);
  });

  test("active bars close 28% of the distance per frame under the envelope", () => {
    const { ctx, rects } = recorder(280, 80);
    const state = createBarState();
    const full = (out: Float32Array) => out.fill(1);
    drawBars(ctx, 1, state, true, full);
    expect(state.heights[27]).toBeCloseTo(0.28, 6);
    drawBars(ctx, 1, state, true, full);
    expect(state.heights[27]).toBeCloseTo(0.28 + 0.72 * 0.28, 6);

    const w = 170 / 56;
    expect(rects).toHaveLength(BAR_COUNT);
    // Ends: envelope 0, so the floor max(w, 0.02 F) at 30% opacity, centred on the mid-line.
    for (const i of [0, 55]) {
      expect(rects[i]).toMatchObject({ h: w, w, r: w / 2, alpha: expect.closeTo(0.3, 9) });
      expect(rects[i].y + rects[i].h / 2).toBeCloseTo(40, 9);
    }
    expect(rects[55].x).toBeCloseTo(55 * (w + 2), 9);
    const e = Math.sin((27 / 55) * Math.PI);
    expect(rects[27].h).toBeCloseTo(state.heights[27] * e * 73.6, 4);
    expect(rects[27].alpha).toBeCloseTo(0.3 + 0.7 * e, 9);
    expect(ctx.globalAlpha).toBe(1);
  });

  test("inactive: targets shimmer between 0.04 and 0.07 and sample is not called", () => {
    const { ctx } = recorder(280, 80);
    const state = createBarState();
    let sampled = false;
    const randoms = [0, 0.999];
    let n = 0;
    drawBars(
      ctx,
      1,
      state,
      false,
      () => (sampled = true),
      () => randoms[n++ % 2],
    );
    expect(sampled).toBe(false);
    expect(state.targets[0]).toBeCloseTo(0.04, 6);
    expect(state.targets[1]).toBeCloseTo(0.04 + 0.03 * 0.999, 6);
  });

  test("a low canvas draws dots: no bar is shorter than it is wide", () => {
    const { ctx, rects } = recorder(560, 2);
    drawBars(ctx, 1, createBarState(), true, (out) => out.fill(1));
    for (const r of rects) expect(r.h).toBeGreaterThanOrEqual(r.w);
  });
});
