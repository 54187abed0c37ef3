// Modal dialogs. Each dialog counts how often it was shown (its generation), so an
// editor that noted the generation at opening can tell a reopened dialog apart.
import { focusControl, h } from "./dom";

const open = new Set<Modal>();

/** A modal dialog is showing. */
export function anyModalOpen(): boolean {
  return open.size > 0;
}

export class Modal {
  readonly el: HTMLDialogElement;
  /** Increases every time the dialog is shown modally. */
  gen = 0;
  private closers: (() => void)[] = [];
  private returnFocus: HTMLElement | null = null;

  constructor(className: string, label: string) {
    this.el = h("dialog", { class: "modal " + className, "aria-label": label });
    this.el.addEventListener("close", () => this.closed());
    // Escape closes like any other way out; the "close" handler does the rest.
    this.el.addEventListener("cancel", (e) => {
      e.preventDefault();
      this.close();
    });
    document.body.appendChild(this.el);
  }

  get isOpen(): boolean {
    return open.has(this);
  }

  /** Shows the dialog modally; returns its new generation. */
  show(): number {
    this.gen++;
    if (!this.isOpen) {
      this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      open.add(this);
      if (typeof this.el.showModal === "function") {
        try {
          this.el.showModal();
        } catch {
          this.el.setAttribute("open", "");
        }
      } else {
        this.el.setAttribute("open", "");
      }
    }
    return this.gen;
  }

  /** Runs every time the dialog closes, whichever way. */
  onClose(fn: () => void): void {
    this.closers.push(fn);
  }

  close(): void {
    if (!this.isOpen) return;
    if (typeof this.el.close === "function" && this.el.open) this.el.close();
    else this.el.removeAttribute("open");
    // Some engines fire "close" later; finish now so the page's state is current.
    this.closed();
  }

  /** Sets where the focus goes once the dialog closes. */
  focusOnClose(el: HTMLElement | null): void {
    this.returnFocus = el;
  }

  private closed(): void {
    if (!open.delete(this)) return;
    for (const fn of this.closers) fn();
    const back = this.returnFocus;
    this.returnFocus = null;
    // The opener, even if it was turned off meanwhile (a running action, a status change).
    if (back && back.isConnected) focusControl(back);
  }
}

/** The confirmation dialog: yes only on its confirm button. */
export class ConfirmDialog {
  readonly modal = new Modal("confirm", "Confirm");
  private title = h("h2", { class: "modal-title" });
  private text = h("p", { class: "modal-text" });
  private yes = h("button", { type: "button", class: "btn primary" });
  private no = h("button", { type: "button", class: "btn" }, "Cancel");
  private pending: ((v: boolean) => void) | null = null;

  constructor() {
    this.modal.el.append(this.title, this.text, h("div", { class: "modal-actions" }, this.no, this.yes));
    this.no.addEventListener("click", () => this.modal.close());
    this.yes.addEventListener("click", () => {
      this.answer(true);
      this.modal.close();
    });
    this.modal.onClose(() => this.answer(false));
  }

  ask(title: string, text: string, confirmLabel: string, danger: boolean): Promise<boolean> {
    // A question still open is answered no by the new one.
    this.answer(false);
    this.title.textContent = title;
    this.text.textContent = text;
    this.yes.textContent = confirmLabel;
    this.yes.className = "btn " + (danger ? "danger" : "primary");
    return new Promise<boolean>((resolve) => {
      this.pending = resolve;
      this.modal.show();
      // A dangerous question starts on the safe answer.
      (danger ? this.no : this.yes).focus();
    });
  }

  private answer(v: boolean): void {
    const p = this.pending;
    this.pending = null;
    p?.(v);
  }
}
