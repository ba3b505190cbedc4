// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { AudioDevice } from "../bridge/types";
import { initialOutput, needsVirtualDriver, pickDefaultInput, pickDefaultOutput } from "./defaults";

const dev = (name: string, kind: "input" | "output", marks = ""): AudioDevice => ({
  name,
  kind,
  is_virtual: marks.includes("v"),
  is_default: marks.includes("d"),
});
const inp = (name: string, marks?: string) => dev(name, "input", marks);
const out = (name: string, marks?: string) => dev(name, "output", marks);

describe("default input", () => {
  test.each([
    ["a real input wins over a virtual default", [inp("A", "vd"), inp("B")], "B"],
    ["all virtual: the default", [inp("A", "v"), inp("C", "vd")], "C"],
    ["all virtual, no default: the first", [inp("A", "v"), inp("B", "v")], "A"],
    ["outputs are not candidates", [out("S"), inp("A", "v")], "A"],
    ["empty list", [], undefined],
  ])("%s", (_, devices, expected) => {
    expect(pickDefaultInput(devices)).toBe(expected);
  });
});

describe("default output", () => {
  test.each([
    [
      "cable input wins even listed later",
      [out("Mixer", "v"), out("CABLE Input (VB-Audio)", "v")],
      "CABLE Input (VB-Audio)",
    ],
    ["letter case does not matter", [out("x", "v"), out("my cable INPUT", "v")], "my cable INPUT"],
    ["a non-virtual cable input is not taken", [out("Cable Input", "d"), out("BlackHole 2ch", "v")], "BlackHole 2ch"],
    [
      "first virtual without cable input",
      [out("Spk", "d"), out("BlackHole 2ch", "v"), out("Voicemeeter", "v")],
      "BlackHole 2ch",
    ],
    ["no virtual output", [out("Spk"), out("HDMI", "d")], undefined],
  ])("%s", (_, devices, expected) => {
    expect(pickDefaultOutput(devices)).toBe(expected);
  });

  test.each([
    ["virtual preferred", [out("Spk", "d"), out("Cable", "v")], "Cable"],
    ["else the default", [out("Spk"), out("HDMI", "d")], "HDMI"],
    ["else the first", [out("Spk"), out("HDMI")], "Spk"],
    ["nothing to choose", [], undefined],
  ])("initial output: %s", (_, devices, expected) => {
    expect(initialOutput(devices)).toBe(expected);
  });
});

test.each([
  [[out("Spk", "d")], true],
  [[out("Spk", "d"), out("Cable", "v")], false],
  [[], false],
])("virtual driver hint for %j: %s", (outputs, shown) => {
  expect(needsVirtualDriver(outputs)).toBe(shown);
});
