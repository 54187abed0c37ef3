// Decisions of the module tabs that need no DOM: what each tab asks the module
// for, how answers merge, and the checks the Wi-Fi forms run before sending.
import type { ModuleSnapshot, ScanRecord } from "../state";
import type { Tab } from "../state";
import { utf8Bytes } from "../settings/rules";

/** Sections each tab asks for; the module may answer everything whatever is asked. */
export function sectionsFor(view: string, tab: Tab): string[] {
  if (view === "device") {
    switch (tab) {
      case "control":
        return ["settings", "asiair", "diagnostics"];
      case "asiair":
        return ["settings", "asiair", "panel"];
      case "wifi":
      case "alpaca":
        return ["settings", "network"];
    }
  }
  return ["settings", "network", "debug"];
}

/** Bookkeeping of the cached snapshot: which read delivered each member, and where. */
export interface SnapshotMeta {
  ctx: string;
  /** Read number per top-level member. */
  seq: Record<string, number>;
  /** Start time of the read that delivered each member. */
  at: Record<string, number>;
}

/**
 * Merges an answer into the cache. The same module (identity and boot) read in
 * the same context keeps, per member, the newest read's value; anything else
 * replaces the cache.
 */
export function mergeSnapshot(
  cached: ModuleSnapshot | null,
  meta: SnapshotMeta | null,
  answer: ModuleSnapshot,
  seq: number,
  ctx: string,
  startedAt: number,
): { snap: ModuleSnapshot; meta: SnapshotMeta } {
  const same =
    !!cached && !!meta && meta.ctx === ctx && cached.identity === answer.identity && cached.boot_id === answer.boot_id;
  if (!same) {
    const m: SnapshotMeta = { ctx, seq: {}, at: {} };
    for (const k of Object.keys(answer)) {
      m.seq[k] = seq;
      m.at[k] = startedAt;
    }
    return { snap: { ...answer }, meta: m };
  }
  const snap: ModuleSnapshot = { ...cached };
  const m: SnapshotMeta = { ctx, seq: { ...meta.seq }, at: { ...meta.at } };
  for (const [k, v] of Object.entries(answer)) {
    if ((m.seq[k] ?? -1) > seq) continue;
    (snap as Record<string, unknown>)[k] = v;
    m.seq[k] = seq;
    m.at[k] = startedAt;
  }
  return { snap, meta: m };
}

/** Four groups of 1 to 3 digits, each at most 255. */
export function validIPv4(t: string): boolean {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
  return !!m && m.slice(1).every((g) => Number(g) <= 255);
}

/** A text member of the module's answer; any other form reads as absent. */
export const str = (v: unknown): string => (typeof v === "string" ? v : "");
/** A number member of the module's answer; any other form reads as absent. */
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** A signal strength in dBm: a number, or the text of a whole one. */
export function dBm(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? Math.round(v) : null;
  if (typeof v === "string" && /^\s*[+-]?\d{1,4}\s*$/.test(v)) return Number(v.trim());
  return null;
}

/** The members of the module's `network` section the Wi-Fi tab shows, each in its own type. */
export interface NetworkView {
  ssid: string;
  connected: boolean;
  rssi: number | null;
  bssid: string;
  assignment: string;
  ip: string;
  station_ip: string;
  mask: string;
  gateway: string;
  dns: string;
  scanning: boolean;
  scan_error: string;
  networks: ScanRecord[];
  ap_active: boolean;
  ap_ssid: string;
  ap_ip: string;
}

export function networkView(raw: unknown): NetworkView {
  const n = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    ssid: str(n.ssid),
    connected: n.connected === true,
    rssi: dBm(n.rssi),
    bssid: str(n.bssid),
    assignment: str(n.assignment),
    ip: str(n.ip),
    station_ip: str(n.station_ip),
    mask: str(n.mask),
    gateway: str(n.gateway),
    dns: str(n.dns),
    scanning: n.scanning === true,
    scan_error: str(n.scan_error),
    networks: distinctNetworks(n.networks),
    ap_active: n.ap_active === true,
    ap_ssid: str(n.ap_ssid),
    ap_ip: str(n.ap_ip),
  };
}

/** The scan error without a leading "scan failed" of its own. */
export function scanErrorText(err: string): string {
  return err.replace(/^\s*scan failed\s*:?\s*/i, "");
}

/** One record per non-empty name, in scan order; the first record of a name wins. */
export function distinctNetworks(list: unknown): ScanRecord[] {
  const seen = new Set<string>();
  const out: ScanRecord[] = [];
  for (const r of Array.isArray(list) ? (list as unknown[]) : []) {
    if (!r || typeof r !== "object") continue;
    const x = r as Record<string, unknown>;
    const name = str(x.ssid);
    if (!name || seen.has(name)) continue;
    seen.add(name);
    const rec: ScanRecord = { ssid: name };
    const rssi = dBm(x.rssi);
    if (rssi !== null) rec.rssi = rssi;
    if (str(x.bssid)) rec.bssid = str(x.bssid);
    out.push(rec);
  }
  return out;
}

const joinKnown = (parts: string[]): string => parts.filter((p) => p !== "").join(" · ");

/** "Signal: -52 dBm · BSSID: …" for a scan record; unknown parts are left out. */
export function signalText(r: ScanRecord): string {
  return joinKnown([typeof r.rssi === "number" ? "Signal: " + r.rssi + " dBm" : "", r.bssid ? "BSSID: " + r.bssid : ""]);
}

/** The quality line of the current network. */
export function qualityLine(raw: unknown): string {
  const n = networkView(raw);
  if (n.scan_error) return n.scan_error;
  if (n.connected) return joinKnown(["2.4 GHz", n.rssi !== null ? n.rssi + " dBm" : "", n.bssid ? "BSSID: " + n.bssid : ""]);
  return "Direct access is available";
}

export const SSID_MAX_BYTES = 32;
export const PASSWORD_MAX_BYTES = 63;
export const AP_PASSWORD_MIN = 8;

/** The module counts password limits in bytes; so does the page, so nothing is refused late. */
export function stationPasswordError(p: string): string {
  return utf8Bytes(p) > PASSWORD_MAX_BYTES ? "The Wi-Fi password has at most 63 bytes." : "";
}

export function apPasswordError(p: string): string {
  const chars = [...p].length;
  if (chars < AP_PASSWORD_MIN || chars > PASSWORD_MAX_BYTES) return "Use 8–63 characters.";
  if (utf8Bytes(p) > PASSWORD_MAX_BYTES) return "The password has at most 63 bytes.";
  return "";
}

/** What Connect sends, or the message that keeps it from being sent. */
export function networkChange(
  name: string,
  password: string,
  manual: boolean,
  addr: { ip: string; mask: string; gateway: string; dns: string },
): { change: Record<string, unknown> } | { error: string } {
  const ssid = name.trim();
  if (!ssid) return { error: "Enter the network name." };
  if (utf8Bytes(ssid) > SSID_MAX_BYTES) return { error: "The network name has at most 32 bytes." };
  const perr = stationPasswordError(password);
  if (perr) return { error: perr };
  const change: Record<string, unknown> = { ssid, password, manual_ip: manual };
  if (manual) {
    const a = { ip: addr.ip.trim(), mask: addr.mask.trim(), gateway: addr.gateway.trim(), dns: addr.dns.trim() };
    if (![a.ip, a.mask, a.gateway, a.dns].every(validIPv4))
      return { error: "Enter a valid IP address, subnet mask, gateway and DNS server." };
    Object.assign(change, a);
  }
  return { change };
}
