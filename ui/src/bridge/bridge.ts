// Typed access to the backend commands and shell services over `window.__calvane`.
import { createMockBridge, DEMO_DEVICES, type MockOptions } from "./mock";
import type {
  AudioDevice,
  CalvaneBridge,
  ChannelToken,
  DeviceChange,
  EngineStopped,
  MeterFrame,
  VirtualMicrophone,
} from "./types";

declare global {
  interface Window {
    /** Options for the stand-in bridge, read when the shell has injected none. */
    __calvaneMock?: MockOptions;
  }
}

/**
 * The shell's bridge; in a plain browser (no shell) a stand-in is installed in
 * its place, so the page can be tried and tested outside the program.
 */
export function bridge(): CalvaneBridge {
  if (!window.__calvane) {
    window.__calvane = createMockBridge({ devices: DEMO_DEVICES, autoMeter: true, ...window.__calvaneMock });
  }
  return window.__calvane;
}

export interface StartEngineArgs {
  input: string | null;
  output: string | null;
  denoise: boolean;
  onMeter: ChannelToken;
}

export const backend = {
  listAudioDevices: () => bridge().invoke("list_audio_devices") as Promise<AudioDevice[]>,
  startEngine: (args: StartEngineArgs) =>
    bridge()
      .invoke("start_engine", args)
      .then(() => undefined),
  stopEngine: () =>
    bridge()
      .invoke("stop_engine")
      .then(() => undefined),
  setDenoiseEnabled: (enabled: boolean) =>
    bridge()
      .invoke("set_denoise_enabled", { enabled })
      .then(() => undefined),
  engineRunning: () => bridge().invoke("engine_running") as Promise<boolean>,
  meterChannel: (onFrame: (frame: MeterFrame | EngineStopped) => void) =>
    bridge().channel((msg) => onFrame(msg as MeterFrame | EngineStopped)),
  createVirtualMicrophone: () => bridge().invoke("create_virtual_microphone") as Promise<VirtualMicrophone>,
  watchAudioDevices: (onChange: (change: DeviceChange) => void) =>
    bridge()
      .invoke("watch_audio_devices", { onChange: bridge().channel((msg) => onChange(msg as DeviceChange)) })
      .then(() => undefined),
};

/** Shell services never fail the caller: a refusal is logged and dropped. */
function service(cmd: string, args?: object): Promise<void> {
  return bridge()
    .invoke(cmd, args)
    .then(
      () => undefined,
      (reason) => console.error(`${cmd} failed:`, reason),
    );
}

export const shell = {
  minimize: () => service("shell:minimize"),
  close: () => service("shell:close"),
  startDragging: () => service("shell:start_dragging"),
  toggleMaximize: () => service("shell:toggle_maximize"),
  openUrl: (url: string) => service("shell:open_url", { url }),
};
