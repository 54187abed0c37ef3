// The page shell's behaviour: context rule, action wrapper, navigation, event
// handlers and start-up. It talks to the screen only through `Ui`, so it runs
// without a DOM in tests.
import type { Bridge } from "./bridge";
import { resolveSection, resolveTab } from "./logic";
import { PageRegistry, type Page, type PageKey } from "./pages";
import {
  caps, connected, ctxNow, errorText, flashing, moduleRoute, moduleTabsVisible, newState, pushLog, reconnecting,
  updateMode, type PageState, type Section, type Tab,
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
  /** Turns a control off or on; one that has the focus keeps it. */
  setDisabled?(control: { disabled: boolean }, disabled: boolean): void;
  /** The control is off, however it was turned off. */
  isDisabled?(control: { disabled: boolean }): boolean;
  scrollTop(view: "home" | "device"): void;
  focusSectionHeading(sec: Section): void;
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

type Button = { disabled: boolean } | null | undefined;

export class Controller {
  readonly state: PageState = newState();
  /** The pages and services of the features; until one registers, the shell has nothing to ask it. */
  readonly pages = new PageRegistry({ refresh: () => this.readCards() });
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
      this.pages.emit("log", l);
    });
    bridge.on("flash", (e) => {
      this.state.flashEvent = e;
      this.pages.emit("flash", e);
    });
    bridge.on("download", (d) => {
      this.state.download = d;
      this.pages.emit("download", d);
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
      this.setDisabled(button, true);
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
        this.setDisabled(button, false);
      }
      this.render();
    }
  }

  /** Turns a control off or on; on the screen one that has the focus keeps it. */
  setDisabled(control: { disabled: boolean }, on: boolean): void {
    if (this.ui?.setDisabled) this.ui.setDisabled(control, on);
    else control.disabled = on;
  }

  isDisabled(control: { disabled: boolean }): boolean {
    return this.ui?.isDisabled ? this.ui.isDisabled(control) : control.disabled;
  }

  /** The button's action is still running (renders keep it disabled). */
  acting(button: object): boolean {
    return this.actingButtons.has(button);
  }

  // ---- views, tabs and sections

  showStart(): void {
    const s = this.state;
    this.leave(this.shown(), []);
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
    const before = this.shown();
    s.view = "device";
    this.pages.emit("deviceView");
    if (!keepSection) s.sec = updateMode(s) ? "support" : "info";
    await this.moveTo(tab ?? (updateMode(s) ? "device" : "control"), undefined, before);
  }

  private page(key: PageKey): Page | undefined {
    return this.pages.get(key);
  }

  /** The places on screen: the current tab and, on the Device tab, its section. */
  private shown(): PageKey[] {
    const s = this.state;
    if (s.view !== "device") return [];
    return s.tab === "device" ? [s.sec, "device"] : [s.tab];
  }

  /** The pages shown before and not after that ask before they go. */
  private askers(before: PageKey[], after: PageKey[]): Page[] {
    return before
      .filter((k) => !after.includes(k))
      .map((k) => this.page(k))
      .filter((p): p is Page => !!p?.mayLeave);
  }

  /** True when each of them lets the user go on. */
  private async mayLeave(pages: Page[]): Promise<boolean> {
    for (const p of pages) if (!(await p.mayLeave!())) return false;
    return true;
  }

  private leave(before: PageKey[], after: PageKey[]): void {
    for (const k of before) if (!after.includes(k)) this.page(k)?.leave?.();
  }

  selectTab(asked: Tab, section?: string): Promise<void> {
    return this.moveTo(asked, section, this.shown());
  }

  private async moveTo(asked: Tab, section: string | undefined, before: PageKey[]): Promise<void> {
    const s = this.state;
    const tab = resolveTab(s, asked);
    const target = tab === "device" ? resolveSection(s, section ?? s.sec ?? "info") : null;
    const after: PageKey[] = target ? [target.sec, "device"] : [tab];
    // Without a question the move happens at once: a render that leaves a vanished tab must not wait a turn.
    const ask = this.askers(before, after);
    if (ask.length) {
      if (!(await this.mayLeave(ask))) return;
      before = this.shown();
    }
    this.leave(before, after);
    s.tab = tab;
    this.ui?.scrollTop("device");
    if (target) this.enterSection(target.sec, target.recovery);
    if (tab !== "wifi") this.forgetPassword();
    this.page(tab)?.enter?.({ recovery: false });
    this.render();
    // Focus only once the section is shown.
    if (target && section !== undefined) this.ui?.focusSectionHeading(target.sec);
  }

  async selectSection(asked: string, focus = false): Promise<void> {
    const s = this.state;
    const target = resolveSection(s, asked);
    const after = (): PageKey[] => (s.tab === "device" ? [target.sec, "device"] : this.shown());
    let before = this.shown();
    const ask = this.askers(before, after());
    if (ask.length) {
      if (!(await this.mayLeave(ask))) return;
      before = this.shown();
    }
    this.leave(before, after());
    this.enterSection(target.sec, target.recovery);
    this.render();
    if (focus) this.ui?.focusSectionHeading(target.sec);
  }

  private enterSection(sec: Section, recovery: boolean): void {
    this.state.sec = sec;
    this.page(sec)?.enter?.({ recovery });
  }

  private forgetPassword(): void {
    this.state.apReveal = "";
    this.pages.emit("forgetPassword");
  }

  // ---- header actions

  async disconnect(button?: Button): Promise<void> {
    const s = this.state;
    if (flashing(s)) return;
    if (!(await this.mayLeave(this.askers(this.shown(), [])))) return;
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
    this.pages.emit("stop");
    this.render();
    this.callInContext("Stop").catch((e) => {
      if (!(e instanceof Stale)) this.showError(e);
    });
  }

  quit(): void {
    this.bridge.call("Quit").catch((e) => this.showError(e));
  }

  /** Escape that no popover, menu or dialog took stops a motorised cover. */
  onEscape(): void {
    const s = this.state;
    if (this.pages.emit("escape")) return;
    if (caps(s).motor && connected(s) && s.view === "device" && !this.dialogOpen()) this.stopCover();
  }

  // ---- events

  onStatus(st: Status): void {
    const s = this.state;
    const was = reconnecting(s.status);
    const now = reconnecting(st);
    s.status = st;
    if (s.device && was !== now) {
      this.pages.emit("reconnect");
      s.presetEdit = null;
      s.ctxGen++;
      s.settings = null;
      s.presets = null;
      s.module = null;
      s.settingsError = "";
      s.presetsError = "";
      if (!now && st.connected && s.view === "device") {
        const sv = this.pages.services;
        sv.offers.checkFirmware();
        sv.settings.read(true);
        sv.settings.readPresets();
        if (moduleRoute(s)) sv.module.read(true);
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
    const offers = this.pages.services.offers;
    const offerBefore = offers.context();
    const tabsBefore = moduleTabsVisible(s);
    s.device = next;
    if (moduleTabsVisible(s) !== tabsBefore) {
      s.ctxGen++;
      s.tabsGen++;
      s.module = null;
      s.moduleError = "";
      s.reinstall.module = false;
      s.target = null;
      // Entered anew, the Firmware section loads its plan again.
      if (s.view === "device" && s.tab === "device" && s.sec === "firmware") {
        this.page("firmware")?.enter?.({ recovery: false });
      }
    }
    this.render();
    if (offers.context() !== offerBefore) offers.checkFirmware();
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

  /** Refreshes the card list through the start screen, once there is one. */
  refreshCards(): Promise<void> {
    return this.pages.services.cards.refresh();
  }

  /** Reads the card list; a failure is quiet (the list is refreshed again shortly). */
  private async readCards(): Promise<void> {
    const s = this.state;
    if (s.view !== "home" || flashing(s) || this.cardsInFlight) return;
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
    this.pages.emit("info", s.info);
    this.showStart();
    this.pages.services.offers.checkApp();
    this.pages.services.offers.checkFirmware();
    this.clock.setInterval(() => {
      if (s.view === "home" && !this.dialogOpen()) void this.refreshCards();
    }, 2000);
    this.clock.setTimeout(() => void this.refreshCards(), 1500);
  }
}
