// The Wi-Fi module snapshot cache: reads (what each tab asks for, merged so that
// answers finishing out of order never replace a newer section), the refresh
// tick, and the write helpers every module tab uses.
import type { Controller } from "../controller";
import { ctxNow, errorText, flashing, moduleRoute, moduleTabsVisible, MODULE_TABS, type ModuleSnapshot } from "../state";
import { mergeSnapshot, sectionsFor, type SnapshotMeta } from "./rules";

export interface ModuleClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

export const browserModuleClock: ModuleClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  setInterval: (fn, ms) => setInterval(fn, ms),
};

export const TICK_MS = 500;
export const REREAD_MS = 600;
export const CONTROL_MS = 10000;
export const CONTROL_UNHEALTHY_MS = 2000;
export const FAST_MS = 1000;
export const SLOW_MS = 5000;

export class ModuleStore {
  /** The bookkeeping of the cached snapshot; it belongs to `metaFor` only. */
  private meta: SnapshotMeta | null = null;
  private metaFor: ModuleSnapshot | null = null;
  /** Contexts of the reads now running. */
  private running: string[] = [];
  /** Tabs that need quick refreshes right now (a scan, a connection attempt). */
  private fastRules: (() => boolean)[] = [];
  /** Called with the new boot when the module restarted. */
  private bootWatchers: (() => void)[] = [];

  constructor(readonly c: Controller, readonly clock: ModuleClock = browserModuleClock) {
    // The ASIAIR tab follows its scan and a connection attempt closely.
    this.fastWhen(() => {
      const s = this.c.state;
      const air = s.module?.asiair;
      if (s.view !== "device" || s.tab !== "asiair" || !air) return false;
      return air.scanning === true || air.connection === "Connecting" || air.connection === "Retrying";
    });
  }

  /** Starts the refresh tick. */
  start(): void {
    this.clock.setInterval(() => this.tick(), TICK_MS);
  }

  /** A tab asks for quick refreshes while this holds. */
  fastWhen(rule: () => boolean): void {
    this.fastRules.push(rule);
  }

  onRestart(fn: () => void): void {
    this.bootWatchers.push(fn);
  }

  /** A read for the current context is running. */
  loading(): boolean {
    const ctx = ctxNow(this.c.state);
    return this.running.includes(ctx);
  }

  /** Start time of the read that delivered a cached section (0 when none). */
  readAt(section: string): number {
    return this.metaFor === this.c.state.module ? this.meta?.at[section] ?? 0 : 0;
  }

  /** Number of the read that delivered a cached section (0 when none). */
  readSeq(section: string): number {
    return this.metaFor === this.c.state.module ? this.meta?.seq[section] ?? 0 : 0;
  }

  /** Start time of the read that delivered the cached settings (0 when none). */
  settingsReadAt(): number {
    return this.readAt("settings");
  }

  async read(quiet: boolean): Promise<void> {
    const c = this.c;
    const s = c.state;
    if (!s.device || !moduleRoute(s)) {
      c.render();
      return;
    }
    const started = this.clock.now();
    s.moduleAt = started;
    const ctx = ctxNow(s);
    const seq = ++s.modSeq;
    this.running.push(ctx);
    s.moduleLoading = true;
    try {
      const answer = await c.bridge.call<ModuleSnapshot>("ModuleState", sectionsFor(s.view, s.tab));
      if (ctxNow(s) !== ctx) return;
      const got: ModuleSnapshot = answer && typeof answer === "object" ? answer : {};
      const cached = s.module;
      const meta = this.metaFor === cached ? this.meta : null;
      if (cached && cached.boot_id !== undefined && got.boot_id !== undefined && cached.boot_id !== got.boot_id) {
        for (const fn of this.bootWatchers) fn();
      }
      const merged = mergeSnapshot(cached, meta, got, seq, ctx, started);
      s.module = merged.snap;
      this.meta = merged.meta;
      this.metaFor = merged.snap;
      s.moduleError = "";
    } catch (e) {
      if (ctxNow(s) !== ctx) return;
      s.moduleError = errorText(e);
      if (!quiet) c.showError(e);
    } finally {
      const i = this.running.indexOf(ctx);
      if (i >= 0) this.running.splice(i, 1);
      s.moduleLoading = this.loading();
      if (ctxNow(s) === ctx) c.render();
    }
  }

  /** A quiet read once the write had time to land. */
  private rereadLater(): void {
    const ctx = ctxNow(this.c.state);
    this.clock.setTimeout(() => {
      if (ctxNow(this.c.state) === ctx) void this.read(true);
    }, REREAD_MS);
  }

  /** Saves module settings; in the same context a toast and a re-read follow. Throws on failure. */
  async save(patch: Record<string, unknown>, toast = "Saved to the Wi-Fi module"): Promise<void> {
    await this.c.callInContext("ModuleSettings", patch);
    this.c.toast(toast);
    this.rereadLater();
  }

  /** Runs a module operation; answers its result. Throws on failure. */
  async op<T = unknown>(name: string, args: Record<string, unknown> = {}, toast = ""): Promise<T> {
    const r = await this.c.callInContext<T>("ModuleOp", name, args);
    if (toast) this.c.toast(toast);
    this.rereadLater();
    return r;
  }

  /** Module tabs and Control ask for a fresh snapshot now and then; see `due`. */
  tick(): void {
    if (this.due()) void this.read(true);
  }

  /** Whether the tick reads the module now. */
  due(): boolean {
    const c = this.c;
    const s = c.state;
    if (s.view !== "device") return false;
    const control = s.tab === "control";
    if (!control && !MODULE_TABS.includes(s.tab)) return false;
    if (!moduleRoute(s) || this.loading() || c.outstanding > 0 || c.dialogOpen()) return false;
    // Nothing reaches the module while a board is written: every read would be refused.
    if (s.status?.moving || flashing(s)) return false;
    const since = this.clock.now() - s.moduleAt;
    const wifi = s.device?.conn === "wifi";
    if (control) {
      if (!moduleTabsVisible(s) || !wifi) return false;
      return since >= (s.status?.healthy === false ? CONTROL_UNHEALTHY_MS : CONTROL_MS);
    }
    const fast = this.fastRules.some((r) => r());
    // A failed read is tried again on every route, or a tab over USB would stay on its error.
    if (!fast && !wifi && !s.moduleError) return false;
    return since >= (fast ? FAST_MS : SLOW_MS);
  }
}
