// The root view's logic: device lists, selections, the switch and device changes.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { backend, bridge } from "../bridge/bridge";
import type { AudioDevice } from "../bridge/types";
import { initialOutput, needsVirtualDriver, pickDefaultInput } from "./defaults";
import { DeviceList } from "./device-list";
import { EngineController, type EngineStatus } from "./engine-controller";

/** After the sound server was lost, how often the page asks to watch it again. */
export const REWATCH_MS = 2000;

export interface CalvaneModel {
  input: string | undefined;
  output: string | undefined;
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  listening: boolean;
  showHint: boolean;
  status: EngineStatus;
  /** The devices and the engine's state have been read: the controls may act. */
  ready: boolean;
  /** What went wrong last (a start, the engine stopping by itself, the virtual microphone), or null. */
  notice: string | null;
  creating: boolean;
  sample: (out: Float32Array) => void;
  toggle: () => Promise<void>;
  chooseInput: (name: string) => Promise<void>;
  chooseOutput: (name: string) => Promise<void>;
  createMicrophone: () => Promise<void>;
}

const has = (devices: readonly AudioDevice[], name: string | undefined) =>
  name !== undefined && devices.some((d) => d.name === name);

export function useCalvane(): CalvaneModel {
  const [controller] = useState(() => new EngineController());
  const [deviceList] = useState(() => new DeviceList());
  const status = useSyncExternalStore(controller.subscribe, controller.getStatus);
  useSyncExternalStore(deviceList.subscribe, deviceList.getDevices);
  const { inputs, outputs } = deviceList;

  const [input, setInput] = useState<string>();
  const [output, setOutput] = useState<string>();
  const [ready, setReady] = useState(false);
  const [creating, setCreating] = useState(false);
  const [creationError, setCreationError] = useState<string | null>(null);
  // The restart after a device change must see choices made while it waited.
  const selected = useRef<{ input?: string; output?: string }>({});
  // Actions run one after another, so a choice made while a stop is pending
  // cannot race that action's own restart into "engine is already running".
  const queue = useRef<Promise<void>>(Promise.resolve());

  const enqueue = useCallback((action: () => Promise<void>) => {
    const next = queue.current.then(action);
    queue.current = next;
    return next;
  }, []);

  useEffect(() => {
    let live = true;
    let rewatch: ReturnType<typeof setTimeout> | undefined;
    // Devices come and go with the sound server's own events. The watch
    // starts before each listing, so no change falls between the two; once
    // the server is lost the page asks again until a server answers.
    const watch = async (): Promise<boolean> => {
      try {
        await backend.watchAudioDevices((change) => {
          if (!live) return;
          if (change.change === "lost") rewatch = setTimeout(() => void rewatchAndList(), REWATCH_MS);
          void deviceList.refresh();
        });
        return true;
      } catch (reason) {
        console.error("watch_audio_devices failed:", reason);
        return false;
      }
    };
    const rewatchAndList = async () => {
      if (!live) return;
      if (await watch()) void deviceList.refresh();
      else if (live) rewatch = setTimeout(() => void rewatchAndList(), REWATCH_MS);
    };
    void (async () => {
      await watch();
      const listed = deviceList.refresh();
      const running = await backend.engineRunning().catch((reason) => {
        console.error("engine_running failed:", reason);
        return false;
      });
      await listed;
      if (!live) return;
      controller.adopt(running);
      setReady(true);
    })();
    return () => {
      live = false;
      clearTimeout(rewatch);
      bridge()
        .invoke("stop_engine")
        .catch(() => {});
    };
  }, [controller, deviceList]);

  useEffect(() => {
    if (!deviceList.loaded) return;
    // A choice is kept while its device exists; when it goes, the rules choose again.
    let nextInput = has(inputs, input) ? input : undefined;
    let nextOutput = has(outputs, output) ? output : undefined;
    if (!nextInput && inputs.length > 0) nextInput = pickDefaultInput(inputs);
    if (!nextOutput && outputs.length > 0) nextOutput = initialOutput(outputs);
    if (nextInput !== input) {
      selected.current.input = nextInput;
      setInput(nextInput);
    }
    if (nextOutput !== output) {
      selected.current.output = nextOutput;
      setOutput(nextOutput);
    }
  }, [deviceList.loaded, inputs, outputs, input, output]);

  const start = useCallback(
    () => controller.start({ input: selected.current.input, output: selected.current.output, denoise: true }),
    [controller],
  );

  const toggle = useCallback(
    () =>
      enqueue(async () => {
        if (controller.status === "listening") await controller.stop();
        else await start();
      }),
    [controller, enqueue, start],
  );

  const choose = useCallback(
    (key: "input" | "output", set: (name: string) => void) => (name: string) => {
      selected.current[key] = name;
      set(name);
      return enqueue(async () => {
        if (controller.status !== "listening") return;
        await controller.stop();
        await start();
      });
    },
    [controller, enqueue, start],
  );
  const chooseInput = useCallback((name: string) => choose("input", setInput)(name), [choose]);
  const chooseOutput = useCallback((name: string) => choose("output", setOutput)(name), [choose]);
  const sample = useCallback((out: Float32Array) => controller.sample(out), [controller]);

  const createMicrophone = useCallback(async () => {
    setCreating(true);
    setCreationError(null);
    try {
      const made = await backend.createVirtualMicrophone();
      await deviceList.refresh();
      // The new cable is where the voice goes, whatever was chosen before it existed.
      selected.current.output = made.output;
      setOutput(made.output);
    } catch (reason) {
      console.error("create_virtual_microphone failed:", reason);
      setCreationError(String(reason));
    } finally {
      setCreating(false);
    }
  }, [deviceList]);

  return {
    input,
    output,
    inputs,
    outputs,
    listening: status === "listening",
    showHint: needsVirtualDriver(outputs),
    status,
    ready,
    notice: creationError ?? (status === "error" ? controller.error : null),
    creating,
    sample,
    toggle,
    chooseInput,
    chooseOutput,
    createMicrophone,
  };
}
