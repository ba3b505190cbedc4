import { useEffect, useRef } from "react";
import { bufferLength, createBarState, drawBars } from "./bars";

export interface VisualizerProps {
  active: boolean;
  sample: (out: Float32Array) => void;
}

export function Visualizer({ active, sample }: VisualizerProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  // The drawing loop reads these afresh every frame instead of restarting on change.
  const live = useRef({ active, sample });
  live.current.active = active;
  live.current.sample = sample;

  useEffect(() => {
    const canvas = canvasRef.current!;
    const ctx = canvas.getContext("2d");
    const state = createBarState();
    let ratio = window.devicePixelRatio || 1;
    let frame = 0;

    const resize = (width: number, height: number) => {
      ratio = window.devicePixelRatio || 1;
      canvas.width = bufferLength(width, ratio);
      canvas.height = bufferLength(height, ratio);
    };
    const rect = canvas.getBoundingClientRect();
    resize(rect.width, rect.height);
    const observer =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const box = entries[entries.length - 1].contentRect;
            resize(box.width, box.height);
          });
    observer?.observe(canvas);

    const step = () => {
      frame = requestAnimationFrame(step);
      if (ctx) drawBars(ctx, ratio, state, live.current.active, live.current.sample);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, []);

  return (
    <div className="relative flex min-h-0 flex-1 items-center" data-part="visualizer">
      <canvas ref={canvasRef} aria-hidden="true" className="absolute inset-0 block size-full" />
    </div>
  );
}
