// The rules of the Support section: the support file's status texts, the module
// recording card, and the command console's filter, view cap and history. Pure: no DOM.
import { moduleRoute, type PageState } from "../state";
import type { LogLine } from "../types";

// ---- support information

export const SUPPORT_TEXT = "Download diagnostics, connection history and available recordings in one file. Passwords are excluded.";
export const COLLECTING = "Collecting panel and module diagnostics…";

/** What SaveSupport answers. */
export interface SupportAnswer {
  saved?: boolean;
  name?: string;
  unavailable?: string[] | null;
}

/** The status line after a save; "" when nothing was saved. */
export function supportSavedText(a: SupportAnswer | null | undefined): string {
  if (!a || a.saved !== true) return "";
  const name = a.name ?? "";
  const missing = (a.unavailable ?? []).filter((u) => typeof u === "string" && u !== "");
  if (missing.length) return `Support file saved (${name}) with unavailable sources identified: ${missing.join(", ")}.`;
  return `Support file saved (${name}).`;
}

// ---- module recording

export const RECORDING_TEXT =
  "Kept in the module’s memory, separate from this app’s history. Recording continues when this app is closed; restarting the module clears it. Starting a new recording replaces the previous one; Download support information includes it.";

/** The snapshot's debug section, with the members the card reads. */
export interface DebugSection {
  enabled?: unknown;
  available?: unknown;
  event_count?: unknown;
  sample_count?: unknown;
  events_overwritten?: unknown;
}

export function debugOf(s: PageState): DebugSection | null {
  const d = s.module?.debug;
  return d && typeof d === "object" ? (d as DebugSection) : null;
}

/** Reachable: a module route and a module snapshot. */
export function recordingReachable(s: PageState): boolean {
  return moduleRoute(s) && !!s.module;
}

export const recordingOn = (s: PageState): boolean => debugOf(s)?.enabled === true;

export type Tone = "lit" | "warn" | "";
export function recordingBadge(s: PageState): { text: string; tone: Tone; pulse: boolean } {
  if (!recordingReachable(s)) return { text: "Unavailable", tone: "", pulse: false };
  const d = debugOf(s);
  if (d?.enabled === true) return { text: "Recording", tone: "lit", pulse: true };
  if (d?.available === true) return { text: "Stopped · kept", tone: "", pulse: false };
  return { text: "Off", tone: "", pulse: false };
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The card's rows; moduleText is the module state text of the Information section. */
export function recordingRows(s: PageState, moduleText: string): [string, string][] {
  if (!recordingReachable(s)) return [["Module", moduleText]];
  const d = debugOf(s) ?? {};
  const rows: [string, string][] = [
    [
      "Status",
      d.enabled === true
        ? "Recording now"
        : d.available === true
          ? "Stopped — recording kept until the module restarts"
          : "Not recording",
    ],
  ];
  if (isNumber(d.event_count)) rows.push(["Events", String(d.event_count)]);
  if (isNumber(d.sample_count)) rows.push(["Summaries", String(d.sample_count)]);
  if (isNumber(d.events_overwritten) && d.events_overwritten > 0)
    rows.push(["Overwritten", `${d.events_overwritten} oldest events (memory full)`]);
  return rows;
}

// ---- command console

export type ConsoleFilter = "all" | "cmd" | "err";
export const FILTERS: readonly { key: ConsoleFilter; label: string }[] = [
  { key: "all", label: "All" },
  { key: "cmd", label: "Commands" },
  { key: "err", label: "Errors" },
];
/** The view holds at most this many lines. */
export const VIEW_MAX = 1500;
export const COMMAND_MAX = 69;
export const CONSOLE_FILE = "NX7-console.txt";

export interface ConsoleView {
  filter: ConsoleFilter;
  showPolling: boolean;
}

export function lineVisible(l: LogLine, v: ConsoleView): boolean {
  if (l.poll && !v.showPolling) return false;
  if (v.filter === "cmd") return l.kind === "tx" || l.kind === "rx";
  if (v.filter === "err") return l.kind === "error" || l.kind === "warn";
  return true;
}

/** The visible stored lines. */
export function visibleLines(logs: readonly LogLine[], v: ConsoleView): LogLine[] {
  return logs.filter((l) => lineVisible(l, v));
}

/** What a redraw shows: the last VIEW_MAX visible lines. */
export function viewLines(logs: readonly LogLine[], v: ConsoleView): LogLine[] {
  const all = visibleLines(logs, v);
  return all.length > VIEW_MAX ? all.slice(all.length - VIEW_MAX) : all;
}

/** Copy and Save: time, kind in capitals and text, one line each. */
export function consoleText(lines: readonly LogLine[]): string {
  return lines.map((l) => `${l.time} ${l.kind.toUpperCase()} ${l.text}`).join("\n");
}

/** The arrow of a sent or received line. */
export function arrow(kind: string): string {
  return kind === "tx" ? "→ " : kind === "rx" ? "← " : "";
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** A line of the page's own: a command that could not be sent. */
export function localError(text: string, now: Date): LogLine {
  return { time: `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`, kind: "error", text, poll: false };
}

/** Adds a sent command; the position goes after the end. */
export function histAdd(s: Pick<PageState, "hist" | "histPos">, text: string): void {
  s.hist.push(text);
  s.histPos = s.hist.length;
}

/** Up: the earlier entry, or null when there is none. */
export function histUp(s: Pick<PageState, "hist" | "histPos">): string | null {
  if (s.histPos <= 0) return null;
  s.histPos = Math.min(s.histPos, s.hist.length) - 1;
  return s.hist[s.histPos] ?? "";
}

/** Down: the later entry, or an empty field past the newest. */
export function histDown(s: Pick<PageState, "hist" | "histPos">): string {
  if (s.histPos < s.hist.length) s.histPos++;
  return s.hist[s.histPos] ?? "";
}
