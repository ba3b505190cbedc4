import { backend } from "../bridge/bridge";
import type { AudioDevice } from "../bridge/types";

export class DeviceList {
  devices: AudioDevice[] = [];
  inputs: AudioDevice[] = [];
  outputs: AudioDevice[] = [];
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getDevices = (): AudioDevice[] => this.devices;

  async refresh(): Promise<void> {
    let devices: AudioDevice[];
    try {
      devices = await backend.listAudioDevices();
    } catch (reason) {
      console.error("list_audio_devices failed:", reason);
      return;
    }
    this.devices = devices;
    this.inputs = devices.filter((d) => d.kind === "input");
    this.outputs = devices.filter((d) => d.kind === "output");
    for (const l of this.listeners) l();
  }
}
