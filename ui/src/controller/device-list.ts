import { backend } from "../bridge/bridge";
import type { AudioDevice } from "../bridge/types";

export class DeviceList {
  devices: AudioDevice[] = [];
  inputs: AudioDevice[] = [];
  outputs: AudioDevice[] = [];
  /** The first listing has answered (successfully or not). */
  loaded = false;
  private running: Promise<void> | null = null;
  private again = false;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getDevices = (): AudioDevice[] => this.devices;

  /**
   * Lists the devices. A burst of device changes asks many times; calls made
   * while a listing runs share one more listing after it, so the last answer
   * is never older than the last change.
   */
  refresh(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        await this.listOnce();
      } while (this.again);
      this.running = null;
    })();
    return this.running;
  }

  private async listOnce(): Promise<void> {
    let devices: AudioDevice[];
    try {
      devices = await backend.listAudioDevices();
    } catch (reason) {
      console.error("list_audio_devices failed:", reason);
      if (!this.loaded) {
        this.loaded = true;
        this.notify();
      }
      return;
    }
    this.loaded = true;
    this.devices = devices;
    this.inputs = devices.filter((d) => d.kind === "input");
    this.outputs = devices.filter((d) => d.kind === "output");
    this.notify();
  }

  private notify() {
    for (const l of this.listeners) l();
  }
}
