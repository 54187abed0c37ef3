// The page shell's behaviour: context rule, action wrapper, navigation, event
// handlers and start-up. It talks to the screen only through `Ui`, so it runs
// without a DOM in tests.
import type { Bridge } from "./bridge";
import { resolveSection, resolveTab } from "./logic";
import {
  caps, connected, ctxNow, errorText, flashing, moduleRoute, moduleTabsVisible, MODULE_TABS, newState, pushLog,
  reconnecting, updateMode, type PageState, type Section, type Tab,
} from "./state";
import type { AppInfo, DeviceCard, DeviceInfo, PackageView, Status } from "./types";

/** Thrown in place of an answer that arrived after its context ended. */
export class Stale extends Error {
  constructor() {
    super("stale answer");
    this.name = "Stale";
  }
}

/** What the controller needs from the screen. */
export interface Ui {
  render(): void;
  showBanner(text: string): void;
  hideBanner(): void;
  toast(text: string, kind: "ok" | "err"): void;
  confirm(title: string, text: string, confirmLabel: string, danger: boolean): Promise<boolean>;
  /** A modal dialog is open. */
  dialogOpen(): boolean;
  scrollTop(view: "home" | "device"): void;
  focusSectionHeading(sec: Section): void;
}

/**
 * Places where the device pages plug into the shell. Each is optional: until a
 * page is there, the shell simply has nothing to ask it.
 */
export interface Ext {
  checkAppUpdate?(): void;
  checkFirmwareRelease?(): void;
  /** The update offer's context; a change re-checks the firmware release. */
  offerContext?(): string;
  readSettings?(quiet: boolean): void;
  readPresets?(): void;
  readModule?(quiet: boolean): void;
  /** Drops the cable draft and closes its leave question as "keep". */
  dropCableDraft?(): void;
  /** Asks before unsaved cable changes are left; false keeps editing. */
  cableMayLeave?(): Promise<boolean>;
  startCableEditor?(): void;
  closePresetEditor?(): void;
  /** Cancels open password forms of the Wi-Fi tab. */
  cancelPasswordForms?(): void;
  clearPredictor?(): void;
  stopPredictor?(): void;
  openRecovery?(): void;
  loadPlan?(): void;
  /** The card list replaces the shell's own refresh once it exists. */
  refreshCards?(): Promise<void>;
  /** A card is connecting or a card menu is open. */
  cardsBusy?(): boolean;
  /** Closes an open card menu; true when one was open. */
  closeCardMenu?(): boolean;
  onInfo?(info: AppInfo | null): void;
  onLog?(): void;
  onFlash?(): void;
  onDownload?(): void;
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

type Button = { disabled: boolean } | null | undefined;

export class Controller {
  readonly state: PageState = newState();
  readonly ext: Ext = {};
  /** Actions running inside `act`. */
  outstanding = 0;
  private ui: Ui | null = null;
  private actingButtons = new Set<object>();
  private cardsInFlight = false;
  private rendering = false;
  private renderAgain = false;

  constructor(readonly bridge: Bridge, private clock: Clock = globalThis) {
    // Subscribed before anything else runs so no event is missed.
    bridge.on("status", (s) => this.onStatus(s));
    bridge.on("device", (d) => this.onDevice(d));
    bridge.on("lost", (t) => this.onLost(t));
    bridge.on("log", (l) => {
      pushLog(this.state, l);
      this.ext.onLog?.();
    });
    bridge.on("flash", (e) => {
      this.state.flashEvent = e;
      this.ext.onFlash?.();
    });
    bridge.on("download", (d) => {
      this.state.download = d;
      this.ext.onDownload?.();
    });
    bridge.on("notice", (t) => this.toast(String(t), "err"));
    bridge.on("package", (p) => this.onPackage(p));
  }

  attach(ui: Ui): void {
    this.ui = ui;
  }

  // ---- facilities shared by every page

  render(): void {
    if (!this.ui) return;
    // A render may select a tab, which renders again; run that after this one.
    if (this.rendering) {
      this.renderAgain = true;
      return;
    }
    this.rendering = true;
    try {
      do {
        this.renderAgain = false;
        this.ui.render();
      } while (this.renderAgain);
    } finally {
      this.rendering = false;
    }
  }

  toast(text: string, kind: "ok" | "err" = "ok"): void {
    this.ui?.toast(text, kind);
  }

  showError(e: unknown): void {
    const text = errorText(e);
    this.showBanner(text);
    this.uiLog("error: " + text);
  }

  /** Shows the banner without a log entry, for a caller that logged already. */
  showBanner(text: string): void {
    this.ui?.showBanner(text);
  }

  hideBanner(): void {
    this.ui?.hideBanner();
  }

  confirm(title: string, text: string, confirmLabel: string, danger = false): Promise<boolean> {
    return this.ui ? this.ui.confirm(title, text, confirmLabel, danger) : Promise.resolve(false);
  }

  dialogOpen(): boolean {
    return this.ui?.dialogOpen() ?? false;
  }

  uiLog(text: string): void {
    this.bridge.call("UILog", text).catch(() => {});
  }

  /**
   * Notes the context now; the returned function passes an answer through only
   * while the context is unchanged and otherwise rejects with `Stale`, success
   * and failure alike.
   */
  guard(): <T>(answer: Promise<T>) => Promise<T> {
    const ctx = ctxNow(this.state);
    return async <T>(answer: Promise<T>): Promise<T> => {
      let value: T;
      try {
        value = await answer;
      } catch (e) {
        if (ctxNow(this.state) !== ctx) throw new Stale();
        throw e;
      }
      if (ctxNow(this.state) !== ctx) throw new Stale();
      return value;
    };
  }

  /** Calls a method whose answer belongs to the current context. */
  callInContext<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    const g = this.guard();
    return g(this.bridge.call<T>(method, ...args));
  }

  /** Runs one user action; resolves true when it succeeded. */
  async act(op: () => Promise<unknown>, button?: Button): Promise<boolean> {
    this.hideBanner();
    this.outstanding++;
    if (button) {
      button.disabled = true;
      this.actingButtons.add(button);
    }
    try {
      await op();
      return true;
    } catch (e) {
      if (!(e instanceof Stale)) this.showError(e);
      return false;
    } finally {
      this.outstanding--;
      if (button) {
        this.actingButtons.delete(button);
        button.disabled = false;
      }
      this.render();
    }
  }

  /** The button's action is still running (renders keep it disabled). */
  acting(button: object): boolean {
    return this.actingButtons.has(button);
  }

  // ---- views, tabs and sections

  showStart(): void {
    const s = this.state;
    this.ext.dropCableDraft?.();
    s.view = "home";
    s.fwOnly = null;
    s.flash = null;
    s.target = null;
    this.ui?.scrollTop("home");
    void this.refreshCards();
    this.render();
  }

  async showDevice(tab?: Tab, keepSection = false): Promise<void> {
    const s = this.state;
    s.view = "device";
    this.ext.clearPredictor?.();
    if (!keepSection) s.sec = updateMode(s) ? "support" : "info";
    await this.selectTab(tab ?? (updateMode(s) ? "device" : "control"));
  }

  private cableShown(): boolean {
    const s = this.state;
    return s.view === "device" && s.tab === "device" && s.sec === "cable";
  }

  /** The leave question for unsaved cable changes; true when the user may go on. */
  async cableGuard(): Promise<boolean> {
    if (!this.cableShown() || !this.ext.cableMayLeave) return true;
    return this.ext.cableMayLeave();
  }

  async selectTab(asked: Tab, section?: string): Promise<void> {
    const s = this.state;
    const tab = resolveTab(s, asked);
    const target = tab === "device" ? resolveSection(s, section ?? s.sec ?? "info") : null;
    const leavingCable = this.cableShown() && (tab !== "device" || target!.sec !== "cable");
    if (leavingCable && !(await this.cableGuard())) return;
    if (s.tab === "device" && tab !== "device") this.ext.dropCableDraft?.();
    s.tab = tab;
    this.ui?.scrollTop("device");
    if (target) this.applySection(target.sec, target.recovery);
    if (tab !== "wifi") this.forgetPassword();
    if (MODULE_TABS.includes(tab)) this.ext.readModule?.(true);
    else if (tab === "control" && moduleTabsVisible(s) && moduleRoute(s) && !s.module && !s.moduleLoading)
      this.ext.readModule?.(true);
    this.render();
    // Focus only once the section is shown.
    if (target && section !== undefined) this.ui?.focusSectionHeading(target.sec);
  }

  async selectSection(asked: string, focus = false): Promise<void> {
    const target = resolveSection(this.state, asked);
    if (this.cableShown() && target.sec !== "cable" && !(await this.cableGuard())) return;
    this.applySection(target.sec, target.recovery);
    this.render();
    if (focus) this.ui?.focusSectionHeading(target.sec);
  }

  private applySection(sec: Section, recovery: boolean): void {
    const s = this.state;
    if (s.sec === "cable" && sec !== "cable") this.ext.dropCableDraft?.();
    if (recovery) this.ext.openRecovery?.();
    s.sec = sec;
    const on = connected(s);
    if ((sec === "cable" || sec === "advanced") && on && !s.settings) this.ext.readSettings?.(true);
    if (sec === "presets" && on) this.ext.readPresets?.();
    if (sec === "cable") this.ext.startCableEditor?.();
    if (sec === "firmware" || sec === "support") this.ext.loadPlan?.();
  }

  private forgetPassword(): void {
    this.state.apReveal = "";
    this.ext.cancelPasswordForms?.();
  }

  // ---- header actions

  async disconnect(button?: Button): Promise<void> {
    const s = this.state;
    if (flashing(s)) return;
    if (!(await this.cableGuard())) return;
    let closed = false;
    await this.act(async () => {
      await this.bridge.call("Disconnect");
      closed = true;
      s.device = null;
      s.settings = null;
      s.module = null;
      s.ctxGen++;
      this.forgetPassword();
      s.status = await this.bridge.call<Status>("GetStatus");
    }, button);
    // A refused Disconnect leaves the panel open: stay on it with the error.
    if (closed) this.showStart();
  }

  /** Stops the cover at once; never waits for or blocks another action. */
  stopCover(): void {
    this.ext.stopPredictor?.();
    this.render();
    this.callInContext("Stop").catch((e) => {
      if (!(e instanceof Stale)) this.showError(e);
    });
  }

  quit(): void {
    this.bridge.call("Quit").catch((e) => this.showError(e));
  }

  onEscape(): void {
    const s = this.state;
    this.ext.closeCardMenu?.();
    if (caps(s).motor && connected(s) && s.view === "device" && !this.dialogOpen()) this.stopCover();
  }

  // ---- events

  onStatus(st: Status): void {
    const s = this.state;
    const was = reconnecting(s.status);
    const now = reconnecting(st);
    s.status = st;
    if (s.device && was !== now) {
      this.ext.dropCableDraft?.();
      this.ext.closePresetEditor?.();
      s.presetEdit = null;
      s.ctxGen++;
      s.settings = null;
      s.presets = null;
      s.module = null;
      s.settingsError = "";
      s.presetsError = "";
      if (!now && st.connected && s.view === "device") {
        this.ext.checkFirmwareRelease?.();
        this.ext.readSettings?.(true);
        this.ext.readPresets?.();
        if (moduleRoute(s)) this.ext.readModule?.(true);
      }
    }
    if (s.view === "device") this.render();
  }

  onDevice(d: DeviceInfo): void {
    const s = this.state;
    const old = s.device;
    if (!old || !d || d.id !== old.id) return;
    const next: DeviceInfo = { ...d };
    // A description without these still belongs to the same card.
    if (!next.cardId) next.cardId = old.cardId;
    if (!next.module) next.module = old.module;
    if (!next.name) next.name = old.name;
    const offerBefore = this.ext.offerContext?.() ?? "";
    const tabsBefore = moduleTabsVisible(s);
    s.device = next;
    if (moduleTabsVisible(s) !== tabsBefore) {
      s.ctxGen++;
      s.tabsGen++;
      s.module = null;
      s.moduleError = "";
      s.reinstall.module = false;
      s.target = null;
      if (s.view === "device" && s.tab === "device" && s.sec === "firmware") this.ext.loadPlan?.();
    }
    this.render();
    if ((this.ext.offerContext?.() ?? "") !== offerBefore) this.ext.checkFirmwareRelease?.();
  }

  onLost(reason: string): void {
    const s = this.state;
    if (flashing(s)) return;
    this.showError("Connection lost: " + reason);
    s.device = null;
    s.settings = null;
    s.presets = null;
    s.module = null;
    s.ctxGen++;
    this.forgetPassword();
    this.showStart();
  }

  onPackage(p: PackageView): void {
    const s = this.state;
    s.pkg = p;
    this.toast("Firmware package " + p.name + " loaded", "ok");
    if (s.view === "device" && !updateMode(s)) void this.selectTab("device", "firmware");
    else this.render();
  }

  // ---- start screen and start-up

  /** Reads the card list; a failure is quiet (the list is refreshed again shortly). */
  async refreshCards(): Promise<void> {
    const s = this.state;
    if (this.ext.refreshCards) return this.ext.refreshCards();
    if (s.view !== "home" || flashing(s) || this.ext.cardsBusy?.() || this.cardsInFlight) return;
    this.cardsInFlight = true;
    try {
      const list = await this.bridge.call<DeviceCard[] | null>("Devices");
      if (s.view !== "home") return;
      s.cards = list ?? [];
      s.cardsRead = true;
    } catch {
      // Skipped silently: the next round asks again.
      return;
    } finally {
      this.cardsInFlight = false;
    }
    this.render();
  }

  async start(): Promise<void> {
    const s = this.state;
    try {
      s.info = await this.bridge.call<AppInfo>("Info");
    } catch {
      s.info = null;
    }
    this.ext.onInfo?.(s.info);
    this.showStart();
    this.ext.checkAppUpdate?.();
    this.ext.checkFirmwareRelease?.();
    this.clock.setInterval(() => {
      if (s.view === "home" && !this.dialogOpen()) void this.refreshCards();
    }, 2000);
    this.clock.setTimeout(() => void this.refreshCards(), 1500);
  }
}
