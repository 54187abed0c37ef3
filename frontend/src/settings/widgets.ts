// Pieces the settings editors share: dialogs with an error line, labelled
// fields, switches. Everything shown is text; nothing here takes markup.
import { h, isDisabled, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import type { EditorDialog, ErrorLine, Lockable } from "./store";

let nextId = 0;
export const uid = (prefix: string): string => `${prefix}-${++nextId}`;

/** An error line element and its handle for the save machinery. */
export function errorLine(name: string, cls = "modal-status"): { el: HTMLElement; line: ErrorLine } {
  const el = h("p", { class: cls + " err-line", role: "alert" });
  return { el, line: { name, set: (t) => setText(el, t) } };
}

/** A modal whose Escape and close can be held back while work must not be left. */
export class GuardedModal extends Modal {
  blocked: () => boolean = () => false;

  constructor(className: string, label: string) {
    super(className, label);
    // Cancelling the key keeps the browser from closing the dialog on its own.
    this.el.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.blocked()) {
        e.preventDefault();
        e.stopPropagation();
      }
    });
  }

  override close(): void {
    if (this.blocked()) return;
    super.close();
  }

  /** Closes whatever the guard says (the program's own decision, not the user's). */
  forceClose(): void {
    super.close();
  }
}

/** A dialog with a title, a body, an error line and actions, usable by the save machinery. */
export class SettingsDialog implements EditorDialog {
  readonly modal: GuardedModal;
  readonly title = h("h2", { class: "modal-title" });
  readonly body = h("div", { class: "modal-body" });
  readonly actions = h("div", { class: "modal-actions" });
  readonly err: ErrorLine;
  readonly errEl: HTMLElement;
  /** Buttons that stay usable while a save runs (Cancel, Close). */
  private keep = new Set<Element>();

  constructor(name: string, className: string, label: string) {
    this.modal = new GuardedModal("settings-dialog " + className, label);
    const e = errorLine(name);
    this.err = e.line;
    this.errEl = e.el;
    this.modal.el.append(this.title, this.body, this.errEl, this.actions);
  }

  get gen(): number {
    return this.modal.gen;
  }
  get isOpen(): boolean {
    return this.modal.isOpen;
  }
  close(): void {
    this.modal.close();
  }
  show(): number {
    return this.modal.show();
  }

  button(label: string, cls: string, onClick: () => void, keep = false): HTMLButtonElement {
    const b = h("button", { type: "button", class: "btn " + cls }, label);
    b.addEventListener("click", onClick);
    if (keep) this.keep.add(b);
    return b;
  }

  lockables(): Lockable[] {
    const els = this.modal.el.querySelectorAll<HTMLInputElement | HTMLButtonElement | HTMLSelectElement>("input, button, select");
    return [...els].filter((el) => !this.keep.has(el) && !isDisabled(el));
  }
}

export interface NumberField {
  wrap: HTMLElement;
  input: HTMLInputElement;
}

/** A labelled whole-number field with limits and a help line. */
export function numberField(label: string, min: number, max: number, help = "", prefix = "f"): NumberField {
  const id = uid(prefix);
  const input = h("input", { type: "number", id, class: "input", min, max, step: 1, inputmode: "numeric" });
  const helpEl = help ? h("span", { class: "field-help", id: id + "-help" }, help) : null;
  if (helpEl) input.setAttribute("aria-describedby", helpEl.id);
  const wrap = h("div", { class: "field" }, h("label", { for: id, class: "field-label" }, label), input, helpEl);
  return { wrap, input };
}

export interface TextField {
  wrap: HTMLElement;
  input: HTMLInputElement;
}

export function textField(label: string, maxLength: number, help = ""): TextField {
  const id = uid("t");
  const input = h("input", { type: "text", id, class: "input", maxlength: maxLength, autocomplete: "off", spellcheck: "false" });
  const helpEl = help ? h("span", { class: "field-help", id: id + "-help" }, help) : null;
  if (helpEl) input.setAttribute("aria-describedby", helpEl.id);
  const wrap = h("div", { class: "field" }, h("label", { for: id, class: "field-label" }, label), input, helpEl);
  return { wrap, input };
}

/** An on/off switch with a title and a sub line. */
export function switchRow(title: string, sub: string): { wrap: HTMLElement; input: HTMLInputElement } {
  const id = uid("sw");
  const input = h("input", { type: "checkbox", id, role: "switch", class: "switch" });
  const wrap = h(
    "div",
    { class: "switch-row" },
    h("label", { for: id, class: "switch-text" }, h("span", { class: "switch-title" }, title), h("span", { class: "switch-sub" }, sub)),
    input,
  );
  return { wrap, input };
}

/** A row of the Advanced list: a button with a title, a note and a chevron. */
export function rowButton(title: string): { btn: HTMLButtonElement; note: HTMLElement } {
  const note = h("span", { class: "row-note" });
  const btn = h(
    "button",
    { type: "button", class: "setrow" },
    h("span", { class: "row-text" }, h("span", { class: "row-title" }, title), note),
    h("span", { class: "row-chevron", "aria-hidden": "true" }),
  );
  return { btn, note };
}

export function spinner(): HTMLElement {
  return h("span", { class: "spinner", "aria-hidden": "true" });
}
