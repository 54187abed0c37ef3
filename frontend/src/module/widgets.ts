// Small building blocks of the module tabs: cards, badges, label/value rows.
import { h, setClass, setText, svgIcon } from "../ui/dom";

const EYE = ["M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z", "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z"];

export function badge(): HTMLElement {
  return h("span", { class: "badge" });
}

export function setBadge(el: HTMLElement, text: string, tone: "lit" | "warn" | ""): void {
  setText(el, text);
  setClass(el, "lit", tone === "lit");
  setClass(el, "warn", tone === "warn");
}

/** A card with a title, an optional badge beside it, and its content. */
export function card(title: string, badgeEl: HTMLElement | null, ...content: (Node | null)[]): HTMLElement {
  return h(
    "section",
    { class: "mod-card" },
    h("div", { class: "mod-card-head" }, h("h3", { class: "mod-card-title" }, title), badgeEl),
    ...content,
  );
}

export interface InfoRow {
  el: HTMLElement;
  value: HTMLElement;
}

export function infoRow(label: string): InfoRow {
  const value = h("span", { class: "mod-row-value" });
  return { el: h("div", { class: "mod-row" }, h("span", { class: "mod-row-label" }, label), value), value };
}

/** A button that shows or hides the password in a field. */
export function eyeButton(label: string): HTMLButtonElement {
  return h("button", { type: "button", class: "btn icon-btn mod-eye", "aria-label": label, "aria-pressed": "false" }, svgIcon(EYE));
}

/** A password field: never remembered by the browser, cleared by its owner. */
export function passwordInput(maxLength: number, placeholder = ""): HTMLInputElement {
  return h("input", {
    type: "password", class: "input", maxlength: maxLength, autocomplete: "new-password", spellcheck: "false",
    placeholder: placeholder || undefined,
  });
}
