// The generic form dialog of the module tabs: one field per entry, "Cancel" and
// "Save". Each showing is its own instance; an answer for an earlier showing or
// another context touches nothing. Password fields never outlive the dialog.
import type { Controller } from "../controller";
import { ctxNow, errorText } from "../state";
import { h, isDisabled, setDisabled, setText } from "../ui/dom";
import { Modal } from "../ui/modal";

export type FieldKind = "text" | "password" | "number" | "check" | "select";

export interface FormField {
  key: string;
  label: string;
  kind: FieldKind;
  value?: string | number | boolean;
  help?: string;
  min?: number;
  max?: number;
  options?: { value: string; text: string }[];
  placeholder?: string;
  hidden?: boolean;
  /** A check's change, with the form's inputs to show or hide others. */
  onChange?: (checked: boolean, form: FormDialog) => void;
}

export type FormValue = string | number | boolean;
export type FormValues = Record<string, FormValue>;
export type FormAnswer = "saved" | "cancelled" | "foreign";

let nextId = 0;

export class FormDialog {
  readonly modal = new Modal("form-dialog", "Form");
  private titleEl = h("h2", { class: "modal-title" });
  private body = h("div", { class: "modal-body" });
  private err = h("p", { class: "modal-status err-line", role: "alert" });
  private cancelBtn = h("button", { type: "button", class: "btn" }, "Cancel");
  private saveBtn = h("button", { type: "button", class: "btn primary" }, "Save");
  private inputs = new Map<string, { field: FormField; input: HTMLInputElement | HTMLSelectElement; wrap: HTMLElement }>();
  private saveAction: ((v: FormValues) => Promise<void>) | null = null;
  private answer: ((a: FormAnswer) => void) | null = null;
  private instance = { gen: 0, ctx: "" };

  constructor(private c: Controller) {
    this.modal.el.append(this.titleEl, this.body, this.err, h("div", { class: "modal-actions" }, this.cancelBtn, this.saveBtn));
    this.cancelBtn.addEventListener("click", () => this.modal.close());
    this.saveBtn.addEventListener("click", () => void this.save());
    this.modal.onClose(() => {
      this.clearPasswords();
      this.finish("cancelled");
    });
  }

  get isOpen(): boolean {
    return this.modal.isOpen;
  }

  /** Shows the form; answers how it ended. */
  open(title: string, fields: FormField[], save: (v: FormValues) => Promise<void>): Promise<FormAnswer> {
    // A form still open ends as cancelled; its passwords go with it.
    if (this.isOpen) this.modal.close();
    setText(this.titleEl, title);
    setText(this.err, "");
    setDisabled(this.saveBtn, false);
    this.inputs.clear();
    this.body.replaceChildren(...fields.map((f) => this.build(f)));
    this.saveAction = save;
    return new Promise<FormAnswer>((resolve) => {
      this.answer = resolve;
      const gen = this.modal.show();
      this.instance = { gen, ctx: ctxNow(this.c.state) };
      for (const { field } of this.inputs.values()) field.onChange?.(this.checked(field.key), this);
      const first = [...this.inputs.values()].find((x) => !x.wrap.hidden);
      first?.input.focus();
    });
  }

  private build(f: FormField): HTMLElement {
    const id = "form-" + ++nextId;
    let input: HTMLInputElement | HTMLSelectElement;
    if (f.kind === "select") {
      const sel = h("select", { id, class: "input" });
      for (const o of f.options ?? []) sel.append(h("option", { value: o.value }, o.text));
      if (f.value !== undefined) sel.value = String(f.value);
      input = sel;
    } else if (f.kind === "check") {
      input = h("input", { id, type: "checkbox", class: "switch", role: "switch" });
      input.checked = !!f.value;
      input.addEventListener("change", () => f.onChange?.((input as HTMLInputElement).checked, this));
    } else {
      input = h("input", {
        id, class: "input",
        type: f.kind === "password" ? "password" : f.kind === "number" ? "number" : "text",
        autocomplete: f.kind === "password" ? "new-password" : "off",
        spellcheck: "false",
        min: f.min, max: f.max, placeholder: f.placeholder,
      });
      if (f.kind !== "password" && f.value !== undefined) input.value = String(f.value);
    }
    const help = f.help ? h("span", { class: "field-help", id: id + "-help" }, f.help) : null;
    if (help) input.setAttribute("aria-describedby", help.id);
    const label = h("label", { for: id, class: "field-label" }, f.label);
    const wrap = f.kind === "check"
      ? h("div", { class: "field check-field" }, label, input, help)
      : h("div", { class: "field" }, label, input, help);
    wrap.hidden = !!f.hidden;
    this.inputs.set(f.key, { field: f, input, wrap });
    return wrap;
  }

  /** Shows or hides one field (for a check's change action). */
  showField(key: string, shown: boolean): void {
    const x = this.inputs.get(key);
    if (x) x.wrap.hidden = !shown;
  }

  input(key: string): HTMLInputElement | HTMLSelectElement | undefined {
    return this.inputs.get(key)?.input;
  }

  private checked(key: string): boolean {
    const i = this.inputs.get(key)?.input;
    return i instanceof HTMLInputElement && i.checked;
  }

  values(): FormValues {
    const v: FormValues = {};
    for (const [key, { field, input }] of this.inputs) {
      if (field.kind === "check") v[key] = (input as HTMLInputElement).checked;
      else if (field.kind === "number") v[key] = input.value.trim() === "" ? NaN : Number(input.value);
      else v[key] = input.value;
    }
    return v;
  }

  private async save(): Promise<void> {
    if (isDisabled(this.saveBtn) || !this.saveAction) return;
    const inst = this.instance;
    const locked = [this.saveBtn, ...[...this.inputs.values()].map((x) => x.input).filter((i) => !isDisabled(i))];
    for (const el of locked) setDisabled(el, true);
    setText(this.err, "");
    const values = this.values();
    let failure: unknown = null;
    let ok = false;
    try {
      await this.saveAction(values);
      ok = true;
    } catch (e) {
      failure = e;
    }
    if (!this.isOpen || this.modal.gen !== inst.gen || ctxNow(this.c.state) !== inst.ctx) {
      this.finishFor(inst, "foreign");
      return;
    }
    for (const el of locked) setDisabled(el, false);
    if (ok) {
      const answer = this.answer;
      this.answer = null;
      this.modal.close();
      answer?.("saved");
    } else setText(this.err, errorText(failure));
  }

  /** Answers the showing that is still waiting, when it is this one. */
  private finishFor(inst: { gen: number }, a: FormAnswer): void {
    if (this.modal.gen === inst.gen) this.finish(a);
  }

  private finish(a: FormAnswer): void {
    const p = this.answer;
    this.answer = null;
    p?.(a);
  }

  private clearPasswords(): void {
    for (const { field, input } of this.inputs.values()) if (field.kind === "password") input.value = "";
  }
}
