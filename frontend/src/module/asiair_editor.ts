// The plan automation configuration dialog: cover behaviour, flat brightness
// (one per filter-wheel slot, the slots beyond the wheel kept as they are) and
// closing after inactivity, saved as one complete configuration.
import type { Controller } from "../controller";
import { ctxNow, errorText, moduleRestarted, type AirEditor, type ModuleSettings } from "../state";
import { h, isDisabled, setDisabled, setHidden, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import {
  BRIGHTNESS_MAX, closesBias, closesDark, configPatch, fieldValid, flatBrightness, IDLE_MAX, IDLE_MIN, idleMinutes,
  SLOTS, slotValue, WHEEL_SIZES, wheelSize,
} from "./asiair_rules";
import type { ModuleStore } from "./store";

export const CONFIG_TITLE = "Plan automation configuration";
export const CONFIG_SAVED = "Configuration saved";
export const SLOT_HELP = "Brightness: 0–4096. Use 0 to turn the light off.";

/** Escape and Cancel wait while a save runs; forced closes do not. */
class GuardedModal extends Modal {
  holding = false;
  override close(): void {
    if (this.holding) return;
    super.close();
  }
  forceClose(): void {
    this.holding = false;
    super.close();
  }
}

let nextId = 0;

function numberInput(lo: number, hi: number): HTMLInputElement {
  return h("input", { type: "number", class: "input", min: lo, max: hi, step: 1, required: true, inputmode: "numeric", id: "air-" + ++nextId });
}
function switchInput(): HTMLInputElement {
  return h("input", { type: "checkbox", class: "switch", role: "switch", id: "air-" + ++nextId });
}
function labelled(label: string, input: HTMLElement, cls = "field"): HTMLElement {
  return h("div", { class: cls }, h("label", { for: input.id, class: "field-label" }, label), input);
}

export class AirEditorDialog {
  readonly modal = new GuardedModal("form-dialog air-config", CONFIG_TITLE);
  readonly body = h("div", { class: "modal-body air-config-body" });
  readonly closeBias = switchInput();
  readonly closeDark = switchInput();
  readonly brightness = numberInput(0, BRIGHTNESS_MAX);
  readonly perFilter = switchInput();
  readonly wheel = h("select", { class: "input", id: "air-" + ++nextId });
  private perFilterBox: HTMLElement;
  readonly slots: HTMLInputElement[] = [];
  private slotRows: HTMLElement[] = [];
  readonly idle = switchInput();
  readonly idleMinutes = numberInput(IDLE_MIN, IDLE_MAX);
  private idleBox: HTMLElement;
  readonly err = h("p", { class: "modal-status err-line", role: "alert" });
  readonly cancelBtn = h("button", { type: "button", class: "btn" }, "Cancel");
  readonly saveBtn = h("button", { type: "button", class: "btn primary" }, "Save configuration");
  private saving = false;

  constructor(private c: Controller, private store: ModuleStore) {
    for (const n of WHEEL_SIZES) this.wheel.append(h("option", { value: String(n) }, n + " slot"));
    const rows = Array.from({ length: SLOTS }, (_, i) => {
      const input = numberInput(0, BRIGHTNESS_MAX);
      input.setAttribute("aria-label", "Slot " + (i + 1) + " brightness");
      this.slots.push(input);
      const row = h("tr", null, h("td", null, String(i + 1)), h("td", null, input));
      this.slotRows.push(row);
      return row;
    });
    const help = h("p", { class: "field-help" }, SLOT_HELP);
    this.perFilterBox = h(
      "div",
      { class: "air-perfilter" },
      labelled("EFW", this.wheel),
      h("table", { class: "air-slot-table" }, h("thead", null, h("tr", null, h("th", null, "Slot"), h("th", null, "Brightness"))), h("tbody", null, ...rows)),
      help,
    );
    this.idleBox = labelled("Timeout (minutes)", this.idleMinutes);
    const group = (title: string, ...content: HTMLElement[]) =>
      h("section", { class: "air-group" }, h("h3", { class: "air-group-title" }, title), ...content);
    this.body.append(
      group("Cover behaviour", labelled("Close on Bias frames", this.closeBias, "field check-field"), labelled("Close on Dark frames", this.closeDark, "field check-field")),
      group(
        "Flat illumination",
        labelled("Default flat brightness", this.brightness),
        labelled("Use different brightness per filter", this.perFilter, "field check-field"),
        this.perFilterBox,
      ),
      group("Inactivity", labelled("Auto close if no active imaging events detected", this.idle, "field check-field"), this.idleBox),
    );
    this.modal.el.append(
      h("h2", { class: "modal-title air-config-head" }, CONFIG_TITLE),
      this.body,
      h("div", { class: "air-config-foot" }, this.err, h("div", { class: "modal-actions" }, this.cancelBtn, this.saveBtn)),
    );
    this.perFilter.addEventListener("change", () => this.layout());
    this.wheel.addEventListener("change", () => this.layout());
    this.idle.addEventListener("change", () => this.layout());
    this.cancelBtn.addEventListener("click", () => this.modal.close());
    this.saveBtn.addEventListener("click", () => void this.save());
    this.modal.onClose(() => {
      this.saving = false;
      this.modal.holding = false;
      this.c.state.airEditor = null;
    });
  }

  get isOpen(): boolean {
    return this.modal.isOpen;
  }

  private settings(): ModuleSettings {
    return this.c.state.module?.settings ?? {};
  }

  /** Opens the dialog filled from the module's settings. */
  open(): void {
    const s = this.c.state;
    const set = this.settings();
    this.closeBias.checked = closesBias(set);
    this.closeDark.checked = closesDark(set);
    this.brightness.value = String(flatBrightness(set));
    this.perFilter.checked = set.air_filter_enabled === true;
    this.wheel.value = String(wheelSize(set));
    this.slots.forEach((input, i) => (input.value = String(slotValue(set, i))));
    this.idle.checked = set.idle_enabled === true;
    this.idleMinutes.value = String(idleMinutes(set));
    setText(this.err, "");
    this.saving = false;
    this.lock(false);
    this.layout();
    const dialog = this.modal.show();
    s.airEditor = { ctx: ctxNow(s), dialog, boot: String(s.module?.boot_id ?? ""), deviceBoot: s.device?.moduleBootId ?? "" };
    this.body.scrollTop = 0;
  }

  /** Closes the dialog whatever it is doing; a save still running touches nothing afterwards. */
  forceClose(): void {
    this.modal.forceClose();
    this.c.state.airEditor = null;
  }

  /**
   * The opening no longer fits the module: another context, maintenance, or a
   * module restart seen in the snapshot or reported by the device (the snapshot
   * is not read again while the dialog is open).
   */
  private stale(ed: AirEditor | null): boolean {
    const s = this.c.state;
    const m = s.module;
    return !ed || !!m?.maintenance || ed.ctx !== ctxNow(s) || ed.boot !== String(m?.boot_id ?? "") || moduleRestarted(s, ed.deviceBoot);
  }

  /** Closes an opening that no longer fits the module, even while it saves. */
  guard(): void {
    if (this.isOpen && this.stale(this.c.state.airEditor)) this.forceClose();
  }

  /** Rows beyond the chosen wheel and the timeout while inactivity is off are hidden and off. */
  private layout(): void {
    const on = this.perFilter.checked;
    setHidden(this.perFilterBox, !on);
    setDisabled(this.wheel, !on || this.saving);
    const size = Number(this.wheel.value);
    this.slotRows.forEach((row, i) => {
      const shown = on && i < size;
      setHidden(row, !shown);
      setDisabled(this.slots[i], !shown || this.saving);
    });
    setHidden(this.idleBox, !this.idle.checked);
    setDisabled(this.idleMinutes, !this.idle.checked || this.saving);
  }

  private lock(on: boolean): void {
    this.saving = on;
    this.modal.holding = on;
    for (const el of [this.closeBias, this.closeDark, this.brightness, this.perFilter, this.saveBtn]) setDisabled(el, on);
    this.layout();
  }

  /** The first enabled number field that is empty or out of range, if any. */
  private invalidField(): HTMLInputElement | null {
    const fields: [HTMLInputElement, number, number][] = [
      [this.brightness, 0, BRIGHTNESS_MAX],
      ...this.slots.map((x): [HTMLInputElement, number, number] => [x, 0, BRIGHTNESS_MAX]),
      [this.idleMinutes, IDLE_MIN, IDLE_MAX],
    ];
    for (const [input, lo, hi] of fields) {
      if (isDisabled(input)) continue;
      if (!fieldValid(input.value, lo, hi) || !input.checkValidity()) return input;
    }
    return null;
  }

  private editorCurrent(ed: AirEditor | null): boolean {
    const cur = this.c.state.airEditor;
    return !!ed && !!cur && cur === ed && cur.ctx === ctxNow(this.c.state) && cur.dialog === this.modal.gen && this.isOpen;
  }

  async save(): Promise<void> {
    this.guard();
    const ed = this.c.state.airEditor;
    if (!this.editorCurrent(ed) || this.saving) return;
    const bad = this.invalidField();
    if (bad) {
      bad.reportValidity();
      bad.focus();
      return;
    }
    const read = (x: HTMLInputElement) => (x.value.trim() === "" ? NaN : Number(x.value));
    const patch = configPatch(
      {
        brightness: read(this.brightness),
        closeBias: this.closeBias.checked,
        closeDark: this.closeDark.checked,
        perFilter: this.perFilter.checked,
        wheel: Number(this.wheel.value),
        slots: this.slots.map(read),
        idle: this.idle.checked,
        idleMinutes: read(this.idleMinutes),
      },
      this.settings(),
    );
    this.lock(true);
    setText(this.err, "");
    let failure: unknown = null;
    try {
      await this.store.save(patch, CONFIG_SAVED);
    } catch (e) {
      failure = e ?? "failed";
    }
    if (!this.editorCurrent(ed)) return;
    this.lock(false);
    if (failure !== null) setText(this.err, errorText(failure));
    else this.modal.close();
  }
}
