// The page's stand-in must answer like the backend: every registry command
// exists, its arguments are checked in the registry's order with the
// backend's texts, and its reply has the registry's type.
import { describe, expect, it } from "vitest";
import { createMockBridge, DEMO_DEVICES } from "./mock";
import { COMMANDS, commandError, type BackendCommand, type CommandArg } from "./types";

const names = Object.keys(COMMANDS.commands) as BackendCommand[];

function validArgs(bridge: ReturnType<typeof createMockBridge>, args: CommandArg[]) {
  const out: Record<string, unknown> = {};
  for (const a of args) {
    out[a.name] = a.type === "boolean" ? true : a.type === "channel" ? bridge.channel(() => {}) : null;
  }
  return out;
}

function replyFits(reply: string, value: unknown): boolean {
  if (reply === "null") return value === null;
  if (reply === "boolean") return typeof value === "boolean";
  if (reply === "VirtualMicrophone") {
    const v = value as Record<string, unknown> | null;
    return typeof v?.output === "string" && typeof v.input === "string" && typeof v.created === "boolean";
  }
  return Array.isArray(value);
}

describe("the mock against the backend's command registry", () => {
  it("knows every command and replies with its type", async () => {
    expect(names.length).toBeGreaterThan(0);
    for (const name of names) {
      const bridge = createMockBridge({ devices: DEMO_DEVICES });
      const spec = COMMANDS.commands[name];
      const reply = await bridge.invoke(name, validArgs(bridge, spec.args));
      expect(replyFits(spec.reply, reply), `${name} replied ${JSON.stringify(reply)}`).toBe(true);
    }
  });

  it("rejects missing and mistyped arguments with the backend's texts, first fault first", async () => {
    for (const name of names) {
      for (const [index, arg] of COMMANDS.commands[name].args.entries()) {
        const bridge = createMockBridge({ devices: DEMO_DEVICES });
        const args = validArgs(bridge, COMMANDS.commands[name].args);
        // A later argument broken too: the earlier fault is the one reported.
        const later = COMMANDS.commands[name].args[index + 1];
        if (later) args[later.name] = 42;
        args[arg.name] = 42;
        await expect(bridge.invoke(name, args)).rejects.toBe(
          commandError(COMMANDS.errors.wrong_type, name, arg.name, arg.expected),
        );
        if (!arg.required) continue;
        delete args[arg.name];
        await expect(bridge.invoke(name, args)).rejects.toBe(commandError(COMMANDS.errors.missing, name, arg.name));
      }
    }
  });

  it("refuses names outside the registry as the shell does", async () => {
    await expect(createMockBridge().invoke("start_everything")).rejects.toBe("unknown command 'start_everything'");
  });
});
