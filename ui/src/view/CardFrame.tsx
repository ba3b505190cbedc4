import type { MouseEvent, ReactNode } from "react";
import { shell } from "../bridge/bridge";
import { WindowControls } from "./WindowControls";

/** A press on the element's own background moves the window; one on a child control does not. */
function dragRegion(e: MouseEvent<HTMLElement>) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  e.preventDefault();
  if (e.detail === 2) void shell.toggleMaximize();
  else void shell.startDragging();
}

export function CardFrame({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <div
      data-part="card"
      onMouseDown={dragRegion}
      className="group flex h-full flex-col overflow-hidden rounded-card border border-white/6 bg-card p-4 shadow-2xl"
    >
      <div data-part="header" onMouseDown={dragRegion} className="flex items-center justify-between">
        <span className="pointer-events-none text-sm font-semibold tracking-tight text-foreground select-none">
          {title}
        </span>
        <div className="flex items-center gap-1.5">
          <WindowControls />
        </div>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-3 pt-2">{children}</div>
    </div>
  );
}
