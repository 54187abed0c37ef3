// Card records for the start screen tests.
import type { DeviceCard, Route } from "../src/types";

export function card(over: Partial<DeviceCard> = {}): DeviceCard {
  return {
    id: "panel:E6614C311B7A8F2D", conn: "usb", label: "NX7", product: 1, address: "/dev/ttyACM0",
    identity: "…1B7A8F2D", panelSerial: "E6614C311B7A8F2D", firmware: "", name: "", routes: null, module: "unknown",
    note: "", present: true, saved: false, open: false, openRoute: "", possible: false, wifiToo: false,
    ...over,
  };
}
export const usb = (present = true, address = "/dev/ttyACM0", note = ""): Route => ({ kind: "usb", address, present, note });
export const wifi = (present = true, address = "vlm-nx.local", note = ""): Route => ({ kind: "wifi", address, present, note });
