// What the Information section and the backup dialogs show, worked out from the
// page state alone. Pure: no DOM, no calls.
import { fieldName, utf8Bytes } from "../settings/rules";
import type { SaveResult } from "../settings/records";
import { busyText, connected, moduleRoute, productName, reconnecting, type PageState } from "../state";
import type { RestorePlan } from "../types";

export type Row = [label: string, value: string];

export const HOST_ERROR = "Use 1–63 letters or numbers, with hyphens only between them.";
export const NAME_ERROR = "Use 1–26 letters or numbers. Spaces, underscores and hyphens are allowed between them.";
export const STALE_TEXT = "The saved setting changed. Reopen the editor to see the current value.";
export const NO_BRIDGE_INFO = "This panel firmware cannot reach the module over USB.";
export const READING_INFO = "Reading the module…";
export const MODULE_RESET_NOTE =
  "Module resets need a reachable Wi-Fi module (over Wi-Fi, or over USB with a module session).";
export const AP_PASSWORD_ERROR = "Enter the direct-access password (8–63 characters).";
export const WIFI_PASSWORD_ERROR = "Enter the Wi-Fi password (8–63 characters).";
export const RESTORING_TEXT = "Restoring and verifying… keep the panel stationary.";

/** The module's state as the page names it; empty when the panel reports no module. */
export function moduleView(s: PageState): string {
  const d = s.device;
  if (!d) return "";
  if (d.conn === "wifi") return "Connected";
  if (d.accessory === "WIFI") return "Connected to the panel";
  return "";
}

/** The panel card's rows; a row without a value is left out. */
export function panelRows(s: PageState): Row[] {
  const d = s.device;
  if (!d) return [];
  let comm = "Connected";
  if (!connected(s)) comm = reconnecting(s.status) ? "Reconnecting…" : "Disconnected";
  else if (s.status?.healthy === false) comm = "Unavailable";
  const missing = [...(d.missing ?? [])].sort();
  const rows: Row[] = [
    ["Product", productName(d.product) || "Unknown (" + d.product + ")"],
    ["Serial", d.panelSerial || "Not reported yet"],
    ["Firmware", d.firmware || "—"],
    ["Communication", comm],
    ["Protocol", d.protocol !== "v2" ? "Legacy (1.0.14.2 or older)" : ""],
    ["Not supported", missing.length ? missing.join(", ") + " (older firmware)" : ""],
  ];
  return rows.filter((r) => r[1] !== "");
}

/** The module card's rows below the identity rows. */
export function moduleRows(s: PageState): Row[] {
  const d = s.device;
  if (!d) return [];
  const m = s.module;
  let rows: Row[];
  if (m) {
    rows = [
      ["Identity", m.identity ?? ""],
      ["Firmware", m.version || "—"],
      ["Network", m.settings?.ssid ?? ""],
    ];
  } else if (d.conn === "wifi") {
    rows = [
      ["Display name", d.name || "—"],
      ["Identity", d.moduleId],
      ["Firmware", d.moduleVersion || "—"],
      ["Local hostname", d.address],
    ];
  } else rows = [["Panel session", "Active"]];
  return rows.filter((r) => r[1] !== "");
}

/** The line under the module card's rows. */
export function moduleNote(s: PageState): string {
  if (!moduleRoute(s)) return NO_BRIDGE_INFO;
  if (!s.module) return s.moduleError ? "The module could not be read: " + s.moduleError : READING_INFO;
  return "";
}

/** The other route of the open panel when its card lists it present and without a note. */
export function otherRoute(s: PageState): "wifi" | "usb" | null {
  const d = s.device;
  if (!d) return null;
  const other = d.conn === "usb" ? "wifi" : "usb";
  const card = (s.cards ?? []).find((c) => c.id === d.cardId);
  const ok = (card?.routes ?? []).some((r) => r.kind === other && r.present && !r.note);
  return ok ? other : null;
}

export function connectionText(s: PageState): string {
  const d = s.device;
  if (!d) return "";
  if (d.conn === "usb" && s.status?.wifiActive) return "Wi-Fi is also connected. USB commands take precedence.";
  if (otherRoute(s)) return "The same panel and settings are available on either route.";
  if (d.conn === "wifi") return "Connect a USB cable to use the panel over USB as well.";
  return "";
}

export const routeName = (route: string): string => (route === "wifi" ? "Wi-Fi" : "USB");

export type IdentityKey = "name" | "hostname";

export const IDENTITY = {
  name: { title: "Edit device name", label: "Device name", max: 26, error: NAME_ERROR },
  hostname: { title: "Edit local hostname", label: "Local hostname", max: 63, error: HOST_ERROR },
} as const;

/** A host name is kept in lower case; a device name as typed. */
export function identityValue(key: IdentityKey, typed: string): string {
  return key === "hostname" ? typed.toLowerCase() : typed;
}

const HOST_RE = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const NAME_RE = /^[A-Za-z0-9](?:[A-Za-z0-9 _-]{0,24}[A-Za-z0-9])?$/;

/** The refusal for a value, or null when it may be saved. */
export function identityError(key: IdentityKey, value: string): string | null {
  const ok = key === "hostname" ? HOST_RE.test(value) : NAME_RE.test(value);
  return ok ? null : IDENTITY[key].error;
}

/** The preview lines under the identity field. */
export function identityPreview(key: IdentityKey, value: string): Row[] {
  const v = (prefix: string, suffix = "") => (value === "" ? "—" : prefix + value + suffix);
  if (key === "hostname") return [["Local address", v("", ".local")]];
  return [
    ["Alpaca name", v("Velmora NX7 ")],
    ["Direct Wi-Fi network", v("vlmnx-")],
  ];
}

export function identitySavedToast(key: IdentityKey, value: string): string {
  return key === "hostname"
    ? "Hostname saved. Local address: " + value + ".local"
    : "Device name saved. Direct Wi-Fi network: vlmnx-" + value;
}

export const combinedPlan = (p: RestorePlan): boolean => p.kind !== "panel";

export function restoreDescription(p: RestorePlan): string {
  return combinedPlan(p)
    ? "Restore settings to panel " + p.serial + " and Wi-Fi module " + (p.module ?? "") + ". " + p.note
    : "Restore panel settings to panel " + p.serial + ". " + p.note;
}

export function restoreChanges(p: RestorePlan): string {
  const all = [...(p.panelChanges ?? []), ...(p.moduleChanges ?? []).map((c) => "module " + c)];
  if (all.length === 0) return "The file matches the current settings; restoring writes them again and verifies them.";
  return "Changes: " + all.join(", ") + ".";
}

/** A password the module accepts: 8 to 63 bytes of UTF-8, counted as the back end counts them. */
export function passwordOk(v: string): boolean {
  const n = utf8Bytes(v);
  return n >= 8 && n <= 63;
}

/** The message after a restore answered. */
export function restoreOutcome(r: SaveResult | null, p: RestorePlan): string {
  const errors = r?.errors ?? {};
  const keys = Object.keys(errors);
  if (keys.length) return "Partly restored; stopped at: " + keys.map((k) => fieldName(k) + " — " + errors[k]).join("; ");
  return "Configuration restored and verified. " + p.note;
}

/** A restore that stopped: its message, then what it had written by then. */
export function restoreStoppedText(error: string, r: SaveResult | undefined): string {
  const saved = r?.saved ?? [];
  if (saved.length === 0) return error;
  const sep = /[.!?]$/.test(error) ? " " : ". ";
  return error + sep + "Written before it stopped: " + saved.map(fieldName).join(", ") + ".";
}

/** The panel can take a command from these dialogs. */
export const panelFree = (s: PageState): boolean => connected(s) && busyText(s) === "";
