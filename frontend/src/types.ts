// Records the back end hands to the page (JSON members as sent). Lists and maps
// that were never filled arrive as null. test/records.test.ts holds every record
// declared here or elsewhere in src/ to the back end's field lists.

export interface GeneralStatus {
  text: string;
  level: string;
  lightTimer?: string;
  message: string;
  notCalibrated: boolean;
  notInitialized: boolean;
  asiairActive: boolean;
}

export interface Status {
  connected: boolean;
  healthy: boolean;
  busy: string;
  operation: string;
  cover: string;
  position: number;
  target: number;
  moving: boolean;
  direction: number;
  endpoint: number;
  light: boolean;
  brightness: number;
  selected: number;
  ownership: number;
  heater: number;
  hasTemp: boolean;
  tempC: number;
  general: GeneralStatus;
  wifiActive: boolean;
  sampleMs: number;
}

export interface Caps {
  product: number;
  name: string;
  known: boolean;
  motor: boolean;
  sts: boolean;
  light: boolean;
  heater: boolean;
  manualCal: boolean;
  asiairLight: boolean;
  asiairMotor: boolean;
  motorFields: string[] | null;
}

export interface DeviceCaps {
  v: number;
  bridge: boolean;
  bulk: number;
  bulkWindow: number;
  bulkBaudMax: number;
  componentStream: boolean;
  uploadBulk: boolean;
  staging: boolean;
  guard: boolean;
  presets: boolean;
  brightnessMin: number;
  brightnessMax: number;
  heaterModes: number[] | null;
  raw: Record<string, string> | null;
}

export interface Features {
  control: boolean;
  settings: boolean;
  asiair: boolean;
  calibration: boolean;
  firmware: boolean;
  console: boolean;
  recovery: boolean;
  namedPresets: boolean;
  staging: boolean;
  moduleBridge: boolean;
  note: string;
  reasons: Record<string, string> | null;
}

export interface DeviceInfo {
  id: string;
  conn: string;
  address: string;
  product: number;
  caps: Caps;
  label: string;
  board: string;
  firmware: string;
  serial: string;
  name: string;
  features: Features;
  panelSerial: string;
  protocol: string;
  bootId: string;
  devCaps: DeviceCaps | null;
  moduleId: string;
  moduleVersion: string;
  moduleBootId: string;
  accessory: string;
  module: string;
  cardId: string;
  missing: string[] | null;
}

export interface Settings {
  has: Record<string, boolean> | null;
  buttonPresets: number[] | null;
  circuitLed: boolean;
  openingOffset: number;
  closingOffset: number;
  settleMs: number;
  customOpen: number;
  customOpenCurrent: number;
  obstacle: number;
  asiairOff: number;
  asiairPresets: number[] | null;
  asiairMin: number;
  asiairMax: number;
  openedPulse: number;
  closedPulse: number;
}

export interface Preset {
  slot: number;
  active: boolean;
  name: string;
  value: number;
}

export interface Presets {
  available: boolean;
  named: boolean;
  revision: number;
  entries: Preset[] | null;
  reason: string;
}

export interface LogLine {
  time: string;
  kind: string;
  text: string;
  poll: boolean;
}

export interface FlashEvent {
  stage: string;
  state: string;
  percent: number;
  message: string;
}

/** Choices sent with a system install. */
export interface FlashOptions {
  withoutBackup: boolean;
  reinstallPanel: boolean;
  reinstallModule: boolean;
}

export interface FlashResult {
  ok: boolean;
  version: string;
  message: string;
  snapshot: string;
  settingsDiffer: boolean;
  settingsCheck: string;
  differences: string[] | null;
  backupConsent: boolean;
  panelResult: string;
  moduleResult: string;
}

export interface PortInfo {
  name: string;
  conn: string;
  nx7: boolean;
  possible: boolean;
  vid: string;
  pid: string;
  product: string;
  serial: string;
}

export interface Route {
  kind: string;
  address: string;
  present: boolean;
  note: string;
}

export interface DeviceCard {
  id: string;
  conn: string;
  label: string;
  product: number;
  address: string;
  identity: string;
  panelSerial: string;
  firmware: string;
  name: string;
  routes: Route[] | null;
  module: string;
  note: string;
  present: boolean;
  saved: boolean;
  open: boolean;
  openRoute: string;
  possible: boolean;
  wifiToo: boolean;
}

/** A Wi-Fi module found on the network. */
export interface NetDevice {
  host: string;
  name: string;
  mac: string;
  version: string;
  product: number;
  firmware: string;
  serial: string;
  bootId: number;
  v2: boolean;
  note: string;
}

export interface NetSearch {
  seq: number;
  state: string;
  running: string;
  found: number;
  unusable: number;
  error: string;
  finished: string;
  manual: boolean;
}

export interface PackageView {
  name: string;
  format: string;
  version: string;
  release: string;
  notes: string;
  sha256: string;
  size: number;
  appSize: number;
  hasUf2: boolean;
  system: boolean;
  espVersion: string;
}

export interface Source {
  repository: string;
  channel: string;
}

export interface Stage {
  id: string;
  label: string;
}

export interface BoardPlan {
  board: string;
  installed: string;
  offered: string;
  action: string;
  reason: string;
  selected: boolean;
  canReinstall: boolean;
}

export interface FirmwareTarget {
  current: string;
  available: string;
  stages: Stage[] | null;
  blocked: string;
  notes: string[] | null;
  system: boolean;
  panel: BoardPlan;
  module: BoardPlan;
  route: string;
}

export interface UpdateCheck {
  current: string;
  appNewer: boolean;
  appVersion: string;
  appPage: string;
  appNotes: string;
  fwVersion: string;
  fwNotes: string;
  fwSize: number;
  fwNewer: boolean;
  espVersion: string;
  panelNewer: boolean;
  moduleNewer: boolean;
  fwLoaded: boolean;
}

export interface DownloadProgress {
  done: number;
  total: number;
}

/** The keys signatures are proven with; lists are null while empty. */
export interface Trust {
  production: string[] | null;
  development: boolean;
  /** Keys only this backend trusts: the mockup's own test key. */
  local: string[] | null;
  /** Where each listed key came from, by key id: the key file the build compiled in. */
  sources: Record<string, string> | null;
}

/** What `Info` answers. */
export interface AppInfo {
  version: string;
  backend: string;
  sim: boolean;
  dataDir: string;
  os: string;
  defaultRepository: string;
  trust: Trust;
  edition: string;
  /** "replace": this copy replaces its own AppImage; "download": the download page; "packaged": the system's packages. */
  appUpdate?: string;
}

/** What a configuration file would change, checked before a restore. */
export interface RestorePlan {
  kind: string;
  serial: string;
  module?: string;
  product: number;
  ssid?: string;
  hostname?: string;
  stationPasswordRequired: boolean;
  panelChanges: string[] | null;
  moduleChanges: string[] | null;
  note: string;
}

/** The answer of a configuration download; not saved when the save dialog was cancelled. */
export interface ExportResult {
  saved: boolean;
  name: string;
  note: string;
}

/** The eight events of the back end with their payloads. */
export interface AppEvents {
  status: Status;
  device: DeviceInfo;
  lost: string;
  log: LogLine;
  flash: FlashEvent;
  notice: string;
  package: PackageView;
  download: DownloadProgress;
}

export type AppEventName = keyof AppEvents;
export const APP_EVENTS: readonly AppEventName[] = [
  "status", "device", "lost", "log", "flash", "notice", "package", "download",
];
