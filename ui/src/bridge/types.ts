// The page side of the page <-> shell wire contract. The backend's commands
// come from its registry (commands.json, generated from the backend; a backend
// test keeps the copy current).
import contract from "./commands.json";

export interface AudioDevice {
  name: string;
  kind: "input" | "output";
  is_virtual: boolean;
  is_default: boolean;
}

/**
 * One meter message; the backend writes non-finite levels as null. `bars` are
 * the output's peaks over equal slices of the time since the last frame,
 * linear and capped at full scale (1); how they look is the page's.
 */
export interface MeterFrame {
  input: number | null;
  output: number | null;
  bars: number[];
}

/** What create_virtual_microphone answers: Calvane plays into `output`; call programs record `input`. */
export interface VirtualMicrophone {
  output: string;
  input: string;
  created: boolean;
}

/** One devices_changed message: a device came, went or was renamed, the defaults changed, or the sound server was lost. */
export interface DeviceChange {
  change: "added" | "removed" | "renamed" | "defaults" | "lost";
  kind: "input" | "output" | null;
  name: string | null;
}

/** Sent instead of a meter frame when the engine stops by itself. */
export interface EngineStopped {
  event: "engine_stopped";
  reason: string;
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

export type BackendCommand = keyof typeof contract.commands;

export interface CommandArg {
  name: string;
  type: "string|null" | "boolean" | "channel";
  required: boolean;
  /** Completes the backend's "'<name>' must be ..." rejection. */
  expected: string;
  /** For a channel: the events() name of its messages. */
  event?: string;
}

export interface CommandSpec {
  args: CommandArg[];
  reply: "null" | "boolean" | "AudioDevice[]" | "VirtualMicrophone";
  worker: string;
}

export interface CommandContract {
  commands: Record<BackendCommand, CommandSpec>;
  events: Record<string, string>;
  /** Rejection texts with {command}, {key} and {expected} to fill in. */
  errors: { not_an_object: string; missing: string; wrong_type: string; unknown: string };
}

export const COMMANDS = contract as CommandContract;

/** The backend's rejection text `pattern` with its fields filled in. */
export function commandError(pattern: string, command: string, key = "", expected = ""): string {
  return pattern.replace("{command}", command).replace("{key}", key).replace("{expected}", expected);
}

export type ShellService =
  "shell:minimize" | "shell:close" | "shell:start_dragging" | "shell:toggle_maximize" | "shell:open_url";

declare global {
  interface Window {
    __calvane?: CalvaneBridge;
  }
}
