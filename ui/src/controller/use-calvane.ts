// The root view's logic: device lists, selections, the switch and device changes.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridge } from "../bridge/bridge";
import type { AudioDevice } from "../bridge/types";
import { initialOutput, needsVirtualDriver, pickDefaultInput } from "./defaults";
import { DeviceList } from "./device-list";
import { EngineController, type EngineStatus } from "./engine-controller";

export interface CalvaneModel {
  input: string | undefined;
  output: string | undefined;
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  listening: boolean;
  showHint: boolean;
  status: EngineStatus;
  sample: (out: Float32Array) => void;
  toggle: () => Promise<void>;
  chooseInput: (name: string) => Promise<void>;
  chooseOutput: (name: string) => Promise<void>;
}

export function useCalvane(): CalvaneModel {
  const [controller] = useState(() => new EngineController());
  const [deviceList] = useState(() => new DeviceList());
  const status = useSyncExternalStore(controller.subscribe, controller.getStatus);
  useSyncExternalStore(deviceList.subscribe, deviceList.getDevices);
  const { inputs, outputs } = deviceList;

  const [input, setInput] = useState<string>();
  const [output, setOutput] = useState<string>();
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
    void deviceList.refresh();
    return () => {
      bridge()
        .invoke("stop_engine")
        .catch(() => {});
    };
  }, [deviceList]);

  useEffect(() => {
    if (!input && inputs.length > 0) {
      selected.current.input = pickDefaultInput(inputs);
      setInput(selected.current.input);
    }
    if (!output && outputs.length > 0) {
      selected.current.output = initialOutput(outputs);
      setOutput(selected.current.output);
    }
  }, [inputs, outputs, input, output]);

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

  return {
    input,
    output,
    inputs,
    outputs,
    listening: status === "listening",
    showHint: needsVirtualDriver(outputs),
    status,
    sample,
    toggle,
    chooseInput,
    chooseOutput,
  };
}
