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
