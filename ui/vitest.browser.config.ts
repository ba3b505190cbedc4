import { defineConfig } from "vitest/config";

// The page in a real browser engine; files run one at a time on the shared machine.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    globalSetup: ["e2e/support/global-setup.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    // The machine is shared: give the page time to catch up before a poll fails.
    expect: { poll: { timeout: 5_000 } },
    hookTimeout: 60_000,
  },
});
