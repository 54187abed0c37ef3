// The identity editor: the module's device name or local host name, with a preview
// of what the name becomes. One opening is one editor; it never writes into a
// module other than the one it was opened for.
import type { Controller } from "../controller";
import { busyText, ctxNow, errorText, moduleRestarted, moduleRoute, type ModuleSnapshot } from "../state";
import { SettingsDialog, uid } from "../settings/widgets";
import { h, setAttr, setDisabled, setText } from "../ui/dom";
import {
  IDENTITY, identityError, identityPreview, identitySavedToast, identityValue, STALE_TEXT, type IdentityKey,
} from "./rules";

/** How long a module write is given to land before the module is read again. */
export const REREAD_MS = 600;

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

// Looked up at call time, so a test's fake timers apply.
export const pageTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
};

interface Editor {
  key: IdentityKey;
  button: HTMLButtonElement;
  ctx: string;
  identity: string | undefined;
  boot: unknown;
  /** The module boot the panel reports, when it reports one. */
  deviceBoot: string;
  stored: string;
  saving: boolean;
  gen: number;
}

const storedValue = (m: ModuleSnapshot | null, key: IdentityKey): string => {
  const v = m?.settings?.[key];
  return typeof v === "string" ? v : "";
};

export class IdentityEditor {
  readonly dlg = new SettingsDialog("identity", "identity-dialog", "Edit device identity");
  readonly input: HTMLInputElement;
  private label: HTMLLabelElement;
  private suffix = h("span", { class: "field-suffix" }, ".local");
  private preview = h("dl", { class: "identity-preview" });
  private cancel: HTMLButtonElement;
  private save: HTMLButtonElement;
  private ed: Editor | null = null;

  constructor(private c: Controller, private timers: Timers) {
    const id = uid("ident");
    this.input = h("input", { type: "text", id, class: "input", autocomplete: "off", spellcheck: "false" });
    this.label = h("label", { for: id, class: "field-label" });
    const d = this.dlg;
    d.body.append(h("div", { class: "field" }, this.label, h("div", { class: "field-line" }, this.input, this.suffix)), this.preview);
    this.cancel = d.button("Cancel", "", () => d.close());
    this.save = d.button("Save", "primary", () => void this.submit());
    d.actions.append(this.cancel, this.save);
    d.modal.blocked = () => !!this.ed?.saving;
    d.modal.onClose(() => {
      this.ed = null;
    });
    this.input.addEventListener("input", () => {
      d.err.set("");
      setAttr(this.input, "aria-invalid", null);
      this.drawPreview();
    });
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void this.submit();
      }
    });
  }

  get isOpen(): boolean {
    return this.dlg.isOpen;
  }

  /** The module can be renamed from here now. */
  usable(): boolean {
    const s = this.c.state;
    return moduleRoute(s) && !!s.module?.settings && !s.module.maintenance && busyText(s) === "";
  }

  open(key: IdentityKey, button: HTMLButtonElement): void {
    const s = this.c.state;
    const m = s.module;
    if (!m?.settings || !moduleRoute(s) || m.maintenance) return;
    const spec = IDENTITY[key];
    setText(this.dlg.title, spec.title);
    setText(this.label, spec.label);
    this.input.maxLength = spec.max;
    this.suffix.hidden = key !== "hostname";
    const stored = storedValue(m, key);
    this.input.value = stored;
    this.input.readOnly = false;
    setAttr(this.input, "aria-invalid", null);
    this.dlg.err.set("");
    setDisabled(this.cancel, false);
    setDisabled(this.save, false);
    const gen = this.dlg.show();
    this.dlg.modal.focusOnClose(button);
    this.ed = { key, button, ctx: ctxNow(s), identity: m.identity, boot: m.boot_id, deviceBoot: s.device?.moduleBootId ?? "",
      stored, saving: false, gen };
    this.drawPreview();
    this.input.focus();
    this.input.select();
  }

  private value(): string {
    return this.ed ? identityValue(this.ed.key, this.input.value) : "";
  }

  private drawPreview(): void {
    if (!this.ed) return;
    this.preview.replaceChildren(
      ...identityPreview(this.ed.key, this.value()).flatMap(([k, v]) => [h("dt", null, k), h("dd", null, v)]),
    );
  }

  /** The module, its boot or the context is not the one the editor was opened for. */
  private moved(ed: Editor): boolean {
    const s = this.c.state;
    const m = s.module;
    return ctxNow(s) !== ed.ctx || !m || m.identity !== ed.identity || m.boot_id !== ed.boot || moduleRestarted(s, ed.deviceBoot);
  }

  /** Closes an editor whose module or connection went away; a save in flight finishes first. */
  guard(): void {
    const ed = this.ed;
    if (!ed || ed.saving || !this.isOpen) return;
    if (this.moved(ed) || this.c.state.module?.maintenance) this.dlg.modal.forceClose();
  }

  private current(ed: Editor): boolean {
    return this.ed === ed && this.isOpen && this.dlg.gen === ed.gen;
  }

  async submit(): Promise<void> {
    const ed = this.ed;
    if (!ed || !this.current(ed) || ed.saving) return;
    const c = this.c;
    const s = c.state;
    const value = this.value();
    const refused = identityError(ed.key, value);
    if (refused) {
      this.dlg.err.set(refused);
      setAttr(this.input, "aria-invalid", "true");
      this.input.focus();
      return;
    }
    if (this.moved(ed) || storedValue(s.module, ed.key) !== ed.stored) {
      this.dlg.err.set(STALE_TEXT);
      return;
    }
    if (value === ed.stored) {
      this.dlg.close();
      return;
    }
    ed.saving = true;
    this.input.readOnly = true;
    setDisabled(this.cancel, true);
    setDisabled(this.save, true);
    try {
      await c.bridge.call("ModuleSettings", { [ed.key]: value });
      if (this.current(ed)) {
        ed.saving = false;
        this.dlg.close();
        c.toast(identitySavedToast(ed.key, value));
      }
      if (ctxNow(s) === ed.ctx) {
        this.timers.setTimeout(() => {
          if (ctxNow(s) === ed.ctx) void c.pages.services.module.read(true);
        }, REREAD_MS);
      }
    } catch (e) {
      if (this.current(ed)) this.dlg.err.set(errorText(e));
    } finally {
      ed.saving = false;
      this.input.readOnly = false;
      setDisabled(this.cancel, false);
      setDisabled(this.save, false);
      c.render();
    }
  }
}
