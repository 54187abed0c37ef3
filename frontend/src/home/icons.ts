// Line icons of the start screen and the simulator panel (24-unit grid, like the shell's).
import { svgIcon } from "../ui/dom";

export const HOME_ICONS = {
  usb: ["M12 3v14", "M9 6l3-3 3 3", "M12 13l-4-2.5V8", "M12 11l4-2.5V6.5", "M7 7.5h2v-2H7z", "M15 5.5h2v2h-2z", "M10 19a2 2 0 1 0 4 0 2 2 0 0 0-4 0z"],
  wifi: ["M2.5 8.8a14 14 0 0 1 19 0", "M5.5 12.2a9.5 9.5 0 0 1 13 0", "M8.6 15.5a5 5 0 0 1 6.8 0", "M12 19h.01"],
  chip: ["M7 7h10v10H7z", "M10 10h4v4h-4z", "M9 3v4", "M15 3v4", "M9 17v4", "M15 17v4", "M3 9h4", "M3 15h4", "M17 9h4", "M17 15h4"],
  more: ["M5 12h.01", "M12 12h.01", "M19 12h.01"],
  sim: ["M4 6h10", "M18 6h2", "M4 12h4", "M12 12h8", "M4 18h12", "M20 18h0", "M16 4v4", "M10 10v4", "M18 16v4"],
  close: ["M6 6l12 12", "M18 6 6 18"],
  search: ["M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13z", "M15.5 15.5 20 20"],
} as const;

export function homeIcon(name: keyof typeof HOME_ICONS, cls = "icon"): SVGSVGElement {
  return svgIcon(HOME_ICONS[name], cls);
}
