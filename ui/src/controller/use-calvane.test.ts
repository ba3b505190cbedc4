import { act, renderHook } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { MockBridge, MockOptions } from "../bridge/mock";
import type { AudioDevice } from "../bridge/types";
import { consoleErrors, eventually, installMock } from "../test-support";
import { REWATCH_MS, useCalvane } from "./use-calvane";

const dev = (name: string, kind: "input" | "output", is_virtual = false, is_default = false): AudioDevice => ({
  name,
  kind,
  is_virtual,
  is_default,
});
const DEVICES = [
  dev("Cable Output", "input", true, true),
  dev("Headset Mic", "input"),
  dev("USB Mic", "input"),
  dev("Speakers", "output", false, true),
  dev("Mixer", "output", true),
  dev("CABLE Input", "output", true),
];

const STARTUP = ["watch_audio_devices", "list_audio_devices", "engine_running"];

async function mount(options: MockOptions = { devices: DEVICES }) {
  const mock = installMock(options);
  const hook = renderHook(() => useCalvane());
  if (options.hold?.includes("list_audio_devices")) return { mock, ...hook };
  await eventually(() => expect(hook.result.current.ready).toBe(true));
  return { mock, ...hook };
}

/** Commands the user's actions sent, with arguments, channel tokens left out. */
function sent(mock: MockBridge) {
  return mock.calls
    .filter(({ cmd }) => !STARTUP.includes(cmd))
    .map(({ cmd, args }) => {
      if (!args) return cmd;
      const { onMeter: _, ...rest } = args;
      return `${cmd} ${JSON.stringify(rest)}`;
    });
}

const listings = (mock: MockBridge) => mock.calls.filter((c) => c.cmd === "list_audio_devices").length;

describe("start-up", () => {
  test("watches the devices, lists them, asks whether an engine runs, and preselects the real microphone and the cable", async () => {
    const { mock, result } = await mount();
    expect(mock.calls.map((c) => c.cmd)).toEqual(STARTUP);
    expect(result.current.ready).toBe(true);
    expect(result.current.input).toBe("Headset Mic");
    expect(result.current.output).toBe("CABLE Input");
    expect(result.current.inputs.map((d) => d.name)).toEqual(["Cable Output", "Headset Mic", "USB Mic"]);
    expect(result.current.status).toBe("idle");
    expect(result.current.showHint).toBe(false);
  });

  test("a failed listing is logged; the lists stay empty and a start names no device", async () => {
    const errors = consoleErrors();
    const { mock, result } = await mount({ reject: { list_audio_devices: "enumeration failed" } });
    expect(errors).toEqual(["list_audio_devices failed: enumeration failed"]);
    expect(result.current.ready).toBe(true);
    expect(result.current.inputs).toEqual([]);
    expect(result.current.input).toBeUndefined();
    mock.configure({ reject: {}, devices: [dev("Mic", "input", false, true), dev("Spk", "output", false, true)] });
    await act(() => result.current.toggle());
    expect(sent(mock)).toEqual(['start_engine {"input":null,"output":null,"denoise":true}']);
  });

  test.each([
    ["outputs without a virtual one", [dev("Mic", "input"), dev("Spk", "output", false, true)], true, "Spk"],
    ["no outputs at all", [dev("Mic", "input")], false, undefined],
  ])("%s", async (_, devices, hint, output) => {
    const { result } = await mount({ devices });
    expect(result.current.showHint).toBe(hint);
    expect(result.current.output).toBe(output);
  });
});

describe("switch and device changes", () => {
  test("toggle starts with the selections and stops again", async () => {
    const { mock, result } = await mount();
    await act(() => result.current.toggle());
    expect(result.current.listening).toBe(true);
    await act(() => result.current.toggle());
    expect(result.current.status).toBe("idle");
    expect(sent(mock)).toEqual([
      'start_engine {"input":"Headset Mic","output":"CABLE Input","denoise":true}',
      "stop_engine",
    ]);
  });

  test("choosing while listening stops, then restarts with the new device and the other selection", async () => {
    const { mock, result } = await mount();
    await act(() => result.current.toggle());
    await act(() => result.current.chooseInput("USB Mic"));
    await act(() => result.current.chooseOutput("Mixer"));
    expect(result.current.status).toBe("listening");
    expect(result.current.input).toBe("USB Mic");
    expect(sent(mock).slice(1)).toEqual([
      "stop_engine",
      'start_engine {"input":"USB Mic","output":"CABLE Input","denoise":true}',
      "stop_engine",
      'start_engine {"input":"USB Mic","output":"Mixer","denoise":true}',
    ]);
  });

  test("choosing while idle or after a failure only changes the selection", async () => {
    const { mock, result } = await mount();
    await act(() => result.current.chooseOutput("Mixer"));
    mock.configure({ reject: { start_engine: "output stream" } });
    consoleErrors();
    await act(() => result.current.toggle());
    expect(result.current.status).toBe("error");
    await act(() => result.current.chooseInput("USB Mic"));
    expect(result.current.status).toBe("error");
    mock.configure({ reject: {} });
    await act(() => result.current.toggle());
    expect(result.current.status).toBe("listening");
    expect(sent(mock)).toEqual([
      'start_engine {"input":"Headset Mic","output":"Mixer","denoise":true}',
      'start_engine {"input":"USB Mic","output":"Mixer","denoise":true}',
    ]);
  });

  test("a restart after a device change fails into error, keeping the new choice", async () => {
    const { mock, result } = await mount();
    await act(() => result.current.toggle());
    mock.configure({ reject: { start_engine: "input 'USB Mic' not found" } });
    consoleErrors();
    await act(() => result.current.chooseInput("USB Mic"));
    expect(result.current.status).toBe("error");
    expect(result.current.input).toBe("USB Mic");
  });

  test("a choice made while a restart waits for its stop is not sent until that restart is done", async () => {
    const { mock, result } = await mount({ devices: DEVICES, hold: ["stop_engine"] });
    await act(() => result.current.toggle());
    let first!: Promise<void>, second!: Promise<void>;
    act(() => {
      first = result.current.chooseInput("USB Mic");
      second = result.current.chooseInput("Cable Output");
    });
    const stops = () => mock.calls.filter((c) => c.cmd === "stop_engine").length;
    await eventually(() => expect(stops()).toBe(1));
    await act(async () => {
      mock.release("stop_engine");
      await first;
    });
    await eventually(() => expect(stops()).toBe(2));
    await act(async () => {
      mock.release("stop_engine");
      await second;
    });
    expect(result.current.status).toBe("listening");
    const restart = 'start_engine {"input":"Cable Output","output":"CABLE Input","denoise":true}';
    expect(sent(mock).slice(1)).toEqual(["stop_engine", restart, "stop_engine", restart]);
  });

  test("teardown stops the engine and ignores a refusal", async () => {
    const errors = consoleErrors();
    const { mock, result, unmount } = await mount();
    await act(() => result.current.toggle());
    mock.configure({ reject: { stop_engine: "gone" } });
    unmount();
    await Promise.resolve();
    expect(mock.calls.at(-1)!.cmd).toBe("stop_engine");
    expect(errors).toEqual([]);
  });
});

describe("devices that come and go", () => {
  const without = (name: string) => DEVICES.filter((d) => d.name !== name);

  test("a device plugged in appears; the choices are kept while their devices exist", async () => {
    const { mock, result } = await mount();
    await act(async () => {
      mock.changeDevices([...DEVICES, dev("Webcam Mic", "input")], {
        change: "added",
        kind: "input",
        name: "Webcam Mic",
      });
    });
    await eventually(() => expect(result.current.inputs.map((d) => d.name)).toContain("Webcam Mic"));
    expect(result.current.input).toBe("Headset Mic");
    expect(result.current.output).toBe("CABLE Input");
  });

  test.each([
    ["the chosen input", "Headset Mic", "input", "USB Mic"],
    ["the chosen output", "CABLE Input", "output", "Mixer"],
  ])("when %s goes, the rules choose again", async (_, gone, key, next) => {
    const { mock, result } = await mount();
    await act(async () => {
      mock.changeDevices(without(gone), { change: "removed", kind: key as "input" | "output", name: gone });
    });
    await eventually(() => expect(result.current[key as "input" | "output"]).toBe(next));
  });

  test("a burst of changes lists at most twice more, and the last listing is the newest", async () => {
    const { mock, result } = await mount({ devices: DEVICES, hold: ["list_audio_devices"] });
    await eventually(() => expect(listings(mock)).toBe(1));
    mock.release("list_audio_devices");
    await eventually(() => expect(result.current.ready).toBe(true));
    await act(async () => {
      for (const name of ["A", "B", "C"])
        mock.changeDevices([...mock.devicesNow(), dev(name, "input")], { change: "added", kind: "input", name });
    });
    await eventually(() => expect(listings(mock)).toBe(2));
    await act(async () => void mock.release("list_audio_devices"));
    await eventually(() => expect(listings(mock)).toBe(3));
    await act(async () => void mock.release("list_audio_devices"));
    await eventually(() => expect(result.current.inputs.map((d) => d.name).slice(-3)).toEqual(["A", "B", "C"]));
    expect(listings(mock)).toBe(3);
  });

  test("a lost sound server is watched again until it answers", async () => {
    const errors = consoleErrors();
    const { mock } = await mount();
    vi.useFakeTimers();
    try {
      mock.configure({ reject: { watch_audio_devices: "cannot connect to the sound server (Connection refused)" } });
      await act(async () => mock.changeDevices([], { change: "lost", kind: null, name: null }));
      await act(async () => vi.advanceTimersByTimeAsync(REWATCH_MS));
      mock.configure({ reject: {} });
      await act(async () => vi.advanceTimersByTimeAsync(REWATCH_MS));
    } finally {
      vi.useRealTimers();
    }
    expect(mock.calls.filter((c) => c.cmd === "watch_audio_devices")).toHaveLength(3);
    expect(errors).toEqual(["watch_audio_devices failed: cannot connect to the sound server (Connection refused)"]);
  });
});

describe("a reloaded page and the switch", () => {
  test("finds the engine its predecessor started and can stop it", async () => {
    const { mock, result } = await mount({ devices: DEVICES, running: true });
    expect(result.current.status).toBe("listening");
    await act(() => result.current.toggle());
    expect(result.current.status).toBe("idle");
    expect(mock.running).toBe(false);
    expect(sent(mock)).toEqual(["stop_engine"]);
  });

  test("is not live before the first list has arrived", async () => {
    const { mock, result } = await mount({ devices: DEVICES, hold: ["list_audio_devices"] });
    await eventually(() => expect(listings(mock)).toBe(1));
    expect(result.current.ready).toBe(false);
    await act(async () => void mock.release("list_audio_devices"));
    await eventually(() => expect(result.current.ready).toBe(true));
  });
});

describe("what went wrong is told in the card", () => {
  test.each([
    [
      "a failed start",
      "output 'CABLE Input' not found",
      (m: MockBridge, text: string) => m.configure({ reject: { start_engine: text } }),
      null,
    ],
    [
      "an engine that stops by itself",
      "the input device 'Headset Mic' is gone",
      null,
      (m: MockBridge, text: string) => void m.stopEngineFor(text),
    ],
  ])("%s, until the next start", async (_, text, before, after) => {
    consoleErrors();
    const { mock, result } = await mount();
    before?.(mock, text);
    await act(() => result.current.toggle());
    if (after) await act(async () => after(mock, text));
    expect(result.current.status).toBe("error");
    expect(result.current.notice).toBe(text);
    mock.configure({ reject: {} });
    await act(() => result.current.toggle());
    expect(result.current.status).toBe("listening");
    expect(result.current.notice).toBeNull();
  });
});

describe("the virtual microphone", () => {
  const STOCK = [
    dev("Built-in Audio Analog Mono", "input", false, true),
    dev("Built-in Audio Analog Stereo", "output", false, true),
  ];

  test("once made, the controls appear with its cable as the output", async () => {
    const { mock, result } = await mount({ devices: STOCK });
    expect(result.current.showHint).toBe(true);
    expect(result.current.output).toBe("Built-in Audio Analog Stereo");
    await act(() => result.current.createMicrophone());
    expect(result.current.showHint).toBe(false);
    expect(result.current.output).toBe("Calvane Cable Input");
    expect(result.current.input).toBe("Built-in Audio Analog Mono");
    expect(result.current.inputs.find((d) => d.name === "Calvane Virtual Microphone")?.is_virtual).toBe(true);
    await act(() => result.current.toggle());
    expect(sent(mock).at(-1)).toBe(
      'start_engine {"input":"Built-in Audio Analog Mono","output":"Calvane Cable Input","denoise":true}',
    );
  });

  test("a refusal is told and the hint stays", async () => {
    const errors = consoleErrors();
    const reason = "the sound server refused to create the virtual microphone's output (Access denied)";
    const { result } = await mount({ devices: STOCK, reject: { create_virtual_microphone: reason } });
    await act(() => result.current.createMicrophone());
    expect(result.current.showHint).toBe(true);
    expect(result.current.notice).toBe(reason);
    expect(result.current.creating).toBe(false);
    expect(errors).toEqual([`create_virtual_microphone failed: ${reason}`]);
  });
});
