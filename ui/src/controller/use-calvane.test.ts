import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { MockBridge, MockOptions } from "../bridge/mock";
import type { AudioDevice } from "../bridge/types";
import { consoleErrors, installMock } from "../test-support";
import { useCalvane } from "./use-calvane";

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

async function mount(options: MockOptions = { devices: DEVICES }) {
  const mock = installMock(options);
  const hook = renderHook(() => useCalvane());
  await waitFor(() => expect(mock.calls.length).toBeGreaterThan(0));
  await act(async () => {});
  return { mock, ...hook };
}

/** Commands after the initial listing, with arguments, channel tokens left out. */
function sent(mock: MockBridge) {
  return mock.calls.slice(1).map(({ cmd, args }) => {
    if (!args) return cmd;
    const { onMeter: _, ...rest } = args;
    return `${cmd} ${JSON.stringify(rest)}`;
  });
}

describe("start-up", () => {
  test("lists once and preselects the real microphone and the cable", async () => {
    const { mock, result } = await mount();
    expect(mock.calls.map((c) => c.cmd)).toEqual(["list_audio_devices"]);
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
    await waitFor(() => expect(stops()).toBe(1));
    await act(async () => {
      mock.release("stop_engine");
      await first;
    });
    await waitFor(() => expect(stops()).toBe(2));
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
