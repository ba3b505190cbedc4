// Drawing of the level visualiser, kept apart from React so a step can be
// checked on its own and runs without allocating.

export const BAR_COUNT = 56;
export const SMOOTHING = 0.28;
export const BAR_COLOR = "rgb(228, 228, 231)";

export interface BarState {
  targets: Float32Array;
  heights: Float32Array;
  samples: Float32Array;
}

export function createBarState(): BarState {
  return {
    targets: new Float32Array(BAR_COUNT),
    heights: new Float32Array(BAR_COUNT),
    samples: new Float32Array(BAR_COUNT),
  };
}

/** Drawing-buffer length for a displayed length: whole pixels, never zero. */
export function bufferLength(displayed: number, ratio: number): number {
  return Math.max(1, Math.round(displayed * ratio));
}

/** Middle bars carry the level; the ends stay at the floor. */
export function envelope(i: number): number {
  return Math.sin((i / (BAR_COUNT - 1)) * Math.PI);
}

export function drawBars(
  ctx: CanvasRenderingContext2D,
  ratio: number,
  state: BarState,
  active: boolean,
  sample: (out: Float32Array) => void,
  random: () => number = Math.random,
): void {
  const { width, height } = ctx.canvas;
  ctx.clearRect(0, 0, width, height);
  const { targets, heights, samples } = state;
  if (active) {
    sample(samples);
    targets.set(samples);
  } else {
    for (let i = 0; i < BAR_COUNT; i++) targets[i] = 0.04 + 0.03 * random();
  }
  const gap = 2 * ratio;
  const w = (width - gap * (BAR_COUNT - 1)) / BAR_COUNT;
  const centre = height / 2;
  const fullHeight = 0.92 * height;
  ctx.fillStyle = BAR_COLOR;
  for (let i = 0; i < BAR_COUNT; i++) {
    heights[i] += (targets[i] - heights[i]) * SMOOTHING;
    const e = envelope(i);
    const level = Math.max(0.02, heights[i] * e);
    const b = Math.max(w, level * fullHeight);
    ctx.globalAlpha = 0.3 + 0.7 * e;
    ctx.beginPath();
    ctx.roundRect(i * (w + gap), centre - b / 2, w, b, w / 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}
