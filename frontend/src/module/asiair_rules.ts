// Decisions of the ASIAIR tab that need no DOM: the texts it derives from the
// module's snapshot, the plan switch's change in flight, and the configuration
// the plan editor sends.
import type { AirToggle, AsiairDevice, ModuleAsiair, ModuleSettings } from "../state";
import { num, str } from "./rules";

export const DEFAULT_BRIGHTNESS = 500;
export const DEFAULT_IDLE_MINUTES = 30;
export const DEFAULT_WHEEL = 5;
export const WHEEL_SIZES = [5, 7, 8] as const;
export const SLOTS = 8;
export { BRIGHTNESS_MAX } from "../settings/rules";
export const IDLE_MIN = 1;
export const IDLE_MAX = 1440;
/** A saved plan switch change shows at most this long without a confirming read. */
export const TOGGLE_HOLD_MS = 15000;

export const NO_DEVICES = "No ASIAIR devices found.";
export const DEEP_ALLOWED = "A deep scan checks device addresses on your local network and may take longer.";
export const DEEP_UNAVAILABLE =
  "Deep scan is unavailable on this subnet. Use device discovery or enter an address manually.";


/** A connection the module is holding or working on. */
export function connectionActive(conn: string): boolean {
  return conn === "Connected" || conn === "Connecting" || conn === "Retrying" || conn === "Waiting for network";
}

export function connectionBadge(conn: string): { text: string; tone: "lit" | "warn" | "" } {
  const text = conn || "Disconnected";
  if (text === "Connected") return { text, tone: "lit" };
  if (text === "Connecting" || text === "Retrying" || text === "Waiting for network") return { text, tone: "warn" };
  return { text, tone: "" };
}

/** The connection error worth showing; the module's own closings are not errors. */
export function errorLine(err: unknown): string {
  const e = str(err);
  return e === "Connection closed" || e === "Disconnected by user" ? "" : e;
}

export function savedDeviceLine(set: ModuleSettings): string {
  const fw = str(set.air_firmware);
  return (str(set.air_host) || "—") + (fw ? " · Firmware " + fw : "");
}

/** A scan has run (or runs, or left devices behind): the link offers to scan again. */
export function scanHasRun(a: ModuleAsiair): boolean {
  const id = a.scan_id;
  const hasId = (typeof id === "number" && id > 0) || (typeof id === "string" && id !== "");
  return hasId || a.scan_finished === true || a.scanning === true || devicesOf(a).length > 0;
}

export function devicesOf(a: ModuleAsiair): AsiairDevice[] {
  return Array.isArray(a.devices) ? a.devices.filter((d) => !!d && typeof d === "object") : [];
}

export function scanProgress(a: ModuleAsiair): string {
  const phase = str(a.scan_phase);
  if (a.scanning === true) {
    const total = num(a.scan_total);
    return (phase || "Searching for devices") + (total !== null && total > 0 ? " · " + (num(a.scan_done) ?? 0) + " / " + total : "");
  }
  const err = str(a.scan_error);
  const parts = [phase === "Idle" ? "" : phase, err];
  if (a.scan_finished === true && !err && devicesOf(a).length === 0 && !/cancel/i.test(phase)) parts.push(NO_DEVICES);
  return parts.filter((p) => p !== "").join(" · ");
}

export function deviceTitle(d: AsiairDevice): string {
  return str(d.name) || "ASIAIR · " + str(d.ip);
}

export function deviceLine(d: AsiairDevice): string {
  const fw = str(d.firmware);
  const st = d.status === "verified" ? "Available" : d.status === "busy" ? "Busy" : "Could not verify";
  return str(d.ip) + (fw ? " · Firmware " + fw : "") + " · " + st;
}

/** The saved ASIAIR is known by its MAC, so a new address keeps it selected. */
export function isSelected(d: AsiairDevice, savedMac: unknown): boolean {
  const mac = str(d.mac);
  return mac !== "" && mac.toLowerCase() === str(savedMac).toLowerCase();
}

/** Why "Select & connect" is off for a device, or "" when only the moment forbids it. */
export function selectRefusal(d: AsiairDevice): string {
  if (d.status === "busy") return "This ASIAIR is busy";
  if (d.status !== "verified") return "This device could not be verified as an ASIAIR";
  return "";
}

export function deepScanNote(a: ModuleAsiair): string {
  return a.deep_scan_allowed === true ? DEEP_ALLOWED : str(a.deep_scan_reason) || DEEP_UNAVAILABLE;
}

// ---- plan settings

/** A slot's brightness as shown and kept: the stored whole number, else the default. */
export function slotValue(set: ModuleSettings, i: number): number {
  const list = Array.isArray(set.air_slot_brightness) ? (set.air_slot_brightness as unknown[]) : [];
  const v = list[i];
  return typeof v === "number" && Number.isInteger(v) ? v : DEFAULT_BRIGHTNESS;
}

export function slotValues(set: ModuleSettings): number[] {
  return Array.from({ length: SLOTS }, (_, i) => slotValue(set, i));
}

export function wheelSize(set: ModuleSettings): number {
  const w = set.air_wheel_size;
  return typeof w === "number" && (WHEEL_SIZES as readonly number[]).includes(w) ? w : DEFAULT_WHEEL;
}

export function flatBrightness(set: ModuleSettings): number {
  const b = set.air_brightness;
  return typeof b === "number" && Number.isInteger(b) ? b : DEFAULT_BRIGHTNESS;
}

export function idleMinutes(set: ModuleSettings): number {
  const m = set.idle_minutes;
  return typeof m === "number" && Number.isInteger(m) ? m : DEFAULT_IDLE_MINUTES;
}

/** Bias and darks close the cover unless the settings say false. */
export const closesBias = (set: ModuleSettings): boolean => set.air_close_bias !== false;
export const closesDark = (set: ModuleSettings): boolean => set.air_close_dark !== false;

export function coverLists(set: ModuleSettings): { open: string; close: string } {
  const open = ["Light"];
  const close = ["Flat"];
  (closesBias(set) ? close : open).push("Bias");
  (closesDark(set) ? close : open).push("Dark");
  return { open: open.join(", "), close: close.join(", ") };
}

export const COVER_ADVICE =
  "Add at least 15 seconds of First Delay on each target for flat panel preparation and movement. Use separate targets for every type of frame (Light, Flat, Dark and Bias).";

export function flatSummary(set: ModuleSettings): { text: string; slots: string[] } {
  const b = flatBrightness(set);
  if (set.air_filter_enabled !== true) return { text: "Uses brightness " + b + " for all Flats.", slots: [] };
  const size = wheelSize(set);
  const slots = slotValues(set)
    .slice(0, size)
    .map((v, i) => "Slot " + (i + 1) + " " + (v === 0 ? "0 (off)" : String(v)));
  return {
    text: "Uses the " + size + "-slot EFW brightness table for Flats. Default brightness is " + b + " if a slot is unavailable.",
    slots,
  };
}

export function inactivitySummary(set: ModuleSettings): string {
  if (set.idle_enabled !== true) return "Automatic closure after inactivity is off.";
  const n = idleMinutes(set);
  return "After " + n + (n === 1 ? " minute" : " minutes") + " without imaging activity, the light turns off and the cover closes.";
}

export function planLine(hasHost: boolean, enabled: boolean): string {
  if (!hasHost) return "Save an ASIAIR device to enable plan automation.";
  return enabled ? "Imaging events can control the panel." : "Off. Manual panel controls remain available.";
}

/**
 * Whether a recorded plan switch change still decides what the switch shows:
 * the same context and module boot, and still saving or not yet overtaken by a
 * read begun after the save (nor older than the hold time).
 */
export function toggleInEffect(t: AirToggle | null, ctx: string, boot: string, settingsReadAt: number, now: number): boolean {
  if (!t || t.ctx !== ctx || t.boot !== boot) return false;
  if (t.pending) return true;
  return !(settingsReadAt > t.doneAt || now - t.doneAt >= TOGGLE_HOLD_MS);
}

// ---- current activity

export interface PanelView {
  healthy?: boolean;
  controllable?: boolean;
  action?: string;
  operation?: string;
}

export function activityBadge(enabled: boolean, a: ModuleAsiair, controllable: boolean): string {
  if (!enabled) return "Automation off";
  if (a.connection !== "Connected") return "Waiting for connection";
  if (str(a.command_error)) return "Command rejected";
  if (!controllable) return "Waiting for panel";
  return "Listening";
}

export function panelOperation(p: PanelView | null | undefined): string {
  return str(p?.action) || str(p?.operation) || "—";
}

export function inactivityClosure(enabled: boolean, a: ModuleAsiair, set: ModuleSettings): string {
  if (!enabled || a.connection !== "Connected") return "Suspended";
  if (set.idle_enabled !== true) return "Disabled";
  if (str(a.command_error)) return "Action not completed";
  if (a.inactivity_complete === true) return "Completed";
  const left = Math.ceil((idleMinutes(set) * 60000 - (num(a.activity_age_ms) ?? 0)) / 60000);
  return Math.max(0, left) + " min";
}

export interface FilterView {
  slot: number;
  state: string;
}

/** The filter the module reports; without one, slot 1 is assumed. */
export function filterOf(a: ModuleAsiair): FilterView {
  const f = a.filter;
  if (!f || typeof f !== "object") return { slot: 1, state: "assumed" };
  return { slot: num(f.slot) ?? 0, state: str(f.state) };
}

export function filterPosition(f: FilterView, perFilter: boolean, wheel: number): string {
  let text: string;
  let slotText = false;
  if (f.state === "assumed") text = "no filter wheel or slot 1";
  else if (f.state === "current") {
    text = "Slot " + f.slot;
    slotText = true;
  } else if (f.state !== "unknown" && f.slot > 0) {
    text = "Slot " + f.slot + " · Last known";
    slotText = true;
  } else text = "Unknown";
  if (!perFilter) return text;
  const outside = slotText && f.slot > wheel;
  if (outside) text += " · outside configured EFW";
  if (outside || f.state === "unknown") text += " · using default brightness";
  return text;
}

/** The table row marked for the filter, with its tone and the word after the slot. */
export function filterMark(f: FilterView): { slot: number; tone: "cur" | "warn"; word: string } | null {
  if (f.state === "current") return { slot: f.slot, tone: "cur", word: "Current" };
  if (f.state === "assumed") return { slot: f.slot || 1, tone: "warn", word: "Assumed" };
  if (f.state !== "unknown" && f.slot > 0) return { slot: f.slot, tone: "warn", word: "Last known" };
  return null;
}

// ---- plan editor

/** What the editor's fields hold, as read from the form. */
export interface EditorInput {
  brightness: number;
  closeBias: boolean;
  closeDark: boolean;
  perFilter: boolean;
  wheel: number;
  /** Eight entries; NaN for a field that is empty or unreadable. */
  slots: number[];
  idle: boolean;
  idleMinutes: number;
}

const whole = (v: number, lo: number, hi: number): boolean => Number.isInteger(v) && v >= lo && v <= hi;

/**
 * The one complete configuration a save sends. Every slot goes out, those
 * beyond the wheel unchanged, so switching wheels loses nothing.
 */
export function configPatch(input: EditorInput, set: ModuleSettings): Record<string, unknown> {
  const kept = slotValues(set);
  const slots = kept.map((v, i) => {
    const x = input.slots[i];
    return typeof x === "number" && Number.isFinite(x) ? x : v;
  });
  const stored = set.idle_minutes;
  const minutes = whole(input.idleMinutes, IDLE_MIN, IDLE_MAX)
    ? input.idleMinutes
    : typeof stored === "number" && whole(stored, IDLE_MIN, IDLE_MAX)
      ? stored
      : DEFAULT_IDLE_MINUTES;
  return {
    air_brightness: input.brightness,
    air_close_bias: input.closeBias,
    air_close_dark: input.closeDark,
    air_filter_enabled: input.perFilter,
    air_wheel_size: input.wheel,
    air_slot_brightness: slots,
    idle_enabled: input.idle,
    idle_minutes: minutes,
  };
}

/** A number field's value is whole and within its range. */
export function fieldValid(raw: string, lo: number, hi: number): boolean {
  if (raw.trim() === "") return false;
  return whole(Number(raw), lo, hi);
}
