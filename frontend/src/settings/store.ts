// The settings cache and the save machinery shared by every settings editor.
// No DOM: editors reach it through small handles (error line, save button,
// dialog), so the rules about contexts and editor instances are testable alone.
import { failedResult } from "../bridge";
import type { Controller } from "../controller";
import { caps, connected, connKey, ctxNow, errorText, features } from "../state";
import type { Presets, Settings } from "../types";
import type { SaveResult } from "./records";
import { copySettings, failedSaveText, fieldErrorsText, InputError } from "./rules";

/** An editor's error line; its name identifies the editor. */
export interface ErrorLine {
  readonly name: string;
  set(text: string): void;
}

export interface Lockable {
  disabled: boolean;
}

/** The dialog an editor lives in. */
export interface EditorDialog {
  /** Increases every time the dialog is shown. */
  readonly gen: number;
  readonly isOpen: boolean;
  close(): void;
  /** Its enabled fields and buttons, except Cancel and Close. */
  lockables(): Lockable[];
}

/** One opening of an editor; equal only when all four members are. */
export interface EditorToken {
  line: string;
  gen: number;
  /** The dialog's generation; null for a section, -1 for a closed dialog. */
  dialog: number | null;
  /** The connection: editors outlive a change of the module tabs, and so do their saves. */
  ctx: string;
}

export type SaveOutcome = "saved" | "not saved" | "foreign";

export interface SaveGroup {
  line: ErrorLine;
  button: Lockable;
  dialog?: EditorDialog;
  /** The cable editor answers with its own confirmation rule. */
  cable?: boolean;
  /** Applies the editor's change to a copy of the cached settings; may throw InputError. */
  change(copy: Settings, cached: Settings): void;
}

/** What the cable editor tells the settings read. */
export interface CableHooks {
  saving(): boolean;
  dirty(): boolean;
  shown(): boolean;
  restart(): void;
  /** The section is shown without settings: its waiting text may change. */
  refreshWaiting(): void;
}

interface PendingRead {
  ctx: string;
  done: Promise<void>;
}

export const sameToken = (a: EditorToken, b: EditorToken): boolean =>
  a.line === b.line && a.gen === b.gen && a.dialog === b.dialog && a.ctx === b.ctx;

export class SettingsStore {
  private pending: PendingRead | null = null;
  private edGen = new Map<string, number>();
  cable: CableHooks | null = null;

  constructor(private c: Controller) {}

  private get s() {
    return this.c.state;
  }

  /** A settings read for the current context is still outstanding. */
  loading(): boolean {
    return !!this.pending && this.pending.ctx === ctxNow(this.s);
  }

  /** Reads the panel settings; joins a read of the same context that is still outstanding. */
  readSettings(quiet: boolean): Promise<void> {
    const s = this.s;
    if (!connected(s) || !features(s).settings) return Promise.resolve();
    const ctx = ctxNow(s);
    if (this.pending && this.pending.ctx === ctx) return this.pending.done;
    const baseline = s.settings;
    const me: PendingRead = { ctx, done: Promise.resolve() };
    me.done = (async () => {
      let settled = false;
      try {
        const fresh = await this.c.bridge.call<Settings>("ReadSettings");
        // A save's verified read-back is newer than this read; so is anything a save is about to bring.
        if (ctxNow(s) === ctx && !this.cable?.saving() && s.settings === baseline) {
          const dirty = this.cable?.dirty() ?? false;
          s.settings = fresh;
          s.settingsError = "";
          if (this.cable?.shown() && !dirty) this.cable.restart();
          settled = true;
        }
      } catch (e) {
        if (ctxNow(s) === ctx) {
          if (!quiet) this.c.showError(e);
          s.settingsError = errorText(e);
          settled = true;
        }
      } finally {
        if (this.pending === me) {
          this.pending = null;
          s.loadingSettings = false;
        }
      }
      if (settled) {
        if (this.cable?.shown() && !s.settings) this.cable.refreshWaiting();
        this.c.render();
      }
    })();
    this.pending = me;
    s.loadingSettings = true;
    return me.done;
  }

  /** Reads the settings quietly when connected and none are cached, for a section that shows them. */
  readIfMissing(): void {
    if (connected(this.s) && !this.s.settings) void this.readSettings(true);
  }

  /** Reads the brightness presets (products with a light). */
  async readPresets(): Promise<void> {
    const s = this.s;
    if (!connected(s) || !caps(s).light) return;
    s.presetsError = "";
    const ctx = ctxNow(s);
    try {
      const p = await this.c.bridge.call<Presets>("ReadPresets");
      if (ctxNow(s) === ctx) s.presets = p;
    } catch (e) {
      if (ctxNow(s) === ctx) s.presetsError = errorText(e);
    }
    this.c.render();
  }

  /** Starts a new instance of the editor that owns this error line. */
  newEditor(line: ErrorLine, button?: Lockable): void {
    this.edGen.set(line.name, (this.edGen.get(line.name) ?? 0) + 1);
    this.s.edGen++;
    line.set("");
    if (button) this.c.setDisabled(button, false);
  }

  token(line: ErrorLine, dialog?: EditorDialog): EditorToken {
    return {
      line: line.name,
      gen: this.edGen.get(line.name) ?? 0,
      dialog: dialog ? (dialog.isOpen ? dialog.gen : -1) : null,
      ctx: connKey(this.s),
    };
  }

  /** Saves one group of settings: a modified copy of the whole cached record. */
  async saveGroup(g: SaveGroup): Promise<SaveOutcome> {
    const s = this.s;
    const cached = s.settings;
    if (!cached) {
      g.line.set(s.settingsError ? "Settings could not be read: " + s.settingsError : "The panel settings are not read yet");
      return "not saved";
    }
    const copy = copySettings(cached);
    try {
      g.change(copy, cached);
    } catch (e) {
      if (!(e instanceof InputError)) throw e;
      g.line.set(e.message);
      return "not saved";
    }
    const token = this.token(g.line, g.dialog);
    const current = () => sameToken(token, this.token(g.line, g.dialog));
    const locked: Lockable[] = [g.button, ...(g.dialog?.lockables() ?? [])].filter((x) => !this.c.isDisabled(x));
    g.line.set("");
    for (const x of locked) this.c.setDisabled(x, true);

    let answer: SaveResult | null = null;
    let failure: unknown = null;
    try {
      answer = await this.c.bridge.call<SaveResult>("SaveSettings", copy);
    } catch (e) {
      failure = e;
      // A failed read-back still says what was written.
      answer = failedResult<SaveResult>(e) ?? null;
    }
    if (connKey(s) !== token.ctx) return "foreign";
    // Same panel: its read-back is valid whether or not this editor is still open.
    if (answer?.settings) s.settings = answer.settings;
    if (!current()) {
      this.c.render();
      return "foreign";
    }
    for (const x of locked) this.c.setDisabled(x, false);
    let outcome: SaveOutcome;
    if (failure !== null || !answer) {
      g.line.set(failure !== null ? failedSaveText(errorText(failure), answer ?? undefined) : "The panel gave no answer");
      outcome = "not saved";
    } else {
      const fieldErrors = fieldErrorsText(answer);
      if (fieldErrors !== null) {
        g.line.set(fieldErrors);
        outcome = "not saved";
      } else if (g.cable) {
        if (!answer.settings || !(answer.saved ?? []).length) {
          g.line.set("The panel did not confirm the requested cable settings.");
          outcome = "not saved";
        } else outcome = "saved";
      } else {
        g.dialog?.close();
        this.c.toast((answer.saved ?? []).length ? "Saved to the panel" : "Nothing changed", "ok");
        outcome = "saved";
      }
    }
    this.c.render();
    return outcome;
  }
}
