import * as Switch from "@radix-ui/react-switch";
import type { EngineStatus } from "../controller/engine-controller";

export function EngineSwitch({
  status,
  onClick,
  ready = true,
}: {
  status: EngineStatus;
  onClick: () => void;
  /** False until the devices and the engine's state are known. */
  ready?: boolean;
}) {
  const on = status === "listening";
  return (
    <Switch.Root
      checked={on}
      disabled={status === "starting" || !ready}
      // The switch reflects the engine; a click only asks for a change.
      onCheckedChange={() => onClick()}
      aria-label={on ? "Turn off noise reduction" : "Turn on noise reduction"}
      data-error={status === "error" ? "" : undefined}
      className="relative inline-flex h-5 w-11 shrink-0 items-center rounded-full border-2 border-transparent bg-input/90 outline-none transition-all after:absolute after:-inset-x-3 after:-inset-y-2 focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/30 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary data-error:ring-2 data-error:ring-destructive/60"
    >
      <Switch.Thumb className="pointer-events-none block h-4 w-6 rounded-full bg-foreground shadow-sm ring-0 transition-transform data-[state=checked]:translate-x-[calc(100%-8px)] data-[state=checked]:bg-primary-foreground data-[state=unchecked]:translate-x-0" />
    </Switch.Root>
  );
}
