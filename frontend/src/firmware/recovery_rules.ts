// Decisions of Support's Recovery disclosure that need no DOM: its rows, when each
// recovery can start, and the texts of its questions. The back end names the
// recovery image and proves the outcome; these rules only put them into words.
import { busyText, updateMode, usbRoute, type PageState } from "../state";
import type { PortInfo } from "../types";
import type { FormField } from "../module/form";

export const RECOVERY_SUMMARY = "Recovery";
export const RECOVERY_NOTE = { plain: "Recover a board over USB", console: "USB recovery and command console" } as const;
export const RECOVERY_TEXT =
  "Use recovery when a board cannot start normally. A physical USB connection is required; the Wi-Fi module is recovered through its own USB port.";
export const MODULE_TOOLTIP = "Choose a combined .vlm package first";
export const NO_MODULE_PORT =
  "Connect the Wi-Fi module's own USB port (ESP32-C3) to this computer first. Keep the panel powered.";

export const PANEL_CONFIRM = { title: "Start recovery?", label: "Start recovery" } as const;
export const MODULE_CONFIRM = { title: "Recover the Wi-Fi module?", label: "Start recovery" } as const;
export const MODULE_FORM_TITLE = "Wi-Fi module recovery";
export const PORT_LABEL = "Module USB port";
export const MANUAL_LABEL = "Manual boot mode (hold BOOT, pulse EN or cycle power, release BOOT)";

export type Row = [label: string, value: string];

export function recoveryRows(s: PageState): Row[] {
  const firmware = s.recImage
    ? s.recImage
    : s.pkg
      ? s.pkg.name + " has no recovery image (older package format)"
      : "Choose a .vlm file";
  const d = s.device;
  const panel = updateMode(s) ? "In update mode (" + s.fwOnly + ")" : d ? d.label + " on " + d.address : "—";
  return [
    ["Firmware", firmware],
    ["Panel", panel],
  ];
}

/** A run was started and has not answered yet. */
export const runInProgress = (s: PageState): boolean => !!s.flash && !s.flash.result;

/** Panel recovery needs the image and a USB path to the board; in update mode a stale busy text does not count. */
export function panelRecoveryEnabled(s: PageState): boolean {
  if (!s.recImage || runInProgress(s)) return false;
  const upd = updateMode(s);
  if (!upd && busyText(s) !== "") return false;
  return upd || usbRoute(s);
}

/** Module recovery needs a package with both boards. */
export function moduleRecoveryEnabled(s: PageState): boolean {
  return !!s.pkg?.system && busyText(s) === "";
}

/** The tooltip of the module recovery button: why it is off for want of a package. */
export function moduleRecoveryTitle(s: PageState): string {
  return s.pkg?.system ? "" : MODULE_TOOLTIP;
}

export function panelConfirmText(s: PageState): string {
  const restarts = !updateMode(s) && usbRoute(s) ? " (the panel restarts into update mode)" : "";
  return "Firmware " + s.recImage + " is written through the RP2040 bootloader" + restarts + ". Settings are kept. Keep USB connected.";
}

export function moduleConfirmText(s: PageState): string {
  return (
    "Wi-Fi module firmware " + (s.pkg?.espVersion ?? "") +
    " is written through the module's USB port. Its settings are backed up and kept. Keep the panel powered and the cable connected."
  );
}

/** A port as the choice lists it: its name, and its serial number when known. */
export function portText(p: PortInfo): string {
  return p.serial ? p.name + " · " + p.serial : p.name;
}

/** The ports ModulePorts answered that have a name; anything else is no port. */
export function modulePorts(answer: unknown): PortInfo[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((p): p is PortInfo => !!p && typeof p === "object" && typeof (p as PortInfo).name === "string" && (p as PortInfo).name !== "");
}

export function moduleFormFields(ports: PortInfo[]): FormField[] {
  return [
    {
      key: "port", label: PORT_LABEL, kind: "select", value: ports[0]?.name ?? "",
      options: ports.map((p) => ({ value: p.name, text: portText(p) })),
    },
    { key: "manual", label: MANUAL_LABEL, kind: "check", value: false },
  ];
}
