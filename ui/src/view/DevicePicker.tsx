import * as Select from "@radix-ui/react-select";
import { Check, ChevronDown, ChevronUp } from "lucide-react";
import type { ReactNode } from "react";
import type { AudioDevice } from "../bridge/types";

export interface DevicePickerProps {
  icon: ReactNode;
  label: string;
  value: string | undefined;
  devices: AudioDevice[];
  onChange: (name: string) => void;
  disabled: boolean;
  align: "start" | "center" | "end";
}

const scrollButton = "flex cursor-default items-center justify-center bg-popover py-1";

export function DevicePicker({ icon, label, value, devices, onChange, disabled, align }: DevicePickerProps) {
  return (
    <Select.Root
      value={value ?? ""}
      onValueChange={(name) => {
        // Choosing the device already in use must not restart the engine.
        if (name && name !== value) onChange(name);
      }}
      disabled={disabled}
    >
      <Select.Trigger
        aria-label={label}
        className="flex size-8 items-center justify-center rounded-full text-muted-foreground outline-none transition-colors hover:bg-white/10 hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-40 data-[state=open]:bg-white/10 data-[state=open]:text-foreground"
      >
        {icon}
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          side="top"
          align={align}
          sideOffset={8}
          className="relative z-50 origin-(--radix-select-content-transform-origin) max-h-(--radix-select-content-available-height) min-w-36 max-w-[300px] -translate-y-1 overflow-hidden rounded-popup bg-popover text-popover-foreground shadow-lg ring-1 ring-foreground/10 data-[state=open]:animate-[picker-in_100ms_ease-out] data-[state=closed]:pointer-events-none data-[state=closed]:animate-[picker-out_100ms_ease-in_forwards]"
        >
          <Select.ScrollUpButton data-part="scroll-up" className={scrollButton}>
            <ChevronUp className="size-4" />
          </Select.ScrollUpButton>
          <Select.Viewport className="p-1">
            {devices.map((d) => (
              <Select.Item
                key={`${d.kind}:${d.name}`}
                value={d.name}
                className="relative flex cursor-default items-center rounded-item py-2 pr-8 pl-3 text-xs font-medium outline-none select-none data-highlighted:bg-accent data-highlighted:text-accent-foreground"
              >
                <Select.ItemText asChild>
                  <span className="truncate">{d.name}</span>
                </Select.ItemText>
                {d.is_virtual && <span className="ml-1 shrink-0 text-muted-foreground">· virtual</span>}
                <Select.ItemIndicator className="absolute right-2 flex items-center">
                  <Check className="size-4" />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
          <Select.ScrollDownButton data-part="scroll-down" className={scrollButton}>
            <ChevronDown className="size-4" />
          </Select.ScrollDownButton>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
