// The page side of the page <-> shell wire contract.

export interface AudioDevice {
  name: string;
  kind: "input" | "output";
  is_virtual: boolean;
  is_default: boolean;
}

/** One meter message; the backend writes non-finite levels as null. */
export interface MeterFrame {
  input: number | null;
  output: number | null;
  bars: number[];
}

/** Plain JSON token standing for a channel when passed as a command argument. */
export interface ChannelToken {
  __calvane_channel: number;
}

/** What the shell injects as `window.__calvane` before the page runs. */
export interface CalvaneBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  channel(onMessage: (msg: unknown) => void): ChannelToken;
  _emit(id: number, msg: unknown): void;
  _close(id: number): void;
}

export type BackendCommand =
  | "list_audio_devices"
  | "start_engine"
  | "stop_engine"
  | "set_denoise_enabled"
  | "engine_running";

export type ShellService =
  | "shell:minimize"
  | "shell:close"
  | "shell:start_dragging"
  | "shell:toggle_maximize"
  | "shell:open_url";

declare global {
  interface Window {
    __calvane?: CalvaneBridge;
  }
}
