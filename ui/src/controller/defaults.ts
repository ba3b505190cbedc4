import type { AudioDevice } from "../bridge/types";

/**
 * The first real microphone; failing that the default, failing that the first.
 * Deliberately not the backend's rule for an unnamed input (the system default
 * when it is real): the page always names the device it shows as chosen.
 */
export function pickDefaultInput(devices: readonly AudioDevice[]): string | undefined {
  const inputs = devices.filter((d) => d.kind === "input");
  return (inputs.find((d) => !d.is_virtual) ?? inputs.find((d) => d.is_default) ?? inputs[0])?.name;
}

/** A virtual cable, preferring one whose name says "cable input"; unset if there is none. */
export function pickDefaultOutput(devices: readonly AudioDevice[]): string | undefined {
  const virtual = devices.filter((d) => d.kind === "output" && d.is_virtual);
  return (virtual.find((d) => d.name.toLowerCase().includes("cable input")) ?? virtual[0])?.name;
}

export function initialOutput(outputs: readonly AudioDevice[]): string | undefined {
  return pickDefaultOutput(outputs) ?? (outputs.find((d) => d.is_default) ?? outputs[0])?.name;
}

/** Outputs exist but none could carry the voice to other programs. */
export function needsVirtualDriver(outputs: readonly AudioDevice[]): boolean {
  return outputs.length > 0 && !outputs.some((d) => d.is_virtual);
}
