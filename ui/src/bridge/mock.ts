// A stand-in for the shell's bridge with the same shape, for a page opened in
// a plain browser and for tests. It behaves like the backend in the ways the
// page can observe: one engine at a time, name lookup, the shell's refusals.
import { COMMANDS, commandError } from "./types";
import type {
  AudioDevice,
  BackendCommand,
  CalvaneBridge,
  ChannelToken,
  DeviceChange,
  MeterFrame,
  VirtualMicrophone,
} from "./types";

export interface MockOptions {
  devices?: AudioDevice[];
  /** Rejection text per command name; every call of it is rejected while set. */
  reject?: Record<string, string>;
  /** Command names whose calls wait until `release` settles them. */
  hold?: string[];
  /** Send made-up meter frames about 30 times a second while the engine runs. */
  autoMeter?: boolean;
  /** An engine already runs when the page loads (started by a page before a reload). */
  running?: boolean;
}

export interface MockCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export interface MockBridge extends CalvaneBridge {
  readonly calls: MockCall[];
  readonly running: boolean;
  configure(options: MockOptions): void;
  /** Settles the oldest held call of `cmd`: rejected with `rejection` if given, else run normally. */
  release(cmd: string, rejection?: string): boolean;
  /** Sends a frame on the meter channel of the running engine. */
  emitMeter(frame: MeterFrame): boolean;
  /** The engine stops by itself for `reason`, as when its device vanishes. */
  stopEngineFor(reason: string): boolean;
  /** The devices the stand-in lists now. */
  devicesNow(): AudioDevice[];
  /** Replaces the device list and tells the watching page, as the sound server would. */
  changeDevices(devices: AudioDevice[], change: DeviceChange): void;
}

/** The pair create_virtual_microphone makes. */
export const VIRTUAL_MICROPHONE: VirtualMicrophone = {
  output: "Calvane Cable Input",
  input: "Calvane Virtual Microphone",
  created: true,
};

export const DEMO_DEVICES: AudioDevice[] = [
  { name: "Microphone (USB Audio Device)", kind: "input", is_virtual: false, is_default: true },
  { name: "CABLE Output (VB-Audio Virtual Cable)", kind: "input", is_virtual: true, is_default: false },
  { name: "Speakers (High Definition Audio)", kind: "output", is_virtual: false, is_default: true },
  { name: "CABLE Input (VB-Audio Virtual Cable)", kind: "output", is_virtual: true, is_default: false },
];

const SHELL_SERVICES = new Set([
  "shell:minimize",
  "shell:close",
  "shell:start_dragging",
  "shell:toggle_maximize",
  "shell:open_url",
]);
const OPENABLE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

interface Held {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve: (v: unknown) => void;
  reject: (reason: string) => void;
}

export function createMockBridge(initial: MockOptions = {}): MockBridge {
  let options: MockOptions = { devices: [], ...initial };
  const channels = new Map<number, (msg: unknown) => void>();
  const calls: MockCall[] = [];
  const held: Held[] = [];
  let nextChannel = 1;
  let meterChannel: number | null = null;
  let deviceChannel: number | null = null;
  let running = options.running ?? false;
  let ticker: ReturnType<typeof setInterval> | null = null;

  const emit = (id: number, msg: unknown) => channels.get(id)?.(msg);
  const close = (id: number) => {
    channels.delete(id);
  };

  function findDevice(kind: "input" | "output", name: unknown): string | null {
    const list = (options.devices ?? []).filter((d) => d.kind === kind);
    if (typeof name === "string") {
      if (!list.some((d) => d.name === name)) throw `${kind} '${name}' not found`;
      return name;
    }
    if (kind === "input") {
      const real = list.find((d) => d.is_default && !d.is_virtual);
      if (!real) throw "no input device available";
      return real.name;
    }
    const def = list.find((d) => d.is_default);
    if (!def) throw "no default output device";
    return def.name;
  }

  function startTicker() {
    if (!options.autoMeter) return;
    let t = 0;
    ticker = setInterval(() => {
      t += 1;
      const bars = Array.from({ length: 48 }, (_, i) =>
        Math.max(0, 0.08 + 0.07 * Math.sin(t / 4 + i / 3) * Math.sin(t / 11)),
      );
      if (meterChannel !== null) emit(meterChannel, { input: 0.1, output: 0.08, bars });
    }, 33);
  }

  function stopEngine() {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
    if (meterChannel !== null) close(meterChannel);
    meterChannel = null;
    running = false;
  }

  function changeDevices(devices: AudioDevice[], change: DeviceChange) {
    options = { ...options, devices };
    if (deviceChannel !== null) emit(deviceChannel, change);
  }

  function createVirtualMicrophone(): VirtualMicrophone {
    const devices = options.devices ?? [];
    if (devices.some((d) => d.name === VIRTUAL_MICROPHONE.output)) return { ...VIRTUAL_MICROPHONE, created: false };
    changeDevices(
      [
        ...devices,
        { name: VIRTUAL_MICROPHONE.input, kind: "input", is_virtual: true, is_default: false },
        { name: VIRTUAL_MICROPHONE.output, kind: "output", is_virtual: true, is_default: false },
      ],
      { change: "added", kind: "output", name: VIRTUAL_MICROPHONE.output },
    );
    return { ...VIRTUAL_MICROPHONE };
  }

  // The backend's own argument checks, in its order and with its texts.
  function checkArgs(cmd: BackendCommand, args: Record<string, unknown> | undefined) {
    for (const arg of COMMANDS.commands[cmd].args) {
      const value = args?.[arg.name];
      if (value === undefined || (value === null && !arg.required)) {
        if (arg.required) throw commandError(COMMANDS.errors.missing, cmd, arg.name);
        continue;
      }
      const fits =
        arg.type === "string|null"
          ? typeof value === "string"
          : arg.type === "boolean"
            ? typeof value === "boolean"
            : typeof (value as Partial<ChannelToken> | null)?.__calvane_channel === "number";
      if (!fits) throw commandError(COMMANDS.errors.wrong_type, cmd, arg.name, arg.expected);
    }
  }

  // One case per registry entry: the type check fails when the two differ.
  function runCommand(cmd: BackendCommand, args: Record<string, unknown> | undefined): unknown {
    checkArgs(cmd, args);
    switch (cmd) {
      case "list_audio_devices":
        return structuredClone(options.devices ?? []);
      case "start_engine": {
        if (running) throw "engine is already running";
        findDevice("input", args?.input ?? null);
        findDevice("output", args?.output ?? null);
        running = true;
        meterChannel = (args?.onMeter as ChannelToken).__calvane_channel;
        startTicker();
        return null;
      }
      case "stop_engine":
        stopEngine();
        return null;
      case "set_denoise_enabled":
        return null;
      case "engine_running":
        return running;
      case "create_virtual_microphone":
        return createVirtualMicrophone();
      case "watch_audio_devices":
        deviceChannel = (args?.onChange as ChannelToken).__calvane_channel;
        return null;
      default: {
        const unhandled: never = cmd;
        throw `unknown command '${String(unhandled)}'`;
      }
    }
  }

  function run(cmd: string, args: Record<string, unknown> | undefined): unknown {
    const rejection = options.reject?.[cmd];
    if (rejection !== undefined) throw rejection;
    if (Object.hasOwn(COMMANDS.commands, cmd)) return runCommand(cmd as BackendCommand, args);
    if (cmd === "shell:open_url") {
      const url = String(args?.url ?? "");
      let scheme = "";
      try {
        scheme = new URL(url).protocol;
      } catch {
        throw `not a valid address: ${url}`;
      }
      if (!OPENABLE_SCHEMES.has(scheme)) throw `scheme '${scheme.slice(0, -1)}' is not allowed`;
      return null;
    }
    if (SHELL_SERVICES.has(cmd)) return null;
    if (cmd.startsWith("shell:")) throw `shell service '${cmd.slice(6)}' is not permitted`;
    throw `unknown command '${cmd}'`;
  }

  const settle = (cmd: string, args: Record<string, unknown> | undefined) =>
    new Promise<unknown>((resolve, reject) => {
      try {
        resolve(run(cmd, args));
      } catch (e) {
        reject(e);
      }
    });

  return {
    calls,
    get running() {
      return running;
    },
    invoke(cmd: string, args?: object) {
      const a = args as Record<string, unknown> | undefined;
      calls.push({ cmd, args: a === undefined ? undefined : structuredClone(a) });
      if (options.hold?.includes(cmd)) {
        return new Promise((resolve, reject) => held.push({ cmd, args: a, resolve, reject }));
      }
      return settle(cmd, a);
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { __calvane_channel: id };
    },
    _emit: emit,
    _close: close,
    configure(next) {
      options = { ...options, ...next };
    },
    release(cmd, rejection) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      if (rejection !== undefined) h.reject(rejection);
      else settle(h.cmd, h.args).then(h.resolve, h.reject);
      return true;
    },
    emitMeter(frame) {
      if (meterChannel === null || !channels.has(meterChannel)) return false;
      emit(meterChannel, frame);
      return true;
    },
    stopEngineFor(reason) {
      if (meterChannel === null || !channels.has(meterChannel)) return false;
      emit(meterChannel, { event: "engine_stopped", reason });
      stopEngine();
      return true;
    },
    changeDevices,
    devicesNow: () => structuredClone(options.devices ?? []),
  };
}
