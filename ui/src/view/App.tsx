import { Mic, Volume2 } from "lucide-react";
import { useCalvane } from "../controller/use-calvane";
import { CardFrame } from "./CardFrame";
import { DevicePicker } from "./DevicePicker";
import { EngineSwitch } from "./EngineSwitch";
import { Notice } from "./Notice";
import { Visualizer } from "./Visualizer";
import { VirtualDriverHint } from "./VirtualDriverHint";

export function App() {
  const m = useCalvane();
  const locked = m.status === "starting" || !m.ready;
  return (
    <div className="h-full p-3">
      {m.showHint ? (
        <CardFrame>
          <VirtualDriverHint
            onCreate={() => void m.createMicrophone()}
            creating={m.creating}
            notice={<Notice text={m.notice} />}
          />
        </CardFrame>
      ) : (
        <CardFrame title="Calvane">
          <Visualizer active={m.listening} sample={m.sample} />
          <Notice text={m.notice} />
          <div className="flex items-center justify-between">
            <div className="flex items-center gap-1">
              <DevicePicker
                icon={<Mic className="size-4" />}
                label="Input microphone"
                value={m.input}
                devices={m.inputs}
                onChange={(name) => void m.chooseInput(name)}
                disabled={locked}
                align="start"
              />
              <DevicePicker
                icon={<Volume2 className="size-4" />}
                label="Output device"
                value={m.output}
                devices={m.outputs}
                onChange={(name) => void m.chooseOutput(name)}
                disabled={locked}
                align="start"
              />
            </div>
            <EngineSwitch status={m.status} ready={m.ready} onClick={() => void m.toggle()} />
          </div>
        </CardFrame>
      )}
    </div>
  );
}
