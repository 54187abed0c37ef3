// Device → Advanced: the Cover motor, Calibration and Status LEDs dialogs, and
// the rows of the backup and reset dialogs that live elsewhere.
import { failedResult } from "../bridge";
import type { Controller } from "../controller";
import type { Page } from "../pages";
import {
  busyText, caps, connected, connKey, ctxNow, errorText, features, flashing, moduleRoute, productName,
  type ModuleSnapshot,
} from "../state";
import { h, setDisabled, setHidden, setText } from "../ui/dom";
import type { SaveResult } from "./records";
import {
  calibrationSummary, copySettings, failedSaveText, motorSummary, offeredMotorFields, parseWhole, PULSE, pulsesValid, requireWhole,
  SUPPORT_CONTACT, type MotorField,
} from "./rules";
import type { SettingsStore } from "./store";
import { numberField, rowButton, SettingsDialog, spinner, switchRow, type NumberField } from "./widgets";

const CAL_TEXT = "The cover moves to both end positions by itself (about a minute). Make sure nothing blocks it.";
const CAL_ASK =
  "The cover moves to both end positions by itself. It cannot be cancelled once started — keep the cover path clear. The panel must be stationary with its light off.";

export class AdvancedPage implements Page {
  readonly key = "advanced";
  readonly events = { sync: () => this.sync() };
  private root = h("div", { class: "settings-page advanced-page" });
  private motorRow = rowButton("Cover motor");
  private calRow = rowButton("Calibration");
  private ledRow = rowButton("Status LEDs");
  private backupRow = rowButton("Backup configuration");
  private resetRow = rowButton("Reset settings");

  // Cover motor
  readonly motor = new SettingsDialog("motor", "motor-dialog", "Cover motor");
  private motorSave: HTMLButtonElement;
  private motorFields: { field: MotorField; f: NumberField }[] = [];
  /** The connection the dialog was opened on. */
  private motorConn = "";

  // Calibration
  readonly cal = new SettingsDialog("calibration", "cal-dialog", "Calibration");
  private calBadge = h("span", { class: "badge" });
  private calActivity = h("p", { class: "activity", role: "status" });
  /** What a failed calibration reported. */
  private calReport = h("pre", { class: "cal-report", hidden: true, tabindex: "0", "aria-label": "Calibration report" });
  private calClose: HTMLButtonElement;
  private calAuto: HTMLButtonElement;
  private manual = h("details", { class: "disclosure" });
  private openPulse = numberField("Open pulse", PULSE.openMin, PULSE.openMax, "300–700", "op");
  private closedPulse = numberField("Closed pulse", PULSE.closedMin, PULSE.closedMax, "2300–2700", "cp");
  private manualSave = h("button", { type: "button", class: "btn" }, "Save endpoints");
  /** Pulse fields the user typed into since the dialog opened: a refresh leaves them alone. */
  private pulseTyped = new Set<HTMLInputElement>();
  private calibratedHere = false;

  // Status LEDs
  readonly leds = new SettingsDialog("leds", "led-dialog", "Status LEDs");
  private panelSw = switchRow("Panel", "Circuit-board LED");
  private panelNote = h("p", { class: "field-help" });
  private panelFeedback = h("p", { class: "feedback", role: "status" });
  private panelPending: { ctx: string; want: boolean } | null = null;
  private moduleBox = h("div", { class: "switch-box" });
  private moduleSw = switchRow("Wi-Fi module", "Auto-hide status LED");
  private moduleHint = h("p", { class: "field-help" });
  private moduleFeedback = h("p", { class: "feedback", role: "status" });
  private modulePending: { ctx: string; boot: unknown; want: boolean } | null = null;

  constructor(private c: Controller, private store: SettingsStore) {
    const list = h("div", { class: "setrows" });
    for (const r of [this.motorRow, this.calRow, this.ledRow, this.backupRow, this.resetRow]) list.appendChild(r.btn);
    this.root.append(h("p", { class: "sec-note" }, "Motor, calibration, status LEDs, configuration backup and reset."), list);
    setText(this.ledRow.note, "Panel and Wi-Fi module indicators");
    setText(this.backupRow.note, "Download or restore panel and Wi-Fi settings");
    setText(this.resetRow.note, "Restore device defaults");
    this.motorRow.btn.addEventListener("click", () => this.openMotor());
    this.calRow.btn.addEventListener("click", () => this.openCalibration());
    this.ledRow.btn.addEventListener("click", () => this.openLeds());
    this.backupRow.btn.addEventListener("click", () => this.c.pages.services.backup?.openBackup());
    this.resetRow.btn.addEventListener("click", () => this.c.pages.services.backup?.openReset());

    // Cover motor
    const m = this.motor;
    setText(m.title, "Cover motor");
    const mCancel = m.button("Cancel", "", () => m.close(), true);
    this.motorSave = m.button("Save", "primary", () => void this.saveMotor());
    m.actions.append(mCancel, this.motorSave);

    // Calibration
    const k = this.cal;
    setText(k.title, "Calibration");
    // Disabled while a calibration started here runs; one started elsewhere only holds back Escape.
    this.calClose = k.button("Close", "", () => k.modal.forceClose(), true);
    this.calAuto = k.button("Automatic calibration", "primary", () => void this.autoCalibrate());
    k.modal.blocked = () => this.c.state.calibrating || busyText(this.c.state) === "calibration";
    this.manual.append(
      h("summary", null, "Manual calibration"),
      h("div", { class: "field-pair" }, this.openPulse.wrap, this.closedPulse.wrap),
      h("div", { class: "sec-actions" }, this.manualSave),
    );
    for (const f of [this.openPulse.input, this.closedPulse.input]) f.addEventListener("input", () => this.pulseTyped.add(f));
    this.manualSave.addEventListener("click", () => void this.saveEndpoints());
    k.body.append(
      h("div", { class: "dialog-badge" }, this.calBadge),
      h("p", { class: "modal-text" }, CAL_TEXT),
      this.calActivity,
      this.calReport,
      this.manual,
    );
    k.actions.append(this.calClose, this.calAuto);

    // Status LEDs
    const l = this.leds;
    setText(l.title, "Status LEDs");
    const lClose = l.button("Close", "", () => l.close(), true);
    l.actions.append(lClose);
    this.moduleBox.append(this.moduleSw.wrap, this.moduleHint, this.moduleFeedback);
    l.body.append(h("div", { class: "switch-box" }, this.panelSw.wrap, this.panelNote, this.panelFeedback), this.moduleBox);
    this.panelSw.input.addEventListener("change", () => void this.changePanelLed());
    this.moduleSw.input.addEventListener("change", () => void this.changeModuleLed());
  }

  // ---- section

  enter(): void {
    this.store.readIfMissing();
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.c.state;
    const cp = caps(s);
    const on = connected(s);
    const set = s.settings;
    const product = productName(s.device?.product ?? 0) || cp.name;

    setHidden(this.motorRow.btn, !cp.motor || (!!set && offeredMotorFields(cp, set).length === 0));
    setDisabled(this.motorRow.btn, !set || !on);
    setText(this.motorRow.note, motorSummary(product, cp, set));

    setHidden(this.calRow.btn, !cp.motor);
    setDisabled(this.calRow.btn, !set || !on);
    setText(this.calRow.note, calibrationSummary(!!s.status?.general?.notCalibrated, cp, set));

    setDisabled(this.ledRow.btn, !this.panelUsable() && !this.moduleUsable());

    const backup = this.c.pages.services.backup;
    setHidden(this.backupRow.btn, !backup || !features(s).settings);
    setDisabled(this.backupRow.btn, !on || busyText(s) !== "");
    setHidden(this.resetRow.btn, !backup || s.fwOnly !== null);
    setDisabled(this.resetRow.btn, !on && !moduleRoute(s));

    if (moduleRoute(s) && !s.module && !s.moduleLoading) void this.c.pages.services.module.read(true);
  }

  /** Keeps open dialogs in step with the state; runs on every render. */
  sync(): void {
    const s = this.c.state;
    // Dialogs of a panel that is no longer shown close; a calibration started here keeps its dialog.
    if (s.view !== "device") {
      for (const d of [this.motor, this.leds]) if (d.isOpen) d.modal.forceClose();
      if (this.cal.isOpen && !s.calibrating) this.cal.modal.forceClose();
    }
    if (this.motor.isOpen && this.motorConn !== connKey(s)) this.motor.modal.forceClose();
    if (this.cal.isOpen) this.drawCalibration();
    if (this.leds.isOpen) this.drawLeds();
  }

  // ---- Cover motor

  openMotor(): void {
    const s = this.c.state;
    const set = s.settings;
    if (!set) return;
    const fields = offeredMotorFields(caps(s), set);
    this.motorFields = fields.map((field) => {
      const f = numberField(field.label, field.min, field.max, field.help, "mf");
      f.input.value = String(set[field.key]);
      return { field, f };
    });
    this.motor.body.replaceChildren(...this.motorFields.map((x) => x.f.wrap));
    this.motorConn = connKey(s);
    this.motor.show();
    this.store.newEditor(this.motor.err, this.motorSave);
    this.motorFields[0]?.f.input.focus();
  }

  private async saveMotor(): Promise<void> {
    const fields = this.motorFields;
    await this.store.saveGroup({
      line: this.motor.err,
      button: this.motorSave,
      dialog: this.motor,
      change: (copy) => {
        for (const { field, f } of fields) copy[field.key] = requireWhole(f.input.value, field.label);
      },
    });
  }

  // ---- Calibration

  openCalibration(): void {
    const s = this.c.state;
    if (!s.calibrating) {
      setText(this.calActivity, "");
      this.showReport("");
    }
    this.calibratedHere = false;
    this.pulseTyped.clear();
    const set = s.settings;
    this.openPulse.input.value = set && set.openedPulse > 0 ? String(set.openedPulse) : "";
    this.closedPulse.input.value = set && set.closedPulse > 0 ? String(set.closedPulse) : "";
    this.manual.open = false;
    this.cal.show();
    this.store.newEditor(this.cal.err);
    this.drawCalibration();
    this.calAuto.focus();
  }

  private drawCalibration(): void {
    const s = this.c.state;
    const running = s.calibrating || busyText(s) === "calibration";
    const notCal = !!s.status?.general?.notCalibrated && !this.calibratedHere;
    setText(this.calBadge, notCal ? "Not calibrated" : "Calibrated");
    this.calBadge.className = "badge " + (notCal ? "warn" : "lit");
    setDisabled(this.calAuto, running || !connected(s));
    setDisabled(this.calClose, s.calibrating);
    const cp = caps(s);
    setHidden(this.manual, !cp.manualCal);
    setDisabled(this.manualSave, running || !connected(s));
    // Prefill from the settings unless the user typed there.
    const set = s.settings;
    if (set) {
      for (const [f, v] of [[this.openPulse.input, set.openedPulse], [this.closedPulse.input, set.closedPulse]] as const) {
        if (!this.pulseTyped.has(f) && document.activeElement !== f && v > 0 && f.value !== String(v)) f.value = String(v);
      }
    }
  }

  private activity(text: string, busy = false): void {
    if (busy) this.calActivity.replaceChildren(spinner(), text);
    else setText(this.calActivity, text);
  }

  private showReport(text: string): void {
    setText(this.calReport, text);
    setHidden(this.calReport, text === "");
  }

  private async autoCalibrate(): Promise<void> {
    const c = this.c;
    const s = c.state;
    if (s.calibrating) return;
    if (!(await c.confirm("Run calibration?", CAL_ASK, "Calibrate", false))) return;
    if (s.calibrating || !connected(s)) return;
    const ctx = ctxNow(s);
    s.calibrating = true;
    this.drawCalibration();
    this.activity(" Calibrating — the cover moves (up to two minutes)…", true);
    this.showReport("");
    c.render();
    try {
      await c.bridge.call<string>("Calibrate");
      if (ctxNow(s) === ctx) {
        this.calibratedHere = true;
        this.activity("Calibration finished. Try Open and Close on the Control tab.");
      } else this.activity("");
    } catch (e) {
      if (ctxNow(s) === ctx) {
        this.activity(
          "Calibration failed: " + errorText(e) + ". Download support information (Device → Support) and send it to " +
            SUPPORT_CONTACT + ".",
        );
        // The panel's own report of the failed run, when it made one.
        const report = failedResult<unknown>(e);
        this.showReport(typeof report === "string" ? report.trim() : "");
      } else this.activity("");
    } finally {
      s.calibrating = false;
      this.drawCalibration();
      void this.store.readSettings(true);
      c.render();
    }
  }

  private async saveEndpoints(): Promise<void> {
    const c = this.c;
    const s = c.state;
    const open = parseWhole(this.openPulse.input.value);
    const closed = parseWhole(this.closedPulse.input.value);
    if (!pulsesValid(open, closed)) {
      this.activity("Open 300–700, closed 2300–2700.");
      return;
    }
    const ok = await c.confirm(
      "Save endpoints?",
      "Open " + open + ", closed " + closed + ". Wrong values can push the cover against its stops.",
      "Save",
      false,
    );
    if (!ok) return;
    const ctx = ctxNow(s);
    const gen = this.cal.gen;
    setDisabled(this.manualSave, true);
    try {
      await c.bridge.call("CalibrateManual", open, closed);
      if (ctxNow(s) !== ctx) return;
      if (this.cal.gen === gen) {
        this.activity("End positions saved.");
        this.pulseTyped.clear();
      }
      void this.store.readSettings(true);
    } catch (e) {
      if (ctxNow(s) === ctx && this.cal.gen === gen) this.activity(errorText(e));
    } finally {
      setDisabled(this.manualSave, false);
      if (this.cal.isOpen) this.drawCalibration();
      c.render();
    }
  }

  // ---- Status LEDs

  private panelUsable(): boolean {
    const s = this.c.state;
    return connected(s) && busyText(s) === "" && !!s.settings?.has?.circuitLed;
  }

  private snapshot(): ModuleSnapshot | null {
    return this.c.state.module;
  }

  private moduleShown(): boolean {
    const m = this.snapshot();
    return moduleRoute(this.c.state) && !!m && !!m.settings;
  }

  private moduleUsable(): boolean {
    const m = this.snapshot();
    return this.moduleShown() && !this.moduleSaving() && !m?.maintenance && !flashing(this.c.state);
  }

  private panelSaving(): boolean {
    return !!this.panelPending && this.panelPending.ctx === ctxNow(this.c.state);
  }

  private moduleSaving(): boolean {
    return !!this.modulePending && this.modulePending.ctx === ctxNow(this.c.state);
  }

  openLeds(): void {
    const s = this.c.state;
    this.store.newEditor(this.leds.err);
    setText(this.panelFeedback, "");
    setText(this.moduleFeedback, "");
    this.drawLeds();
    this.leds.show();
    if (connected(s) && !s.settings && features(s).settings)
      void this.store.readSettings(true).then(() => {
        if (this.leds.isOpen) this.drawLeds();
      });
  }

  private drawLeds(): void {
    const s = this.c.state;
    const set = s.settings;
    const saving = this.panelSaving();
    this.panelSw.input.checked = saving ? this.panelPending!.want : !!set?.circuitLed;
    setDisabled(this.panelSw.input, saving || !this.panelUsable());
    let note = "";
    if (!connected(s)) note = "The panel is not connected.";
    else if (!set) note = s.settingsError ? "Panel settings could not be read. Refresh to try again." : "Reading panel settings…";
    else if (!set.has?.circuitLed) note = "This panel firmware has no circuit-board LED setting.";
    setText(this.panelNote, note);
    setHidden(this.panelNote, saving || note === "");

    const m = this.snapshot();
    setHidden(this.moduleBox, !this.moduleShown());
    const mSaving = this.moduleSaving();
    const autoHide = mSaving ? this.modulePending!.want : m?.settings?.led_auto_hide !== false;
    this.moduleSw.input.checked = autoHide;
    setDisabled(this.moduleSw.input, mSaving || !m?.settings || !!m?.maintenance || flashing(s));
    setText(
      this.moduleHint,
      autoHide
        ? "Shows status for 60 seconds after startup, a short BOOT press or a fault. Stays visible during reset and firmware updates."
        : "Shows the Wi-Fi module’s status continuously.",
    );
  }

  private async changePanelLed(): Promise<void> {
    const c = this.c;
    const s = c.state;
    const want = this.panelSw.input.checked;
    if (this.panelSaving() || !this.panelUsable() || !s.settings) {
      this.drawLeds();
      return;
    }
    const pending = { ctx: ctxNow(s), want };
    this.panelPending = pending;
    setText(this.panelFeedback, "Saving…");
    this.drawLeds();
    const copy = copySettings(s.settings);
    copy.circuitLed = want;
    try {
      const r = await c.bridge.call<SaveResult>("SaveSettings", copy);
      if (ctxNow(s) === pending.ctx) {
        if (r?.settings) s.settings = r.settings;
        const first = Object.values(r?.errors ?? {})[0];
        let fb = "";
        if (first) fb = first;
        else if (r?.settings && r.settings.circuitLed !== want) fb = "The panel reported a different LED setting.";
        setText(this.panelFeedback, fb);
      }
    } catch (e) {
      if (ctxNow(s) === pending.ctx) {
        // A failed read-back still says what was written.
        const r = failedResult<SaveResult>(e);
        if (r?.settings) s.settings = r.settings;
        setText(this.panelFeedback, failedSaveText(errorText(e), r));
      }
    } finally {
      if (this.panelPending === pending) this.panelPending = null;
      if (this.leds.isOpen) this.drawLeds();
      c.render();
    }
  }

  private async changeModuleLed(): Promise<void> {
    const c = this.c;
    const s = c.state;
    const want = this.moduleSw.input.checked;
    const m = this.snapshot();
    if (this.moduleSaving() || !m || !this.moduleShown()) {
      this.drawLeds();
      return;
    }
    const pending = { ctx: ctxNow(s), boot: m.boot_id, want };
    const same = () => ctxNow(s) === pending.ctx && this.snapshot()?.boot_id === pending.boot;
    this.modulePending = pending;
    setText(this.moduleFeedback, "Saving…");
    this.drawLeds();
    try {
      await c.bridge.call("ModuleSettings", { led_auto_hide: want });
      if (same()) {
        await this.c.pages.services.module.read(true);
        if (ctxNow(s) === pending.ctx) setText(this.moduleFeedback, "");
      }
    } catch (e) {
      if (same()) setText(this.moduleFeedback, errorText(e));
    } finally {
      if (this.modulePending === pending) this.modulePending = null;
      if (this.leds.isOpen) this.drawLeds();
      c.render();
    }
  }
}
