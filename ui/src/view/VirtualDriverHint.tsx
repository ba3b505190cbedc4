import { Download, Mic } from "lucide-react";
import type { ReactNode } from "react";
import { shell } from "../bridge/bridge";
import { driverFor, platformFor } from "./drivers";

const BUTTON =
  "inline-flex h-10 items-center gap-2 rounded-card bg-primary px-4 text-sm font-medium whitespace-nowrap text-primary-foreground transition-colors outline-none hover:bg-primary/80 focus-visible:ring-2 focus-visible:ring-ring/50 active:translate-y-px disabled:pointer-events-none disabled:opacity-50";

function Hint({ text, children }: { text: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-5 px-6 text-center">
      <p className="text-sm/relaxed text-muted-foreground">{text}</p>
      {children}
    </div>
  );
}

/**
 * No output can carry the voice to other programs. On Linux Calvane makes its
 * own virtual microphone on the sound server; elsewhere the user installs a
 * driver.
 */
export function VirtualDriverHint({
  onCreate,
  creating = false,
  notice = null,
}: {
  onCreate?: () => void;
  creating?: boolean;
  notice?: ReactNode;
}) {
  if (platformFor(navigator.userAgent) === "linux") {
    return (
      <Hint
        text={
          <>
            Create Calvane's own virtual microphone, then choose{" "}
            <span className="font-medium text-foreground">Calvane Virtual Microphone</span> in your call program.
          </>
        }
      >
        <button type="button" disabled={creating} onClick={onCreate} className={BUTTON}>
          <Mic className="size-4" />
          {creating ? "Creating virtual microphone…" : "Create virtual microphone"}
        </button>
        {notice}
      </Hint>
    );
  }
  const driver = driverFor(navigator.userAgent);
  return (
    <Hint
      text={
        <>
          To use Calvane as a virtual microphone, install a virtual audio driver. We recommend{" "}
          <span className="font-medium text-foreground">{driver.name}</span>.
        </>
      }
    >
      <button type="button" onClick={() => void shell.openUrl(driver.url)} className={BUTTON}>
        <Download className="size-4" />
        Download {driver.name} (recommended)
      </button>
    </Hint>
  );
}
