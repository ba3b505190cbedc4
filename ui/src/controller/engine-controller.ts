import { backend } from "../bridge/bridge";
import type { EngineStopped, MeterFrame } from "../bridge/types";

export type EngineStatus = "idle" | "starting" | "listening" | "error";

export interface StartOptions {
  input?: string | null;
  output?: string | null;
  denoise: boolean;
}

const EMPTY: readonly number[] = [];

/**
 * The peak (linear, full scale 1) at which a bar reaches full height: about
 * -16.5 dBFS, where a voice close to the microphone peaks. Below it the
 * square root lifts quiet levels, so breathing and room noise still move.
 */
export const FULL_HEIGHT_PEAK = 4 / 27;

/** How tall a meter bar's peak is drawn, 0 to 1. The bars' look is decided here only. */
export function displayHeight(peak: number): number {
  return peak > 0 ? Math.min(Math.sqrt(peak / FULL_HEIGHT_PEAK), 1) : 0;
}

export class EngineController {
  status: EngineStatus = "idle";
  error: string | null = null;
  readonly levels = { input: 0, output: 0 };
  // Meter state is kept off the render path: the visualiser pulls it per frame.
  private bars: readonly number[] = EMPTY;
  private meterChannel: number | null = null;
  private readonly listeners = new Set<() => void>();

  /** Called whenever `status` changes. */
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getStatus = (): EngineStatus => this.status;

  /**
   * Takes over an engine that runs already: a page reloaded after its web
   * process died finds the engine its predecessor started. Its meter went to
   * the old page, so the bars stay flat; the switch stops it as usual.
   */
  adopt(running: boolean): void {
    if (running && this.status === "idle") this.setStatus("listening");
  }

  async start(options: StartOptions): Promise<boolean> {
    this.error = null;
    this.setStatus("starting");
    const onMeter = backend.meterChannel((frame) => this.onFrame(onMeter.__calvane_channel, frame));
    this.meterChannel = onMeter.__calvane_channel;
    try {
      await backend.startEngine({
        input: options.input || null,
        output: options.output || null,
        denoise: options.denoise,
        onMeter,
      });
    } catch (reason) {
      console.error("start_engine failed:", reason);
      this.error = String(reason);
      this.setStatus("error");
      return false;
    }
    this.setStatus("listening");
    return true;
  }

  async stop(): Promise<void> {
    try {
      await backend.stopEngine();
    } catch (reason) {
      console.error("stop_engine failed:", reason);
    }
    this.meterChannel = null;
    this.bars = EMPTY;
    this.levels.input = 0;
    this.levels.output = 0;
    this.setStatus("idle");
  }

  async setDenoise(enabled: boolean): Promise<void> {
    try {
      await backend.setDenoiseEnabled(enabled);
    } catch (reason) {
      console.error("set_denoise_enabled failed:", reason);
    }
  }

  /** Fills `out` with display heights in 0..1; allocates nothing. */
  sample(out: Float32Array | number[]): void {
    const bars = this.bars;
    const n = out.length;
    const m = bars.length;
    if (m === 0) {
      out.fill(0);
      return;
    }
    for (let i = 0; i < n; i++) {
      out[i] = displayHeight(bars[Math.floor((i / n) * m)] ?? 0);
    }
  }

  private onFrame(channel: number, frame: MeterFrame | EngineStopped) {
    // A frame still in flight from an engine that was stopped must not revive its bars.
    if (channel !== this.meterChannel) return;
    if ("event" in frame) {
      if (frame.event !== "engine_stopped") return;
      this.meterChannel = null;
      this.bars = EMPTY;
      this.levels.input = 0;
      this.levels.output = 0;
      this.error = String(frame.reason);
      this.setStatus("error");
      return;
    }
    this.bars = Array.isArray(frame.bars) ? frame.bars : EMPTY;
    this.levels.input = frame.input ?? 0;
    this.levels.output = frame.output ?? 0;
  }

  private setStatus(status: EngineStatus) {
    if (this.status === status) return;
    this.status = status;
    for (const l of this.listeners) l();
  }
}
