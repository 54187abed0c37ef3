// Decisions of the Firmware update section that need no DOM: which plan is shown,
// rows, badge, board list, notices, button labels, the confirmation, the stage list
// and its progress bar, and the texts of a finished run. The back end decides every
// version question; these rules only put its answers into words.
import { moduleTabsVisible, type InstallRun, type PageState } from "../state";
import type { BoardPlan, FirmwareTarget, FlashEvent, FlashResult, Stage } from "../types";

export type RunKind = InstallRun["kind"];

export const STAGE_LISTS: Record<RunKind, readonly Stage[]> = {
  update: [
    { id: "backup", label: "Back up settings" },
    { id: "transfer", label: "Transfer" },
    { id: "restart", label: "Install & restart" },
    { id: "verify", label: "Verify" },
  ],
  recovery: [
    { id: "boot", label: "Update mode" },
    { id: "write", label: "Write image" },
    { id: "restart", label: "Restart" },
    { id: "verify", label: "Verify" },
  ],
  system: [
    { id: "backup", label: "Back up settings" },
    { id: "panel", label: "Panel firmware" },
    { id: "module", label: "Wi-Fi module firmware" },
    { id: "verify", label: "Check versions" },
  ],
  module: [
    { id: "connect", label: "Connect to the module" },
    { id: "write", label: "Back up settings, write and verify" },
    { id: "restart", label: "Restart" },
    { id: "verify", label: "Check version" },
  ],
};

const ACTION_LABELS: Record<string, string> = {
  install: "Install",
  skip: "Already current",
  keep_newer: "Keep newer",
  unknown: "Needs a decision",
  not_fitted: "Not fitted",
  unavailable: "Unavailable",
  later: "After the panel",
  none: "No module",
};

/** The badge text of a board's action; an action the page does not know is shown as it comes. */
export function actionLabel(action: string): string {
  return ACTION_LABELS[action] ?? action;
}

export const REINSTALL_HINT = " Choose Reinstall to install the same version again.";

export const UNDER_CARD = {
  module:
    "Each board is decided on its own: equal versions are skipped, a newer installed version is kept. You can use a local package without internet access.",
  panel: "You can use a local panel package without internet access.",
} as const;

/** The plan is a package plan and the loaded package carries both boards. */
export function systemPlan(s: PageState): boolean {
  return !!s.target?.system && !!s.pkg?.system;
}

function moduleSelected(t: FirmwareTarget | null): boolean {
  return !!t?.module?.selected;
}

/** The Wi-Fi module has a place on the card. */
export function moduleShown(s: PageState): boolean {
  return moduleTabsVisible(s) || (systemPlan(s) && moduleSelected(s.target));
}

export type Row = [label: string, value: string];

/** The module's installed version as the device or the last module snapshot reports it. */
function moduleVersionOf(s: PageState): string {
  return s.device?.moduleVersion || (typeof s.module?.version === "string" ? s.module.version : "") || "—";
}

export function cardRows(s: PageState): Row[] {
  const p = s.pkg;
  const mod = moduleShown(s);
  if (systemPlan(s) && p) {
    const what = mod ? "panel " + p.version + " · Wi-Fi module " + p.espVersion : "Panel firmware " + p.version;
    return [["Package", p.name + " — " + what]];
  }
  const rows: Row[] = [["Panel", s.target?.current || "—"]];
  if (mod) rows.push(["Wi-Fi module", moduleVersionOf(s)]);
  rows.push(["Package", p ? p.version + " — " + p.name : "None chosen"]);
  return rows;
}

/** The boards the card lists: the panel, and the module when it is shown. */
export function shownBoards(s: PageState): BoardPlan[] {
  const t = s.target;
  if (!t || !systemPlan(s)) return [];
  const out: BoardPlan[] = [];
  if (t.panel) out.push(t.panel);
  if (t.module && moduleShown(s)) out.push(t.module);
  return out;
}

export interface CardBadge {
  text: string;
  lit: boolean;
}

export function cardBadge(s: PageState): CardBadge {
  const p = s.pkg;
  if (!p) return { text: "No package", lit: false };
  const t = s.target;
  let text = "Package loaded";
  if (systemPlan(s) && t) {
    const boards = shownBoards(s);
    if (t.panel?.selected || t.module?.selected) text = "Update ready";
    else if (boards.length && boards.every((b) => b.action === "skip")) text = "Up to date";
    else if (boards.length && boards.every((b) => b.action === "skip" || b.action === "keep_newer"))
      text = "Newer firmware already installed";
  } else if (t && p.version !== t.current) {
    text = "Update ready";
  }
  return { text, lit: true };
}

export interface BoardRow {
  board: "panel" | "module";
  name: string;
  line: string;
  label: string;
  lit: boolean;
  warn: boolean;
  canReinstall: boolean;
}

export function boardRows(s: PageState): BoardRow[] {
  return shownBoards(s).map((b) => {
    const board = b.board === "module" ? "module" : "panel";
    return {
      board,
      name: board === "module" ? "Wi-Fi module" : "Panel",
      line: (b.installed || "unknown") + " → " + (b.offered || "—") + (b.reason ? " · " + b.reason : ""),
      label: actionLabel(b.action),
      lit: !!b.selected,
      warn: b.action === "unknown" || b.action === "unavailable",
      canReinstall: !!b.canReinstall,
    };
  });
}

/** The package's notes and the plan's, joined; empty when there are none. */
export function notesText(s: PageState): string {
  const out: string[] = [];
  if (s.pkg?.notes) out.push(s.pkg.notes);
  for (const n of s.target?.notes ?? []) if (n) out.push(n);
  return out.join(" · ");
}

/** Why the install cannot start, shown only with a package; empty when it can. */
export function blockedText(s: PageState): string {
  const t = s.target;
  if (!t?.blocked || !s.pkg) return "";
  const nothing = !t.panel?.selected && !t.module?.selected;
  if (systemPlan(s) && !moduleShown(s) && nothing && t.blocked.startsWith("Nothing to install")) {
    const reason = t.panel?.reason ?? "";
    if (!t.panel?.canReinstall) return reason;
    // The hint is a sentence of its own after the reason.
    return (reason && !/[.!?]$/.test(reason) ? reason + "." : reason) + REINSTALL_HINT;
  }
  return t.blocked;
}

export function installLabel(s: PageState): string {
  if (systemPlan(s)) {
    const panel = !!s.target?.panel?.selected;
    const mod = moduleSelected(s.target);
    if (panel && mod) return "Update panel and Wi-Fi module";
    if (mod) return "Update Wi-Fi module";
    if (panel) return "Update panel";
    return "Install";
  }
  return "Install " + (s.pkg?.version ?? "");
}

export const CONFIRM_TITLE = "Install firmware?";
export const CONFIRM_LABEL = "Install";

/** The text of the install question. */
export function confirmText(s: PageState): string {
  const t = s.target;
  let what: string;
  if (systemPlan(s) && t) {
    const parts: string[] = [];
    if (t.panel?.selected) parts.push("panel firmware " + t.panel.offered);
    if (t.module?.selected) parts.push("Wi-Fi module firmware " + t.module.offered);
    what = parts.join(" and ");
  } else {
    what = "firmware " + (t?.available ?? "");
  }
  const keep = s.device?.conn === "wifi" ? " and the network" : " and USB";
  return (
    "This installs " + what +
    ". The panel must be stationary with its light off; the updated boards restart (the panel first). Keep power" +
    keep + " connected."
  );
}

/** The stages of a new run; a system run lists the module only where it has a part. */
export function runStages(kind: RunKind, s: PageState): Stage[] {
  const list = STAGE_LISTS[kind];
  if (kind !== "system" || moduleTabsVisible(s) || moduleSelected(s.target)) return [...list];
  return list.filter((st) => st.id !== "module");
}

/**
 * Where the bar stands after a progress event, in percent (0 to 100); null for a
 * stage the run does not list (a skipped module's note): it adds no progress and
 * the bar stays where it is.
 */
export function barPercent(stages: readonly Stage[], e: FlashEvent): number | null {
  const n = stages.length;
  const i = stages.findIndex((st) => st.id === e.stage);
  if (i < 0) return null;
  let p = (i / n) * 100;
  if (typeof e.percent === "number" && e.percent >= 0) p += e.percent / n;
  else if (e.state === "ok") p = ((i + 1) / n) * 100;
  return Math.min(100, p);
}

/** The look of a stage by its last state; one without an event yet is an empty circle. */
export type StageLook = "" | "active" | "wait" | "ok" | "fail";
export function stageLook(state: string | undefined): StageLook {
  return state === "active" || state === "wait" || state === "ok" || state === "fail" ? state : "";
}

export function resultTitle(kind: RunKind, r: FlashResult): string {
  // A module recovery is a recovery too.
  if (r.ok) return kind === "recovery" || kind === "module" ? "Recovery finished" : "Firmware installed";
  return r.backupConsent ? "Update stopped" : "Not finished";
}

/** The line under the result's title: each board's result, else the result's message. */
export function resultSub(run: InstallRun, r: FlashResult, s: PageState): string {
  const parts: string[] = [];
  if (r.panelResult) parts.push("Panel: " + r.panelResult);
  // Every stage of a module recovery is the module's.
  const mod = moduleTabsVisible(s) || run.kind === "module" || run.stages.some((st) => st.id === "module");
  if (mod && r.moduleResult) parts.push("Wi-Fi module: " + r.moduleResult);
  return parts.length ? parts.join(" · ") : r.message;
}

/** "Settings backup: …" and "After the update: …" beside Done. */
export function resultFoot(r: FlashResult): string {
  const parts: string[] = [];
  if (r.snapshot) parts.push("Settings backup: " + r.snapshot);
  if (r.settingsCheck && !r.settingsDiffer) parts.push("After the update: " + r.settingsCheck);
  return parts.join(" · ");
}

export const DIFFER_HEAD = "Settings changed during the update.";
export const CONSENT_HEAD = "No settings backup.";
export const CONSENT_TEXT = " Nothing was written to the panel. Retry, or continue without a backup of its settings.";

export function differencesText(r: FlashResult): string {
  return (r.differences ?? []).join("; ");
}
