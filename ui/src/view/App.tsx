import { Mic, Volume2 } from "lucide-react";
import { useCalvane } from "../controller/use-calvane";
import { CardFrame } from "./CardFrame";
import { DevicePicker } from "./DevicePicker";
import { EngineSwitch } from "./EngineSwitch";
import { Visualizer } from "./Visualizer";
import { VirtualDriverHint } from "./VirtualDriverHint";

export function App() {
  const m = useCalvane();
  const starting = m.status === "starting";
  return (
    <div className="h-full p-3">
      {m.showHint ? (
        <CardFrame>
          <VirtualDriverHint />
        </CardFrame>
      ) : (
        <CardFrame title="Calvane">
          <Visualizer active={m.listening} sample={m.sample} />
          <div className="flex items-center justify-between">
            <div className="flex items-center gap-1">
              <DevicePicker
                icon={<Mic className="size-4" />}
                label="Input microphone"
                value={m.input}
                devices={m.inputs}
                onChange={(name) => void m.chooseInput(name)}
                disabled={starting}
                align="start"
              />
              <DevicePicker
                icon={<Volume2 className="size-4" />}
                label="Output device"
                value={m.output}
                devices={m.outputs}
                onChange={(name) => void m.chooseOutput(name)}
                disabled={starting}
                align="start"
              />
            </div>
            <EngineSwitch status={m.status} onClick={() => void m.toggle()} />
          </div>
        </CardFrame>
      )}
    </div>
  );
}
