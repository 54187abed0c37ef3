// The page state record and the values every screen derives from it. Pure: no DOM.
import type { BrightEditor, LiveState } from "./control/texts";
import type { CableDraft, PresetEditor } from "./settings/rules";
import type {
  AppInfo, Caps, DeviceCard, DeviceInfo, DownloadProgress, Features, FirmwareTarget, FlashEvent, FlashResult, LogLine,
  NetSearch, PackageView, Presets, Settings, Status,
} from "./types";

export type View = "home" | "device";
export type Tab = "control" | "asiair" | "alpaca" | "wifi" | "device";
export type Section = "info" | "firmware" | "presets" | "cable" | "advanced" | "support";

export const TABS: readonly Tab[] = ["control", "asiair", "alpaca", "wifi", "device"];
export const MODULE_TABS: readonly Tab[] = ["asiair", "alpaca", "wifi"];
export const TAB_LABELS: Record<Tab, string> = {
  control: "Control",
  asiair: "ASIAIR",
  alpaca: "Alpaca",
  wifi: "Wi-Fi",
  device: "Device",
};

/** The Wi-Fi module's state document, with the members the page reads. */
export interface ModuleSnapshot {
  identity?: string;
  boot_id?: string | number;
  version?: string;
  maintenance?: boolean;
  settings?: ModuleSettings | null;
  network?: ModuleNetwork | null;
  asiair?: ModuleAsiair | null;
  panel?: { healthy?: boolean; controllable?: boolean; action?: string; operation?: string } | null;
  diagnostics?: { accessory_link?: AccessoryLink | null } | null;
  debug?: Record<string, unknown> | null;
}

/** The module's ASIAIR connection, its search and what the plan automation is doing. */
export interface ModuleAsiair {
  connection?: string;
  error?: string;
  command_error?: string;
  inactivity_complete?: boolean;
  target?: string;
  activity_age_ms?: number;
  scanning?: boolean;
  scan_phase?: string;
  scan_done?: number;
  scan_total?: number;
  scan_id?: number | string;
  scan_finished?: boolean;
  scan_error?: string;
  deep_scan_allowed?: boolean;
  deep_scan_reason?: string;
  devices?: AsiairDevice[] | null;
  events?: string[] | null;
  filter?: { slot?: number; state?: string } | null;
  [member: string]: unknown;
}

/** One ASIAIR found by the module's search. */
export interface AsiairDevice {
  name?: string;
  ip?: string;
  mac?: string;
  firmware?: string;
  /** "verified", "busy" or anything else (not verified). */
  status?: string;
}

/** The module's network connection and its direct-access network. */
export interface ModuleNetwork {
  ssid?: string;
  connected?: boolean;
  rssi?: number;
  bssid?: string;
  assignment?: string;
  ip?: string;
  station_ip?: string;
  mask?: string;
  gateway?: string;
  dns?: string;
  scanning?: boolean;
  scan_error?: string;
  networks?: ScanRecord[] | null;
  ap_active?: boolean;
  ap_ssid?: string;
  ap_ip?: string;
}

/** One network seen by the module's scan. */
export interface ScanRecord {
  ssid: string;
  rssi?: number;
  bssid?: string;
}

/** The module's own serial link to the panel behind it. */
export interface AccessoryLink {
  connected?: boolean;
  fault?: string;
  successes?: number;
}

/** The module's own settings; the page sends back only members it changed. */
export interface ModuleSettings {
  name?: string;
  hostname?: string;
  ssid?: string;
  manual_ip?: boolean;
  ip?: string;
  mask?: string;
  gateway?: string;
  dns?: string;
  alpaca?: boolean;
  led_auto_hide?: boolean;
  air_enabled?: boolean;
  [member: string]: unknown;
}

/** One firmware installation or recovery, from its start to its result. */
export interface InstallRun {
  kind: "update" | "system" | "recovery" | "module";
  stages: { id: string; label: string }[];
  result: FlashResult | null;
}

/** A change of the ASIAIR plan switch on its way to the module. */
export interface AirToggle {
  ctx: string;
  boot: string;
  want: boolean;
  pending: boolean;
  /** When its save finished (ms); 0 while it runs. */
  doneAt: number;
}

/** One opening of the ASIAIR plan editor. */
export interface AirEditor {
  ctx: string;
  dialog: number;
  boot: string;
  /** The module boot the open device reported at opening ("" when none). */
  deviceBoot: string;
}

/** The port and boot mode chosen for a Wi-Fi module recovery. */
export interface ModuleRecoveryChoice {
  port: string;
  manual: boolean;
}

export interface PageState {
  view: View;
  tab: Tab;
  sec: Section;
  ctxGen: number;
  /** How many of the context changes came only from the module tabs appearing or going. */
  tabsGen: number;
  cards: DeviceCard[] | null;
  /** The card list was answered at least once. */
  cardsRead: boolean;
  search: NetSearch | null;
  device: DeviceInfo | null;
  status: Status | null;
  settings: Settings | null;
  settingsError: string;
  presets: Presets | null;
  presetsError: string;
  module: ModuleSnapshot | null;
  moduleError: string;
  moduleAt: number;
  moduleLoading: boolean;
  modSeq: number;
  pkg: PackageView | null;
  target: FirmwareTarget | null;
  recImage: string;
  flash: InstallRun | null;
  /** The latest install progress, kept for the firmware pages. */
  flashEvent: FlashEvent | null;
  reinstall: { panel: boolean; module: boolean };
  /** The boot drive's address while a board in update mode is shown; otherwise null. */
  fwOnly: string | null;
  info: AppInfo | null;
  logs: LogLine[];
  hist: string[];
  histPos: number;
  bright: BrightEditor | null;
  brightUntil: number;
  cab: CableDraft | null;
  loadingSettings: boolean;
  edGen: number;
  presetEdit: PresetEditor | null;
  calibrating: boolean;
  apReveal: string;
  airToggle: AirToggle | null;
  airEditor: AirEditor | null;
  modRec: ModuleRecoveryChoice | null;
  live: LiveState | null;
  cardsAt: number;
  cardsLoading: boolean;
  download: DownloadProgress | null;
}

export function newState(): PageState {
  return {
    view: "home",
    tab: "control",
    sec: "info",
    ctxGen: 0,
    tabsGen: 0,
    cards: null,
    cardsRead: false,
    search: null,
    device: null,
    status: null,
    settings: null,
    settingsError: "",
    presets: null,
    presetsError: "",
    module: null,
    moduleError: "",
    moduleAt: 0,
    moduleLoading: false,
    modSeq: 0,
    pkg: null,
    target: null,
    recImage: "",
    flash: null,
    flashEvent: null,
    reinstall: { panel: false, module: false },
    fwOnly: null,
    info: null,
    logs: [],
    hist: [],
    histPos: 0,
    bright: null,
    brightUntil: 0,
    cab: null,
    loadingSettings: false,
    edGen: 0,
    presetEdit: null,
    calibrating: false,
    apReveal: "",
    airToggle: null,
    airEditor: null,
    modRec: null,
    live: null,
    cardsAt: 0,
    cardsLoading: false,
    download: null,
  };
}

const EMPTY_CAPS: Caps = {
  product: 0, name: "", known: false, motor: false, sts: false, light: false, heater: false,
  manualCal: false, asiairLight: false, asiairMotor: false, motorFields: null,
};
const EMPTY_FEATURES: Features = {
  control: false, settings: false, asiair: false, calibration: false, firmware: false, console: false,
  recovery: false, namedPresets: false, staging: false, moduleBridge: false, note: "", reasons: null,
};

export const connected = (s: PageState): boolean => !!s.status?.connected && !!s.device;
export const busyText = (s: PageState): string => s.status?.busy ?? "";
export const flashing = (s: PageState): boolean => {
  const b = busyText(s);
  return b === "firmware update" || b === "recovery install";
};
export const reconnecting = (st: Status | null): boolean => st?.busy === "reconnecting";
export const caps = (s: PageState): Caps => s.device?.caps ?? EMPTY_CAPS;
export const features = (s: PageState): Features => s.device?.features ?? EMPTY_FEATURES;
export const usbRoute = (s: PageState): boolean => s.device?.conn === "usb";
export const updateMode = (s: PageState): boolean => s.fwOnly !== null;

/** Share of the full brightness scale: "<1%" below one, else the rounded whole number. */
export function pct(v: number): string {
  const p = (v / 4096) * 100;
  return p < 1 ? "<1%" : `${Math.round(p)}%`;
}

export function moduleTabsVisible(s: PageState): boolean {
  if (updateMode(s) || !connected(s)) return false;
  const d = s.device!;
  return d.conn === "wifi" || d.accessory === "WIFI";
}

export function moduleRoute(s: PageState): boolean {
  const d = s.device;
  if (!d) return false;
  return d.conn === "wifi" || (!!d.features?.moduleBridge && d.accessory === "WIFI");
}

const PRODUCT_NAMES: Record<number, string> = { 1: "NX7", 2: "RQ5", 3: "ONX7", 4: "NX7+", 5: "SNX7" };
export function productName(n: number): string {
  return PRODUCT_NAMES[n] ?? "";
}

/** The open device reports a module boot other than the one noted; an unknown boot on either side is no restart. */
export function moduleRestarted(s: PageState, noted: string): boolean {
  const now = s.device?.moduleBootId ?? "";
  return noted !== "" && now !== "" && now !== noted;
}

export function deviceKey(s: PageState): string {
  const d = s.device;
  return d ? [d.cardId, d.conn, d.address].join("|") : "";
}

/** The context an answer belongs to; it changes whenever an answer would land in the wrong place. */
export function ctxNow(s: PageState): string {
  return deviceKey(s) + "#" + s.ctxGen;
}

/**
 * The open connection: like the context, but kept when only the module tabs
 * appear or go. Settings editors live as long as it does, since the settings
 * and presets they edit stay cached across such a change.
 */
export function connKey(s: PageState): string {
  return deviceKey(s) + "#" + (s.ctxGen - s.tabsGen);
}

/** The message of an error with a leading "Error: " removed. */
export function errorText(e: unknown): string {
  let t: string;
  if (e instanceof Error) t = e.message;
  else if (typeof e === "string") t = e;
  else if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    t = (e as { message: string }).message;
  else t = String(e);
  return t.replace(/^Error: /, "");
}

/** Keeps at most 3000 console lines; beyond that the oldest 1000 go. */
export function pushLog(s: PageState, line: LogLine): void {
  s.logs.push(line);
  if (s.logs.length > 3000) s.logs.splice(0, 1000);
}
