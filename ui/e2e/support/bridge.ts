// Two ways to stand behind the page: the in-page stand-in bridge (configured
// before the page loads), or a backend living in this Node process reached
// through the same wire contract the shell implements, so a harness can put
// the real backend there.
import type { Page } from "playwright-core";
import type { MockCall, MockOptions } from "../../src/bridge/mock";
import type { MeterFrame } from "../../src/bridge/types";

export type { MockCall, MockOptions };

export async function useMockBridge(page: Page, options: MockOptions): Promise<void> {
  await page.addInitScript(
    (o) => {
      window.__calvaneMock = o;
    },
    { autoMeter: false, ...options },
  );
}

export const bridgeCalls = (page: Page): Promise<MockCall[]> =>
  page.evaluate(() => (window.__calvane as unknown as { calls: MockCall[] }).calls);

/** What the page calls by itself when it loads, in this order. */
export const STARTUP_CALLS = ["watch_audio_devices", "list_audio_devices", "engine_running"];

/** Calls so far apart from the start-up's, as "cmd" strings; handy for checking order. */
export const callNames = async (page: Page): Promise<string[]> =>
  (await bridgeCalls(page)).map((c) => c.cmd).filter((cmd) => !STARTUP_CALLS.includes(cmd));

export const releaseHeld = (page: Page, cmd: string, rejection?: string): Promise<boolean> =>
  page.evaluate(
    ([c, r]) => (window.__calvane as unknown as { release(c: string, r?: string): boolean }).release(c, r ?? undefined),
    [cmd, rejection ?? null] as const,
  );

export const configureMock = (page: Page, options: MockOptions): Promise<void> =>
  page.evaluate((o) => (window.__calvane as unknown as { configure(o: MockOptions): void }).configure(o), options);

export const emitMeter = (page: Page, frame: MeterFrame): Promise<boolean> =>
  page.evaluate((f) => (window.__calvane as unknown as { emitMeter(f: MeterFrame): boolean }).emitMeter(f), frame);

export interface WireChannels {
  emit(id: number, msg: unknown): Promise<void>;
  close(id: number): Promise<void>;
}

/** Answers a call, or throws the rejection text. */
export type WireBackend = (
  cmd: string,
  args: Record<string, unknown> | undefined,
  channels: WireChannels,
) => Promise<unknown>;

export async function useWireBackend(page: Page, backend: WireBackend): Promise<void> {
  const channels: WireChannels = {
    emit: (id, msg) => page.evaluate(([i, m]) => window.__calvane!._emit(i, m), [id, msg] as const),
    close: (id) => page.evaluate((i) => window.__calvane!._close(i), id),
  };
  await page.exposeBinding("__calvaneWire", async (_source, cmd: string, args?: Record<string, unknown>) => {
    try {
      return { ok: (await backend(cmd, args, channels)) ?? null };
    } catch (e) {
      return { err: String(e) };
    }
  });
  await page.addInitScript(() => {
    type Reply = { ok: unknown } | { err: string };
    const wire = (window as unknown as { __calvaneWire(cmd: string, args?: object): Promise<Reply> }).__calvaneWire;
    const handlers = new Map<number, (msg: unknown) => void>();
    let next = 1;
    window.__calvane = {
      invoke: (cmd, args) => wire(cmd, args).then((r) => ("err" in r ? Promise.reject(r.err) : r.ok)),
      channel(onMessage) {
        const id = next++;
        handlers.set(id, onMessage);
        return { __calvane_channel: id };
      },
      _emit: (id, msg) => handlers.get(id)?.(msg),
      _close: (id) => void handlers.delete(id),
    };
  });
}
