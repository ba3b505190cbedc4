import { Download } from "lucide-react";
import { shell } from "../bridge/bridge";
import { driverFor } from "./drivers";

export function VirtualDriverHint() {
  const driver = driverFor(navigator.userAgent);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-5 px-6 text-center">
      <p className="text-sm/relaxed text-muted-foreground">
        To use Calvane as a virtual microphone, install a virtual audio driver. We recommend{" "}
        <span className="font-medium text-foreground">{driver.name}</span>.
      </p>
      <button
        type="button"
        onClick={() => void shell.openUrl(driver.url)}
        className="inline-flex h-10 items-center gap-2 rounded-card bg-primary px-4 text-sm font-medium whitespace-nowrap text-primary-foreground transition-colors outline-none hover:bg-primary/80 focus-visible:ring-2 focus-visible:ring-ring/50 active:translate-y-px"
      >
        <Download className="size-4" />
        Download {driver.name} (recommended)
      </button>
    </div>
  );
}
