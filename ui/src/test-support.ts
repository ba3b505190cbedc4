import { act } from "@testing-library/react";
import { vi } from "vitest";
import { createMockBridge, type MockBridge, type MockOptions } from "./bridge/mock";

/** Installs a fresh stand-in bridge as the shell's and returns it. */
export function installMock(options: MockOptions = {}): MockBridge {
  const mock = createMockBridge(options);
  window.__calvane = mock;
  return mock;
}

/** Captures console error lines as "text reason" strings. */
export function consoleErrors(): string[] {
  const lines: string[] = [];
  vi.spyOn(console, "error").mockImplementation((...parts: unknown[]) => {
    lines.push(parts.map(String).join(" "));
  });
  return lines;
}

/**
 * Lets the page's pending work run until `check` passes: each round lets every
 * queued promise settle and React render, inside act(). It waits on the event
 * loop, never on a clock, so a loaded machine only makes it slower; after
 * `rounds` rounds without the check passing, its last failure is thrown.
 */
export async function eventually(check: () => void, rounds = 100): Promise<void> {
  for (let round = 0; ; round++) {
    try {
      check();
      return;
    } catch (failure) {
      if (round >= rounds) throw failure;
    }
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  }
}
