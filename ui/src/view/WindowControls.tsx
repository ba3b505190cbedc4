import { Minus, X } from "lucide-react";
import { shell } from "../bridge/bridge";

const button = "flex size-6 items-center justify-center rounded-control text-muted-foreground transition-colors";

export function WindowControls() {
  return (
    <div className="flex items-center gap-1 opacity-0 transition-opacity duration-200 group-hover:opacity-100 focus-within:opacity-100">
      <button
        type="button"
        aria-label="Minimize"
        onClick={() => void shell.minimize()}
        className={`${button} hover:bg-white/10 hover:text-foreground`}
      >
        <Minus className="size-3.5" />
      </button>
      <button
        type="button"
        aria-label="Close"
        onClick={() => void shell.close()}
        className={`${button} hover:bg-destructive hover:text-white`}
      >
        <X className="size-3.5" />
      </button>
    </div>
  );
}
