// Rules of the settings editors that need no DOM: field tables and names, number
// input, preset names, save messages, the ASIAIR cable values and the summaries
// of the Advanced rows.
import type { Caps, Preset, Presets, Settings } from "../types";
import type { SaveResult } from "./records";

export const BRIGHTNESS_MAX = 4096;
export const OPEN_ACTION = 4097;
export const PRESET_SLOTS = 7;
export const ASIAIR_STEPS = 18;
export const NAME_MAX_CHARS = 10;
export const NAME_MAX_BYTES = 40;
/** Where users send support information after a failed calibration (a setting of the build). */
export const SUPPORT_CONTACT = "Velmora support";

export type MotorKey = "openingOffset" | "closingOffset" | "settleMs" | "customOpen" | "customOpenCurrent" | "obstacle";

export interface MotorField {
  key: MotorKey;
  label: string;
  min: number;
  max: number;
  help: string;
}

export const MOTOR_FIELDS: readonly MotorField[] = [
  { key: "openingOffset", label: "Opening offset", min: 0, max: 800, help: "Start offset from the open end (0–800, default 300)" },
  { key: "closingOffset", label: "Closing offset", min: 0, max: 800, help: "Start offset from the closed end (0–800, default 300)" },
  { key: "settleMs", label: "Settle time (ms)", min: 0, max: 2000, help: "Motor stays powered at an end position (0–2000)" },
  { key: "customOpen", label: "Custom open angle (°)", min: 0, max: 180, help: "0 = fully open, 1–180° stops earlier" },
  { key: "customOpenCurrent", label: "Custom open current", min: 20, max: 400, help: "20–400" },
  { key: "obstacle", label: "Obstacle detection (mA)", min: 0, max: 4000, help: "0 = off, 500–4000 (2000 recommended)" },
];

/** The motor fields a product offers: its capabilities, limited to what the settings report when read. */
export function offeredMotorFields(caps: Caps, settings: Settings | null): MotorField[] {
  const keys = caps.motorFields ?? [];
  return MOTOR_FIELDS.filter((f) => keys.includes(f.key) && (!settings || !!settings.has?.[f.key]));
}

/** A problem with typed input, shown in the editor's error line; nothing is sent. */
export class InputError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "InputError";
  }
}

/**
 * A typed number rounded to a whole number; null when the field is empty or
 * holds no number.
 */
export function parseWhole(text: string): number | null {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? Math.round(n) : null;
}

/** A typed number for the named field, or the message that asks for one. */
export function requireWhole(text: string, label: string): number {
  const n = parseWhole(text);
  if (n === null) throw new InputError("Enter a number for " + label);
  return n;
}

/** How a settings key reads in messages. */
export function fieldName(key: string): string {
  if (key === "asiairOff") return "Port off";
  const m = /^asiairPresets\.(\d+)$/.exec(key);
  if (m) return (Number(m[1]) + 1) * 5 + " % step";
  const f = MOTOR_FIELDS.find((x) => x.key === key);
  return f ? f.label : key;
}

/** The error line after a save the panel answered with field errors; null when there were none. */
export function fieldErrorsText(r: SaveResult): string | null {
  const errors = r.errors ?? {};
  const keys = Object.keys(errors);
  if (keys.length === 0) return null;
  const ok = (r.saved ?? []).filter((k) => !(k in errors)).length;
  const head = ok > 0 ? `Saved ${ok} change(s), but not: ` : "Not saved: ";
  return head + keys.map((k) => fieldName(k) + " — " + errors[k]).join("; ");
}

/**
 * The error line after a save that failed: the field errors of the result it came
 * with (what was written and not verified), then the error unless they already name it.
 */
export function failedSaveText(error: string, r: SaveResult | undefined): string {
  const fields = r ? fieldErrorsText(r) : null;
  if (!fields) return error;
  return fields.includes(error) ? fields : fields + "; " + error;
}

export function copySettings(s: Settings): Settings {
  return {
    ...s,
    has: s.has ? { ...s.has } : null,
    buttonPresets: s.buttonPresets ? [...s.buttonPresets] : null,
    asiairPresets: s.asiairPresets ? [...s.asiairPresets] : null,
  };
}

// ---- brightness presets

/** The length of a text in Unicode code points. */
export function codePoints(t: string): number {
  let n = 0;
  for (const _ of t) n++;
  return n;
}

export function utf8Bytes(t: string): number {
  return new TextEncoder().encode(t).length;
}

const FORBIDDEN = /[[\]|\u0000-\u001f\u007f-\u009f]/;

/** The rule for preset names: the message for a bad name, or null for a good one (trimmed first). */
export function presetNameError(name: string): string | null {
  const t = name.trim();
  if (t === "") return "Enter a name";
  // The panel counts code points and bytes; ten code points never exceed its 40 bytes,
  // but the byte count is checked as well so the two can never drift apart.
  if (codePoints(t) > NAME_MAX_CHARS || utf8Bytes(t) > NAME_MAX_BYTES) return "At most 10 characters";
  if (FORBIDDEN.test(t)) return "[ ] | and control characters are not allowed";
  return null;
}

export function activePresets(p: Presets | null): Preset[] {
  return (p?.entries ?? []).filter((e) => e.active).sort((a, b) => a.slot - b.slot);
}

/** The slot a new preset goes to, or null when all are in use. */
export function firstFreeSlot(p: Presets): number | null {
  const free = (p.entries ?? []).filter((e) => !e.active && e.slot >= 0 && e.slot < PRESET_SLOTS).map((e) => e.slot);
  return free.length ? Math.min(...free) : null;
}

/** The brightness a new preset starts with. */
export function addValue(v: number | null | undefined): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return 1024;
  const r = Math.round(v);
  return r >= 1 && r <= BRIGHTNESS_MAX ? r : 1024;
}

// ---- Advanced summaries

/** A label without its trailing unit in parentheses. */
export function shortLabel(label: string): string {
  return label.replace(/\s*\([^()]*\)\s*$/, "");
}

export function motorSummary(product: string, caps: Caps, settings: Settings | null): string {
  if (!settings) return "Movement parameters for your " + (product || "panel");
  const parts = offeredMotorFields(caps, settings).map((f) => shortLabel(f.label) + " " + settings[f.key]);
  return "Movement parameters for your " + product + ": " + parts.join(" · ");
}

export function calibrationSummary(notCalibrated: boolean, caps: Caps, settings: Settings | null): string {
  let t = notCalibrated ? "Not calibrated" : "Automatic calibration";
  if (caps.manualCal) {
    t += " and manual end positions";
    if (settings && settings.openedPulse > 0) t += ` (${settings.openedPulse} / ${settings.closedPulse})`;
  }
  return t;
}

export const PULSE = { openMin: 300, openMax: 700, closedMin: 2300, closedMax: 2700 } as const;

export function pulsesValid(open: number | null, closed: number | null): boolean {
  return (
    open !== null && closed !== null &&
    open >= PULSE.openMin && open <= PULSE.openMax && closed >= PULSE.closedMin && closed <= PULSE.closedMax
  );
}

// ---- ASIAIR cable

export type Kind = "open" | "closed" | "light";

/** What a stored action value does, for display. */
export function valueKind(v: number, caps: Caps): Kind {
  if (v === OPEN_ACTION) return "open";
  if (caps.light && v >= 1 && v <= BRIGHTNESS_MAX) return "light";
  return "closed";
}

export function offeredKinds(caps: Caps): { kind: Kind; label: string }[] {
  if (caps.motor && caps.light)
    return [
      { kind: "open", label: "Open" },
      { kind: "closed", label: "Closed · light off" },
      { kind: "light", label: "Closed + light" },
    ];
  if (caps.light)
    return [
      { kind: "closed", label: "Light off" },
      { kind: "light", label: "Light on" },
    ];
  return [
    { kind: "open", label: "Open" },
    { kind: "closed", label: "Closed" },
  ];
}

export function valueLabel(v: number, caps: Caps): string {
  switch (valueKind(v, caps)) {
    case "open":
      return "Open";
    case "light":
      return "Closed + light " + v;
    default:
      return caps.motor ? "Closed, light off" : "Light off";
  }
}

/** The value a choice of kind sets, given the value it replaces. */
export function kindValue(kind: Kind, current: number | null): number {
  if (kind === "open") return OPEN_ACTION;
  if (kind === "closed") return 0;
  return current !== null && current >= 1 && current <= BRIGHTNESS_MAX ? current : 1024;
}

export type Mapping = "normal" | "shutdown" | "custom";
export const MAPPING_VALUES = { normal: [OPEN_ACTION, 0], shutdown: [0, OPEN_ACTION] } as const;

export function mappingOf(off: number | null, step5: number | null): Mapping {
  if (off === OPEN_ACTION && step5 === 0) return "normal";
  if (off === 0 && step5 === OPEN_ACTION) return "shutdown";
  return "custom";
}

export function mappingLine(m: Mapping, off: number | null, step5: number | null, caps: Caps): string {
  if (m === "normal") return "Port off: Open · 5 %: Closed, light off.";
  if (m === "shutdown") return "Port off: Closed, light off · 5 %: Open.";
  const label = (v: number | null) => (v === null ? "empty" : valueLabel(v, caps));
  return (
    "Custom mapping saved earlier — port off: " + label(off) + " · 5 %: " + label(step5) +
    ". It is kept until you choose Normal or Shutdown mode and save."
  );
}

/** The percentage a slider step stands for. */
export const stepPercent = (i: number): number => (i + 1) * 5;

/** The text of a preserved stored value that the grid does not edit. */
export function storedText(v: number): string {
  return v === OPEN_ACTION ? "Open (stored)" : "Value " + v + " (stored)";
}

/** The note for a stored value whose kind the product does not offer; null when it is offered. */
export function storedNote(v: number | null, caps: Caps): string | null {
  if (v === null) return null;
  const kind = valueKind(v, caps);
  if (offeredKinds(caps).some((k) => k.kind === kind)) return null;
  return "Stored: " + (v === OPEN_ACTION ? "Open (4097)" : String(v)) + " — choose an action to replace it.";
}

/** One opening of the preset editor. */
export interface PresetEditor {
  slot: number;
  /** The presets revision the edit is based on. */
  revision: number;
  add: boolean;
  /** The connection it was opened on (kept when only the module tabs change). */
  conn: string;
  gen: number;
  /** Runs after this editor's own successful save, with the slot. */
  then?: (slot: number) => void;
  saving: boolean;
}

/** The cable editor's draft: null marks an empty or unreadable field. */
export interface CableDraft {
  off: number | null;
  steps: (number | null)[];
  /** Steps whose stored exceptional value the user chose to replace. */
  replaced: Set<number>;
  saving: boolean;
}

export function storedSteps(s: Settings): number[] {
  const list = s.asiairPresets ?? [];
  return Array.from({ length: ASIAIR_STEPS }, (_, i) => list[i] ?? 0);
}

export function newDraft(s: Settings): CableDraft {
  return { off: s.asiairOff, steps: storedSteps(s), replaced: new Set(), saving: false };
}

/** The draft differs from the cached settings (an empty field always differs). */
export function draftDirty(d: CableDraft, s: Settings | null): boolean {
  if (!s) return true;
  if (d.off === null || d.off !== s.asiairOff) return true;
  const stored = storedSteps(s);
  return d.steps.some((v, i) => v === null || v !== stored[i]);
}

/** A step the grid shows as a preserved stored value instead of a field. */
export function preservedStep(d: CableDraft, s: Settings | null, i: number): number | null {
  if (!s || d.replaced.has(i)) return null;
  const v = storedSteps(s)[i];
  return v > BRIGHTNESS_MAX ? v : null;
}

/** The first value of the draft that cannot be saved: "off" for port off, else the step index. */
export function draftProblem(d: CableDraft, cached: Settings): { at: "off" | number; message: string } | null {
  const inRange = (v: number | null, max: number) => v !== null && Number.isInteger(v) && v >= 0 && v <= max;
  if (!inRange(d.off, OPEN_ACTION)) return { at: "off", message: "Invalid value for Port off" };
  if (!inRange(d.steps[0], OPEN_ACTION)) return { at: 0, message: "Invalid value for 5 %" };
  const stored = storedSteps(cached);
  for (let i = 1; i < ASIAIR_STEPS; i++) {
    if (d.steps[i] === stored[i]) continue;
    if (!inRange(d.steps[i], BRIGHTNESS_MAX)) return { at: i, message: "Brightness at " + stepPercent(i) + " % must be 0–4096" };
  }
  return null;
}

/**
 * Applies the draft to a copy of the settings for saving. Only changed steps are
 * checked, so a preserved stored value goes back unchanged.
 */
export function applyDraft(d: CableDraft, copy: Settings, cached: Settings): void {
  const problem = draftProblem(d, cached);
  if (problem) throw new InputError(problem.message);
  copy.asiairOff = d.off!;
  copy.asiairPresets = d.steps.map((v) => v!);
}
