export interface VirtualDriver {
  name: string;
  url: string;
}

export const VB_CABLE: VirtualDriver = { name: "VB-CABLE", url: "https://vb-audio.com/Cable/" };
export const BLACKHOLE: VirtualDriver = { name: "BlackHole", url: "https://existential.audio/blackhole/" };

export type Platform = "linux" | "mac" | "windows";

/**
 * From the webview's user-agent text. On Linux Calvane makes its own virtual
 * microphone on the sound server; elsewhere a driver is installed.
 */
export function platformFor(userAgent: string): Platform {
  if (/linux|x11/i.test(userAgent) && !/android/i.test(userAgent)) return "linux";
  return /mac/i.test(userAgent) ? "mac" : "windows";
}

export function driverFor(userAgent: string): VirtualDriver {
  return platformFor(userAgent) === "mac" ? BLACKHOLE : VB_CABLE;
}
