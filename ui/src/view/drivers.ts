export interface VirtualDriver {
  name: string;
  url: string;
}

export const VB_CABLE: VirtualDriver = { name: "VB-CABLE", url: "https://vb-audio.com/Cable/" };
export const BLACKHOLE: VirtualDriver = { name: "BlackHole", url: "https://existential.audio/blackhole/" };

export function driverFor(userAgent: string): VirtualDriver {
  return /mac/i.test(userAgent) ? BLACKHOLE : VB_CABLE;
}
