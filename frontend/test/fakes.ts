// Test doubles for the bridge and the screen, plus record builders.
import type { Bridge, DialogRequest } from "../src/bridge";
import { Controller, type Ui } from "../src/controller";
import type { Section } from "../src/state";
import type { AppEventName, AppEvents, DeviceInfo, Status } from "../src/types";
import { PageUi } from "../src/ui/page";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

type Responder = (...args: unknown[]) => unknown;

export class FakeBridge implements Bridge {
  readonly mode = "browser" as const;
  calls: { method: string; args: unknown[] }[] = [];
  /** Per-method answers: a value, a function, or a thrown error. Unlisted methods answer null. */
  answers: Record<string, Responder> = {};
  dialogs: ((r: DialogRequest) => void)[] = [];
  uploads: number[] = [];
  downloads: string[] = [];
  downloadFails = "";
  saves: number[] = [];
  cancels: number[] = [];
  private handlers = new Map<string, ((p: unknown) => void)[]>();

  call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    const r = this.answers[method];
    try {
      return Promise.resolve((r ? r(...args) : null) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  called(method: string): { method: string; args: unknown[] }[] {
    return this.calls.filter((c) => c.method === method);
  }
  on<K extends AppEventName>(name: K, fn: (p: AppEvents[K]) => void): () => void {
    const list = this.handlers.get(name) ?? [];
    list.push(fn as (p: unknown) => void);
    this.handlers.set(name, list);
    return () => {};
  }
  emit<K extends AppEventName>(name: K, payload: AppEvents[K]): void {
    for (const fn of this.handlers.get(name) ?? []) fn(payload);
  }
  onDialog(fn: (r: DialogRequest) => void): () => void {
    this.dialogs.push(fn);
    return () => {};
  }
  dialog(r: DialogRequest): void {
    for (const fn of this.dialogs) fn(r);
  }
  upload(id: number): Promise<void> {
    this.uploads.push(id);
    return Promise.resolve();
  }
  acceptSave(id: number): Promise<void> {
    this.saves.push(id);
    return Promise.resolve();
  }
  cancelDialog(id: number): Promise<void> {
    this.cancels.push(id);
    return Promise.resolve();
  }
  download(url: string, name: string): Promise<void> {
    this.downloads.push(url + " " + name);
    return this.downloadFails ? Promise.reject(new Error(this.downloadFails)) : Promise.resolve();
  }
}

export class FakeUi implements Ui {
  renders = 0;
  banner: string | null = null;
  toasts: { text: string; kind: string }[] = [];
  modal = false;
  confirmAnswer = true;
  focused: Section | null = null;
  render(): void {
    this.renders++;
  }
  showBanner(text: string): void {
    this.banner = text;
  }
  hideBanner(): void {
    this.banner = null;
  }
  toast(text: string, kind: "ok" | "err"): void {
    this.toasts.push({ text, kind });
  }
  confirm(): Promise<boolean> {
    return Promise.resolve(this.confirmAnswer);
  }
  dialogOpen(): boolean {
    return this.modal;
  }
  scrollTop(): void {}
  focusSectionHeading(sec: Section): void {
    this.focused = sec;
  }
}

export function status(over: Partial<Status> = {}): Status {
  return {
    connected: true, healthy: true, busy: "", operation: "", cover: "Closed", position: 270, target: 270,
    moving: false, direction: 0, endpoint: -1, light: false, brightness: 0, selected: 1024, ownership: 1,
    heater: -1, hasTemp: false, tempC: 0,
    general: { text: "", level: "ok", message: "", notCalibrated: false, notInitialized: false, asiairActive: false },
    wifiActive: false, sampleMs: 1000,
    ...over,
  };
}

export function device(over: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    id: "panel:ABC", conn: "usb", address: "/dev/ttyACM0", product: 1,
    caps: {
      product: 1, name: "NX7", known: true, motor: true, sts: true, light: true, heater: true, manualCal: false,
      asiairLight: true, asiairMotor: true, motorFields: null,
    },
    label: "NX7", board: "Velmora.NX7", firmware: "2.1.0", serial: "E66138935F3A2B21", name: "",
    features: {
      control: true, settings: true, asiair: true, calibration: true, firmware: true, console: true, recovery: true,
      namedPresets: true, staging: true, moduleBridge: false, note: "", reasons: null,
    },
    panelSerial: "E66138935F3A2B21", protocol: "v2", bootId: "1", devCaps: null, moduleId: "", moduleVersion: "",
    moduleBootId: "", accessory: "", module: "none", cardId: "panel:E66138935F3A2B21", missing: null,
    ...over,
  };
}

/** Lets pending promise callbacks run. */
/** The panel opened over its Wi-Fi module. */
export const wifiDev = (over: Partial<DeviceInfo> = {}) => device({ conn: "wifi", address: "vlm-nx.local", ...over });
/** The panel on USB whose firmware reaches the module through its mailbox. */
export const bridgedUsb = (over: Partial<DeviceInfo> = {}) =>
  device({ accessory: "WIFI", features: { ...device().features, moduleBridge: true }, ...over });

export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// ---- the DOM as a user finds it ----

/** The element or one of its parents is hidden. */
export function hiddenUp(el: Element | null): boolean {
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.hidden) return true;
  return false;
}

/** The visible button with this text. */
export function button(text: string, within: ParentNode = document): HTMLButtonElement {
  const b = [...within.querySelectorAll<HTMLButtonElement>("button")].find((e) => e.textContent?.trim() === text && !hiddenUp(e));
  if (!b) throw new Error("no visible button " + text);
  return b;
}

export function hasButton(text: string, within: ParentNode = document): boolean {
  return [...within.querySelectorAll<HTMLButtonElement>("button")].some((e) => e.textContent?.trim() === text && !hiddenUp(e));
}

export const openDialog = (cls: string) => document.querySelector<HTMLDialogElement>(`dialog.${cls}[open]`);

/** Typing into a field: the value changes and the field hears about it. */
export function type(input: HTMLInputElement, value: string): void {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

// ---- the page and its time ----

/** The page shell on an empty document: the features register on c. Its own timers stay quiet. */
export function pageShell(): { bridge: FakeBridge; c: Controller; ui: PageUi } {
  document.body.replaceChildren();
  const root = document.createElement("div");
  document.body.appendChild(root);
  const bridge = new FakeBridge();
  const c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  const ui = new PageUi(c, root, { setTimeout: () => 0 });
  return { bridge, c, ui };
}

/** A clock the test moves by hand: timers run when it passes them, frames when the test runs them. */
export class FakeClock {
  timers: { at: number; fn: () => void }[] = [];
  frames: (() => void)[] = [];
  constructor(public t = 100_000) {}
  readonly now = () => this.t;
  readonly setTimeout = (fn: () => void, ms: number) => this.timers.push({ at: this.t + ms, fn });
  readonly setInterval = () => 0;
  readonly frame = (fn: () => void) => this.frames.push(fn);
  /** Moves the clock on and runs the timers that came due. */
  advance(ms: number): void {
    this.t += ms;
    const due = this.timers.filter((x) => x.at <= this.t);
    this.timers = this.timers.filter((x) => x.at > this.t);
    for (const x of due) x.fn();
  }
}
