// What the Control tab says and allows, decided from the page state alone. Pure:
// no DOM, so the rules are tested without a page.
import { busyText, caps, connected, ctxNow, flashing, pct, reconnecting, type PageState } from "../state";
import type { Preset } from "../types";

export const BRIGHT_MIN = 1;
export const BRIGHT_MAX = 4096;
/** What "On" uses when the field holds no number. */
export const DEFAULT_BRIGHTNESS = 1024;

/** The brightness editor of one context. */
export interface BrightEditor {
  ctx: string;
  /** The value being written, or null. */
  pending: number | null;
  /** Counts commits; an answer belongs to the pending one only when its number is still current. */
  commits: number;
  dragging: boolean;
}

/** A typed brightness: trimmed digits only, 1 … 4096; otherwise null. */
export function parseBrightness(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const v = Number(t);
  return v >= BRIGHT_MIN && v <= BRIGHT_MAX ? v : null;
}

/** The leading whole number of a text ("12abc" → 12), or null. */
export function leadingWhole(text: string): number | null {
  const m = /^\s*(\d+)/.exec(text);
  return m ? Number(m[1]) : null;
}

/** A whole number within 1 … 4096. */
export function clampBrightness(v: number): number {
  return Math.min(BRIGHT_MAX, Math.max(BRIGHT_MIN, Math.round(v)));
}

/** The value "On" switches the light on with. */
export function lightOnValue(text: string): number {
  const t = text.trim();
  const v = t === "" ? NaN : Number(t);
  return Number.isFinite(v) ? clampBrightness(v) : DEFAULT_BRIGHTNESS;
}

/** The brightness the panel stands at: `selected` when known, else `brightness`; null unless above 0. */
export function confirmedBrightness(s: PageState): number | null {
  const st = s.status;
  if (!st) return null;
  const v = st.selected >= 0 ? st.selected : st.brightness;
  return v > 0 ? v : null;
}

/** The brightness a preset chip is compared with. */
export function selectedBrightness(s: PageState): number {
  const st = s.status;
  if (!st) return -1;
  return st.selected >= 0 ? st.selected : st.brightness;
}

/** Connected, answering and no long operation running. */
export function commandsPossible(s: PageState): boolean {
  return connected(s) && !!s.status?.healthy && busyText(s) === "";
}

/** Open and Close may be used: commands possible and the cover is calibrated and initialized. */
export function coverCommandsAllowed(s: PageState): boolean {
  const g = s.status?.general;
  return commandsPossible(s) && !g?.notCalibrated && !g?.notInitialized;
}

/** Light switch, brightness field and slider may be used. */
export function lightUsable(s: PageState): boolean {
  return commandsPossible(s) && caps(s).light;
}

export function coverStateText(s: PageState, stopping: boolean): string {
  if (s.device && !caps(s).motor) return "Not fitted";
  const st = s.status;
  if (!st || !st.healthy) return "Unknown";
  if (stopping) return "Stopping";
  return st.cover || "Unknown";
}

export function coverSubLine(s: PageState): string {
  if (connected(s) && !s.status!.healthy) return "Last known position";
  return s.status?.operation ?? "";
}

/** Why Open and Close are unavailable although the panel answers; "" when they are not blocked that way. */
export function coverNote(s: PageState): string {
  if (!connected(s) || !s.status!.healthy) return "";
  const g = s.status!.general;
  if (g?.notInitialized) return "Open and Close are unavailable until the cover motor is initialized.";
  if (g?.notCalibrated) return "Open and Close need a calibrated cover: run the calibration under Device → Advanced.";
  return "";
}

export type Emphasis = "open" | "close" | "stop" | "";
export function coverEmphasis(state: string): Emphasis[] {
  switch (state) {
    case "Closed":
      return ["open"];
    case "Open":
      return ["close"];
    case "Stopped":
      return ["open", "close"];
    case "Opening":
    case "Closing":
    case "Moving":
    case "Stopping":
      return ["stop"];
    default:
      return [];
  }
}

/** The cover's open end: the custom open position when set, else 0. */
export function openEnd(endpoint: number): number {
  return endpoint > 0 ? endpoint : 0;
}

export function ringComplete(state: string, position: number, endpoint: number): boolean {
  return (state === "Closed" && position === 270) || (state === "Open" && position === openEnd(endpoint));
}

/** The on-disc percentage shows while the cover is between its ends or in motion. */
export function percentShown(state: string, position: number, correcting: boolean): boolean {
  if (position > 0 && position < 270) return true;
  if (correcting) return true;
  return ["Opening", "Closing", "Moving", "Stopping", "Stopped"].includes(state);
}

/** How far the light colour is mixed from dark toward full white, 0.3 … 1. */
export function lightMix(brightness: number): number {
  return 0.3 + 0.7 * Math.max(0, (brightness / 4096 - 0.01) / 0.99);
}

export function lightColour(brightness: number): string {
  const m = Math.min(1, lightMix(brightness));
  const mix = (a: number, b: number) => Math.round(a + (b - a) * m);
  return `rgb(${mix(38, 255)}, ${mix(29, 244)}, ${mix(27, 224)})`;
}

/** The disc's brightness: the lit brightness, else the selected one, else the last one shown. */
export function discBrightness(s: PageState, last: number): number {
  const st = s.status;
  if (!st) return last;
  if (st.light && st.brightness > 0) return st.brightness;
  if (st.selected > 0) return st.selected;
  return last;
}

export function discLabel(state: string, fraction: number, pctShown: boolean, light: boolean, brightness: number): string {
  let t = "Cover " + state.toLowerCase();
  if (pctShown) t += "; " + Math.round(fraction * 100) + "% closed";
  return t + "; light " + (light ? "on at " + pct(brightness) : "off");
}

export function lightLine(s: PageState): string {
  if (!caps(s).light) return "Not fitted on this product";
  const st = s.status;
  if (!st || !st.healthy) return "Light status unavailable";
  if (st.light) return "Light on · " + pct(st.brightness) + " (" + st.brightness + ")";
  return "Light off";
}

// ---- presets

export interface Chip {
  slot: number;
  name: string;
  value: number;
  lit: boolean;
  tip: string;
}

export function presetChips(s: PageState): Chip[] {
  const sel = selectedBrightness(s);
  return (s.presets?.entries ?? [])
    .filter((p: Preset) => p.active && p.value > 0)
    .sort((a, b) => a.slot - b.slot)
    .map((p) => ({
      slot: p.slot,
      name: p.name,
      value: p.value,
      lit: p.value === sel,
      tip: "Brightness " + p.value + " (" + pct(p.value) + ")",
    }));
}

export function chipsEmptyText(s: PageState): string {
  if (!s.presets) return s.presetsError ? "Presets unavailable" : "Reading presets…";
  if (!s.presets.available) return "Presets unavailable";
  return "No active presets.";
}

export const READING_PRESETS = "Reading presets…";

/** Why "Save preset" cannot be used, first match; "" when it can. */
export function savePresetReason(s: PageState, fieldText: string): string {
  const p = s.presets;
  if (!p) return s.presetsError ? "Panel presets unavailable." : READING_PRESETS;
  if (!p.available) return "Panel presets unavailable.";
  if (!(p.entries ?? []).some((e) => !e.active)) return "All 7 preset slots are in use. Edit or delete an existing preset.";
  if (flashing(s)) return "Firmware maintenance is active.";
  if (!connected(s) || busyText(s) !== "") return "Wait for a fresh panel connection.";
  const v = leadingWhole(fieldText);
  if (v === null || v < BRIGHT_MIN || v > BRIGHT_MAX) return "Choose a brightness above 0 to save a preset.";
  return "";
}

// ---- heater

export interface HeaterView {
  known: boolean;
  badge: string;
  lit: boolean;
  temp: string;
  button: string;
  enabled: boolean;
  /** The button switches the heater off. */
  disables: boolean;
}

export function heaterView(s: PageState): HeaterView {
  const st = s.status;
  const known = connected(s) && !!st?.healthy && st.heater >= 0;
  const mode = known ? st!.heater : -1;
  const badge = !known ? "Unavailable" : mode === 0 ? "Disabled" : mode === 2 ? "Enabled - automatic control" : "Enabled";
  const temp =
    known && st!.hasTemp ? `${st!.tempC.toFixed(1)} °C / ${((st!.tempC * 9) / 5 + 32).toFixed(1)} °F` : "Unavailable";
  return {
    known,
    badge,
    lit: known && mode !== 0,
    temp,
    button: !known ? "Heater unavailable" : mode > 0 ? "Disable heater" : "Enable heater",
    enabled: known && commandsPossible(s),
    disables: known && mode > 0,
  };
}

// ---- live line and activity

export type LiveTone = "ok" | "warn" | "error";
export interface Live {
  text: string;
  tone: LiveTone;
  help: string;
}

/** Remembered between renders; reset with the context. */
export interface LiveState {
  ctx: string;
  /** The last "Panel connected · …" text. */
  last: string;
  /** When the current dropout began; null while the panel answers. */
  dropAt: number | null;
}

export function liveState(s: PageState, prev: LiveState | null): LiveState {
  const ctx = ctxNow(s);
  return prev && prev.ctx === ctx ? prev : { ctx, last: "", dropAt: null };
}

export const DROPOUT_GRACE_MS = 2000;

export function panelIdentity(s: PageState): string {
  const d = s.device;
  const label = d?.label || "Panel";
  const fw = (d?.firmware ?? "").replace(/^v/, "");
  return label + (fw ? ", v" + fw : ", firmware unknown");
}

/**
 * The live line at `now`; updates `live` (last connected text, dropout start).
 * Without a module route nothing here reads the module.
 */
export function liveLine(s: PageState, live: LiveState, now: number): Live {
  if (flashing(s)) return { text: "Firmware update in progress", tone: "warn", help: "" };
  if (!connected(s)) {
    return reconnecting(s.status)
      ? { text: "Reconnecting to panel…", tone: "warn", help: "" }
      : { text: "Panel disconnected", tone: "error", help: "" };
  }
  if (s.status!.healthy) {
    live.last = "Panel connected · " + panelIdentity(s);
    live.dropAt = null;
    return { text: live.last, tone: "ok", help: "" };
  }
  if (live.dropAt === null) live.dropAt = now;
  const link = s.device!.conn === "wifi" ? s.module?.diagnostics?.accessory_link ?? null : null;
  const fault = link?.fault ? LINK_FAULTS[link.fault] : undefined;
  if (fault) return { ...fault };
  if (live.last && now - live.dropAt < DROPOUT_GRACE_MS) return { text: live.last, tone: "ok", help: "" };
  if (s.device!.conn === "usb") {
    return { text: "Panel status unavailable", tone: "error", help: "The panel is not answering over USB." };
  }
  if (link?.connected) return { text: "Panel status unavailable", tone: "error", help: "" };
  return live.last || (link?.successes ?? 0) > 0
    ? { text: "Reconnecting to panel…", tone: "warn", help: "" }
    : { text: "Connecting to panel…", tone: "warn", help: "" };
}

/** What a fault on the module's link to its panel tells the user. */
const LINK_FAULTS: Record<string, Live> = {
  NO_RESPONSE: { text: "No panel communication", tone: "error", help: "Check panel firmware and cable." },
  INVALID_RESPONSE: { text: "Panel communication error", tone: "error", help: "" },
  NO_CONFIRMATION: { text: "Panel connection incomplete", tone: "error", help: "" },
  TX_FAILURE: { text: "Controller communication error", tone: "error", help: "" },
};

/** The activity strip's text; "" hides its icon. */
export function activityText(s: PageState): string {
  if (!connected(s)) return "";
  if (!s.status!.healthy) return "Panel status unavailable";
  return s.status!.operation;
}
