// Decisions of the page shell that do not need a DOM: header texts, the state badge,
// section visibility and redirects, tab rules, status lines.
import {
  busyText, caps, connected, features, moduleTabsVisible, MODULE_TABS, updateMode,
  type PageState, type Section, type Tab,
} from "./state";

export type Tone = "warn" | "lit";
export interface Badge {
  text: string;
  tone: Tone;
  pulse: boolean;
}

export function capitalize(t: string): string {
  return t ? t[0].toUpperCase() + t.slice(1) : t;
}

/** The header's state badge, first match. */
export function stateBadge(s: PageState): Badge {
  if (updateMode(s)) return { text: "Recovery", tone: "warn", pulse: false };
  const busy = busyText(s);
  if (!connected(s)) {
    return busy === "reconnecting"
      ? { text: "Reconnecting…", tone: "warn", pulse: true }
      : { text: "Disconnected", tone: "warn", pulse: false };
  }
  if (busy) return { text: capitalize(busy) + "…", tone: "warn", pulse: true };
  const st = s.status!;
  if (!st.healthy) return { text: "No answer", tone: "warn", pulse: true };
  if (st.moving) return { text: st.direction < 0 ? "Opening" : "Closing", tone: "lit", pulse: true };
  return { text: s.device!.conn === "wifi" ? "WiFi" : "USB", tone: "lit", pulse: false };
}

/** The device line and its sub line in the header. */
export function headerLines(s: PageState): { line: string; sub: string } {
  if (updateMode(s)) return { line: "NX7 · update mode", sub: s.fwOnly ?? "" };
  const d = s.device;
  if (!d) return { line: "", sub: "" };
  const line = d.name ? `${d.label} · ${d.name}` : d.label;
  const parts = [d.address, d.firmware ? "firmware " + d.firmware : ""];
  if (d.conn === "usb" && d.serial) parts.push("…" + d.serial.slice(-8));
  return { line, sub: parts.filter((p) => p).join(" · ") };
}

export interface SectionItem {
  key: Section;
  label: string;
}
export interface SectionGroup {
  label: string;
  items: SectionItem[];
}

export const SECTION_GROUPS: readonly SectionGroup[] = [
  { label: "System", items: [{ key: "info", label: "Information" }, { key: "firmware", label: "Firmware update" }] },
  {
    label: "Settings",
    items: [
      { key: "presets", label: "Brightness presets" },
      { key: "cable", label: "ASIAIR cable" },
      { key: "advanced", label: "Advanced" },
    ],
  },
  { label: "Support", items: [{ key: "support", label: "Support" }] },
];

export const SECTIONS: readonly Section[] = SECTION_GROUPS.flatMap((g) => g.items.map((i) => i.key));

export function sectionLabel(key: Section): string {
  for (const g of SECTION_GROUPS) for (const i of g.items) if (i.key === key) return i.label;
  return key;
}

export function sectionVisible(s: PageState, key: Section): boolean {
  if (updateMode(s)) return key === "firmware" || key === "support";
  switch (key) {
    case "presets":
      return caps(s).light;
    case "cable":
      return !!s.device && features(s).settings;
    case "advanced":
      return !!s.device && (features(s).settings || moduleTabsVisible(s));
    default:
      return true;
  }
}

/** The groups of the section menu with only their visible items; empty groups left out. */
export function visibleGroups(s: PageState): SectionGroup[] {
  return SECTION_GROUPS.map((g) => ({ label: g.label, items: g.items.filter((i) => sectionVisible(s, i.key)) })).filter(
    (g) => g.items.length > 0,
  );
}

const REDIRECTS: Record<string, Section> = { backup: "advanced", diag: "support", recovery: "support" };

/**
 * Where a request for a section lands: earlier keys are redirected, an invisible
 * section falls back. `recovery` tells whether the Recovery disclosure opens.
 */
export function resolveSection(s: PageState, asked: string): { sec: Section; recovery: boolean } {
  const via = asked === "diag" || asked === "recovery";
  let sec = (REDIRECTS[asked] ?? asked) as Section;
  if (!SECTIONS.includes(sec) || !sectionVisible(s, sec)) sec = updateMode(s) ? "support" : "info";
  return { sec, recovery: sec === "support" && (updateMode(s) || via) };
}

/** Which tab a request for a tab opens. */
export function resolveTab(s: PageState, asked: Tab): Tab {
  if (updateMode(s)) return "device";
  if (MODULE_TABS.includes(asked) && !moduleTabsVisible(s)) return "control";
  return asked;
}

/** Tabs shown in the tab bar and whether each can be chosen. */
export function tabStates(s: PageState): { tab: Tab; shown: boolean; enabled: boolean }[] {
  const mod = moduleTabsVisible(s);
  const upd = updateMode(s);
  return (["control", "asiair", "alpaca", "wifi", "device"] as Tab[]).map((tab) => {
    const shown = MODULE_TABS.includes(tab) ? mod : true;
    const enabled = shown && !(tab === "control" && upd);
    return { tab, shown, enabled };
  });
}

/**
 * Keyboard movement in the tab bar: Left/Right wrap, Home/End jump; only enabled
 * tabs count. Returns null for other keys or when nothing can be chosen.
 */
export function tabKeyTarget(s: PageState, current: Tab, key: string): Tab | null {
  const enabled = tabStates(s).filter((t) => t.enabled).map((t) => t.tab);
  if (enabled.length === 0) return null;
  const i = enabled.indexOf(current);
  switch (key) {
    case "ArrowRight":
      return enabled[i < 0 ? 0 : (i + 1) % enabled.length];
    case "ArrowLeft":
      return enabled[i < 0 ? enabled.length - 1 : (i - 1 + enabled.length) % enabled.length];
    case "Home":
      return enabled[0];
    case "End":
      return enabled[enabled.length - 1];
    default:
      return null;
  }
}

/** The general status line; null while not connected. */
export function generalLine(s: PageState): { text: string; warn: boolean } | null {
  if (!connected(s)) return null;
  const st = s.status!;
  const g = st.general;
  const text = !st.healthy ? "Unavailable" : g?.message || g?.text || "Unavailable";
  return { text, warn: g?.level === "warn" };
}

/** "Auto-off in …" while the light's timer runs; null otherwise. */
export function autoOffLine(s: PageState): string | null {
  if (!connected(s) || !s.status!.healthy || !caps(s).light) return null;
  const t = s.status!.general?.lightTimer ?? "";
  return t ? "Auto-off in " + t : null;
}

/** STOP shows in the device view while a motorised panel is connected. */
export function stopShown(s: PageState): boolean {
  return s.view === "device" && connected(s) && caps(s).motor;
}
