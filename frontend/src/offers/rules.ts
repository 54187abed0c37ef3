// What the update offers, the two update dialogs and the update part of App
// settings say, decided from the page state and the two feeds. Pure: no DOM.
import { connected, flashing, moduleTabsVisible, updateMode, type PageState } from "../state";
import type { DeviceInfo, Source, UpdateCheck } from "../types";

/** One feed: the last answer (or none), its error, and whether a check runs. */
export interface Feed {
  check: UpdateCheck | null;
  error: string;
  pending: boolean;
}

/** The firmware feed also notes the offer context it was asked in. */
export interface FirmwareFeed extends Feed {
  ctx: string;
}

/**
 * What a firmware answer belongs to: the open device's identity, route and
 * versions with the context generation; empty outside a connected device view.
 */
export function offerContext(s: PageState): string {
  const d = s.device;
  if (s.view !== "device" || !d || updateMode(s) || !connected(s)) return "";
  return JSON.stringify([d.id, d.conn, d.address, d.firmware, d.moduleVersion ?? "", d.accessory ?? "", s.ctxGen]);
}

/** The device the firmware feed's answer is for, when that is the one open now. */
export function reviewed(s: PageState, feed: FirmwareFeed): DeviceInfo | null {
  const now = offerContext(s);
  return now !== "" && now === feed.ctx ? s.device : null;
}

/** Dismissed offers, for the life of the page. */
export interface Dismissed {
  app: Set<string>;
  firmware: Set<string>;
}

export const newDismissed = (): Dismissed => ({ app: new Set(), firmware: new Set() });

/** A firmware offer is one panel (serial, else device id) with one panel and one module version. */
export function firmwareKey(d: DeviceInfo, check: UpdateCheck): string {
  return JSON.stringify([d.panelSerial || d.serial || d.id, check.fwVersion ?? "", check.espVersion ?? ""]);
}

export const DISMISS_TITLE = "Dismiss for this session";

/** The application notice, or null. */
export function appNotice(feed: Feed, dismissed: Dismissed): string | null {
  const c = feed.check;
  if (!c?.appNewer || dismissed.app.has(c.appVersion)) return null;
  return "Control Panel " + c.appVersion + " is available.";
}

/** A firmware update or recovery is under way. */
export function installing(s: PageState): boolean {
  return flashing(s) || (!!s.flash && !s.flash.result);
}

/** The firmware notice, or null. */
export function firmwareNotice(s: PageState, feed: FirmwareFeed, dismissed: Dismissed): string | null {
  const d = reviewed(s, feed);
  const c = feed.check;
  if (!d || !c?.fwNewer || installing(s) || dismissed.firmware.has(firmwareKey(d, c))) return null;
  const parts: string[] = [];
  if (c.panelNewer) parts.push("Panel firmware " + c.fwVersion + " is available (installed " + d.firmware + ").");
  if (moduleTabsVisible(s) && c.moduleNewer) {
    parts.push("Wi-Fi firmware " + c.espVersion + " is available (installed " + (d.moduleVersion ?? "") + ").");
  }
  return parts.length ? parts.join(" ") : null;
}

// ---- the Firmware update dialog

export type Badge = { text: string; lit: boolean } | null;

export interface FirmwareView {
  title: string;
  versions: string;
  badge: Badge;
  notes: string;
  /** The action button's label; null hides it. */
  action: string | null;
}

function versionLine(name: string, installed: string, offered: string): string {
  return name + " " + (installed && installed !== offered ? installed + " → " : "") + offered;
}

/** The dialog's body for a feed that has an answer. */
export function firmwareView(s: PageState, feed: FirmwareFeed): FirmwareView | null {
  const c = feed.check;
  if (!c) return null;
  const d = reviewed(s, feed);
  const title = d ? d.name || d.label || "Connected NX7" : "NX7 firmware";
  const espShown = (!d || moduleTabsVisible(s)) && !!c.espVersion;
  let versions: string;
  if (c.fwVersion) {
    const parts = [versionLine("Panel", d?.firmware ?? "", c.fwVersion)];
    if (espShown) parts.push(versionLine("Wi-Fi", d?.moduleVersion ?? "", c.espVersion));
    versions = parts.join(" · ");
  } else {
    versions = "No firmware release available";
  }
  let badge: Badge = null;
  const current = !!d && d.firmware === c.fwVersion && (!espShown || (d.moduleVersion ?? "") === c.espVersion);
  if (current) badge = { text: "Up to date", lit: false };
  else if (c.fwLoaded) badge = { text: "Loaded", lit: false };
  else if (d && c.fwNewer) badge = { text: "Update available", lit: true };
  let action: string | null = null;
  if (c.fwVersion && !(c.fwLoaded && !d)) {
    action = c.fwLoaded ? "Review installation" : d ? "Download and review installation" : "Download and use";
  }
  return { title, versions, badge, notes: c.fwNotes ?? "", action };
}

/** The download progress line; null when the total is unknown. */
export function downloadLine(done: number, total: number): { percent: number; text: string } | null {
  if (!(total > 0)) return null;
  return {
    percent: Math.round((done / total) * 100),
    text: "Downloading… " + Math.round(done / 1024) + " of " + Math.round(total / 1024) + " KiB",
  };
}

// ---- the Control Panel update dialog

export interface AppView {
  headline: string;
  installed: string;
  notes: string;
  /** The installer button is shown. */
  install: boolean;
}

export function appView(feed: Feed, appVersion: string): AppView | null {
  const c = feed.check;
  if (!c) return null;
  const headline = c.appNewer
    ? "Version " + c.appVersion + " is available"
    : c.appVersion
      ? "No update available"
      : "No release on this channel";
  return {
    headline,
    installed: "Installed version " + (c.current || appVersion),
    notes: c.appNewer ? c.appNotes ?? "" : "",
    install: c.appNewer && !!c.appPage,
  };
}

/** The installer button's label: the Windows hand-off closes the program; elsewhere an installer opens. */
export function installLabel(os: string | undefined): string {
  return os === "windows" ? "Download and close app to install" : "Download and open installer";
}

// ---- App settings: Control Panel updates

export const channelName = (channel: string | undefined): string => (channel === "beta" ? "Beta" : "Production");

export interface StatusLine {
  text: string;
  error: boolean;
  /** The "Review update" link is shown. */
  review: boolean;
}

export function statusLine(feed: Feed, channel: string | undefined, saving: boolean): StatusLine {
  const ch = channelName(channel);
  const line = (text: string, error = false, review = false): StatusLine => ({ text, error, review });
  if (saving) return line("Saving update source…");
  if (feed.pending) return line("Checking " + ch + "…");
  if (feed.error) return line("Could not check " + ch + ". " + feed.error, true);
  const c = feed.check;
  if (!c) return line("Ready to check " + ch + ".");
  if (c.appNewer) return line("Version " + c.appVersion + " is available on " + ch + ".", false, true);
  if (c.appVersion) return line("No update available on " + ch + ".");
  return line("No release for this platform on " + ch + ".");
}

/** Apply URL is off while saving and when the trimmed field is the saved repository. */
export function applyDisabled(saved: Source | null, field: string, saving: boolean): boolean {
  return saving || field.trim() === (saved?.repository ?? "");
}

/** Restore default is off while saving, and when the default is saved and shown. */
export function restoreDisabled(saved: Source | null, field: string, def: string, saving: boolean): boolean {
  return saving || (saved?.repository === def && field === def);
}
