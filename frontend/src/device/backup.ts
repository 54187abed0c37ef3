// The Backup configuration dialog (download, restore from a file, the panel's own
// stored backup) and the Restore dialog that asks for the passwords a combined file
// needs. Passwords live only in their fields and in the one call that uses them.
import { failedResult } from "../bridge";
import type { Controller } from "../controller";
import type { SaveResult } from "../settings/records";
import { GuardedModal, SettingsDialog, uid } from "../settings/widgets";
import { ctxNow, errorText, flashing, moduleRoute } from "../state";
import type { ExportResult, RestorePlan } from "../types";
import { h, setDisabled, setHidden, setText } from "../ui/dom";
import {
  AP_PASSWORD_ERROR, combinedPlan, passwordOk, RESTORING_TEXT, restoreChanges, restoreDescription, restoreOutcome, restoreStoppedText,
  WIFI_PASSWORD_ERROR,
} from "./rules";

export const INTRO_MODULE = "Save settings for this panel and Wi-Fi module. You will enter network passwords when restoring.";
export const INTRO_PANEL =
  "Save settings for this panel. Without a reachable Wi-Fi module the file holds the panel settings only; a combined file restores when the module is reachable.";

interface Restore {
  ctx: string;
  plan: RestorePlan;
  busy: boolean;
  gen: number;
}

function passwordField(label: string): { wrap: HTMLElement; input: HTMLInputElement; label: HTMLLabelElement } {
  const id = uid("pw");
  // new-password keeps the platform from filling in a remembered one. No length limit: a
  // pasted password that is too long is refused on submit, never silently cut.
  const input = h("input", { type: "password", id, class: "input", autocomplete: "new-password", spellcheck: "false" });
  const l = h("label", { for: id, class: "field-label" }, label);
  return { wrap: h("div", { class: "field" }, l, input), input, label: l };
}

export class RestoreDialog {
  readonly modal = new GuardedModal("restore-dialog", "Restore configuration");
  private desc = h("p", { class: "modal-text restore-desc" });
  private changes = h("p", { class: "modal-text restore-changes" });
  readonly ap = passwordField("Direct-access password");
  readonly wifi = passwordField("Password for the Wi-Fi network");
  readonly err = h("p", { class: "modal-status err-line", role: "alert" });
  private cancel = h("button", { type: "button", class: "btn" }, "Cancel");
  readonly submitBtn = h("button", { type: "button", class: "btn primary" }, "Restore configuration");
  private form = h("form", { class: "restore-form" });
  private rest: Restore | null = null;
  /** Where the outcome goes: the backup dialog's status line, in the same context. */
  report: (ctx: string, text: string) => void = () => {};

  constructor(private c: Controller) {
    this.form.append(this.ap.wrap, this.wifi.wrap);
    this.modal.el.append(
      h("h2", { class: "modal-title" }, "Restore configuration"),
      this.desc,
      this.changes,
      this.form,
      this.err,
      h("div", { class: "modal-actions" }, this.cancel, this.submitBtn),
    );
    this.modal.blocked = () => !!this.rest?.busy;
    this.cancel.addEventListener("click", () => this.modal.close());
    this.submitBtn.addEventListener("click", () => void this.submit());
    this.form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.submit();
    });
    this.modal.onClose(() => {
      this.clearFields();
      const r = this.rest;
      if (r && !r.busy) {
        this.rest = null;
        this.c.bridge.call("CancelRestore").catch(() => {});
      }
    });
  }

  get isOpen(): boolean {
    return this.modal.isOpen;
  }

  private clearFields(): void {
    this.ap.input.value = "";
    this.wifi.input.value = "";
  }

  /** Restore pressed from the keyboard keeps the focus while it runs. */
  private setEnabled(on: boolean): void {
    for (const el of [this.ap.input, this.wifi.input, this.cancel, this.submitBtn]) setDisabled(el, !on);
  }

  open(plan: RestorePlan): void {
    const combined = combinedPlan(plan);
    setText(this.desc, restoreDescription(plan));
    setText(this.changes, restoreChanges(plan));
    setHidden(this.ap.wrap, !combined);
    setHidden(this.wifi.wrap, !(combined && plan.stationPasswordRequired));
    setText(this.wifi.label, "Password for " + (plan.ssid || "the Wi-Fi network"));
    this.clearFields();
    this.setEnabled(true);
    setText(this.err, "");
    const gen = this.modal.show();
    this.rest = { ctx: ctxNow(this.c.state), plan, busy: false, gen };
    (combined ? this.ap.input : this.submitBtn).focus();
  }

  /** A restore that has not started closes when the context changes. */
  guard(): void {
    const r = this.rest;
    if (r && !r.busy && this.isOpen && ctxNow(this.c.state) !== r.ctx) this.modal.forceClose();
  }

  async submit(): Promise<void> {
    const r = this.rest;
    if (!r || r.busy || !this.isOpen || this.modal.gen !== r.gen) return;
    const c = this.c;
    const s = c.state;
    const combined = combinedPlan(r.plan);
    const needWifi = combined && r.plan.stationPasswordRequired;
    if (combined && !passwordOk(this.ap.input.value)) return this.refuse(AP_PASSWORD_ERROR, this.ap.input);
    if (needWifi && !passwordOk(this.wifi.input.value)) return this.refuse(WIFI_PASSWORD_ERROR, this.wifi.input);
    if (ctxNow(s) !== r.ctx) {
      this.modal.forceClose();
      return;
    }
    r.busy = true;
    const ap = combined ? this.ap.input.value : "";
    const wifi = needWifi ? this.wifi.input.value : "";
    this.clearFields();
    this.setEnabled(false);
    setText(this.err, RESTORING_TEXT);
    c.outstanding++;
    let text: string;
    try {
      const answer = await c.bridge.call<SaveResult | null>("RestoreConfiguration", ap, wifi);
      text = restoreOutcome(answer, r.plan);
    } catch (e) {
      text = restoreStoppedText(errorText(e), failedResult<SaveResult>(e));
    } finally {
      c.outstanding--;
      this.clearFields();
      this.setEnabled(true);
      this.rest = null;
      this.modal.forceClose();
    }
    if (ctxNow(s) === r.ctx) {
      this.report(r.ctx, text);
      s.settings = null;
      s.presets = null;
      const sv = c.pages.services;
      sv.settings.read(true);
      sv.settings.readPresets();
      if (moduleRoute(s)) void sv.module.read(true);
    }
    c.render();
  }

  private refuse(text: string, field: HTMLInputElement): void {
    setText(this.err, text);
    field.focus();
  }
}

export class BackupDialog {
  readonly dlg = new SettingsDialog("backup", "backup-dialog", "Backup configuration");
  private intro = h("p", { class: "modal-text" });
  readonly download = this.dlg.button("Download backup", "primary", () => void this.exportFile(!moduleRoute(this.c.state), this.download));
  readonly fromFile = this.dlg.button("Restore from file…", "", () => void this.restoreFromFile());
  readonly panelOnly = this.dlg.button("Download panel settings only", "", () => void this.exportFile(true, this.panelOnly));
  readonly status = h("p", { class: "backup-status", role: "status" });
  private stored = h("div", { class: "backup-stored" });
  private saveStored: HTMLButtonElement;
  private readStored: HTMLButtonElement;
  readonly storedText = h("pre", { class: "backup-text", hidden: true, tabindex: "0" });
  private ctx = "";

  constructor(private c: Controller, readonly restore: RestoreDialog) {
    const d = this.dlg;
    setText(d.title, "Backup configuration");
    this.saveStored = h("button", { type: "button", class: "btn" }, "Save backup on panel");
    this.readStored = h("button", { type: "button", class: "btn" }, "Read backup from panel");
    this.saveStored.addEventListener("click", () => void this.savePanelBackup());
    this.readStored.addEventListener("click", () => void this.readPanelBackup());
    this.stored.append(
      h("h3", { class: "sub-title" }, "Backup stored on the panel"),
      h("p", { class: "field-help" }, "A separate snapshot saved in the panel's own storage."),
      h("div", { class: "sec-actions" }, this.saveStored, this.readStored),
      this.storedText,
    );
    d.body.append(this.intro, h("div", { class: "sec-actions" }, this.download, this.fromFile, this.panelOnly), this.status, this.stored);
    d.actions.append(d.button("Close", "", () => d.close(), true));
    restore.report = (ctx, text) => {
      if (this.isOpen && ctx === this.ctx) setText(this.status, text);
    };
  }

  get isOpen(): boolean {
    return this.dlg.isOpen;
  }

  open(): void {
    this.ctx = ctxNow(this.c.state);
    setText(this.status, "");
    setHidden(this.panelOnly, true);
    this.storedText.textContent = "";
    setHidden(this.storedText, true);
    this.draw();
    this.dlg.show();
    this.download.focus();
  }

  /** Follows the state while open: the introduction and the stored-backup part. */
  draw(): void {
    const s = this.c.state;
    setText(this.intro, moduleRoute(s) ? INTRO_MODULE : INTRO_PANEL);
    setHidden(this.stored, (s.device?.missing ?? []).includes("SCBF"));
    // Nothing is written to a panel whose firmware is being replaced.
    for (const b of [this.fromFile, this.saveStored]) setDisabled(b, flashing(s) || this.c.acting(b));
  }

  /** Closes when the panel or connection it was opened for is gone; a running restore keeps it. */
  guard(): void {
    if (!this.isOpen) return;
    if (ctxNow(this.c.state) !== this.ctx && !this.restore.isOpen) this.dlg.modal.forceClose();
    else this.draw();
  }

  /** This opening of the dialog, in the context it was opened in. */
  private mark(): () => boolean {
    const ctx = ctxNow(this.c.state);
    const gen = this.dlg.gen;
    return () => ctxNow(this.c.state) === ctx && this.dlg.gen === gen;
  }

  async exportFile(panelOnly: boolean, button: HTMLButtonElement): Promise<void> {
    const c = this.c;
    await c.act(async () => {
      const same = this.mark();
      setText(this.status, "Reading configuration…");
      let r: ExportResult | null;
      try {
        r = await c.bridge.call<ExportResult | null>("ExportConfiguration", panelOnly);
      } catch (e) {
        if (!same()) return;
        setText(this.status, errorText(e));
        // Offered, never taken silently: the user chooses the panel-only file.
        if (!panelOnly && moduleRoute(c.state)) setHidden(this.panelOnly, false);
        return;
      }
      if (!same()) return;
      if (!r?.saved) setText(this.status, "");
      else if (panelOnly) setText(this.status, "Panel settings downloaded (" + r.name + ").");
      else setText(this.status, "Configuration downloaded (" + r.name + "). " + r.note);
      setHidden(this.panelOnly, true);
    }, button);
  }

  async restoreFromFile(): Promise<void> {
    const c = this.c;
    await c.act(async () => {
      const ctx = ctxNow(c.state);
      const same = this.mark();
      setText(this.status, "");
      let plan: RestorePlan | null;
      try {
        plan = await c.bridge.call<RestorePlan | null>("PreflightConfiguration");
      } catch (e) {
        if (same()) setText(this.status, errorText(e));
        return;
      }
      if (!plan) return;
      if (ctxNow(c.state) !== ctx) {
        c.bridge.call("CancelRestore").catch(() => {});
        return;
      }
      this.restore.open(plan);
    }, this.fromFile);
  }

  private async savePanelBackup(): Promise<void> {
    const c = this.c;
    await c.act(async () => {
      await c.callInContext("SaveBackup");
      c.toast("Backup saved on the panel");
    }, this.saveStored);
  }

  private async readPanelBackup(): Promise<void> {
    const c = this.c;
    await c.act(async () => {
      const same = this.mark();
      const text = await c.callInContext<string | null>("ReadPanelBackup");
      if (!same()) return;
      this.storedText.textContent = text ?? "";
      setHidden(this.storedText, false);
    }, this.readStored);
  }
}
