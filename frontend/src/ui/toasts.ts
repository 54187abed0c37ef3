// Toasts: a stack at the bottom right; each removes itself after its lifetime.
import { h, icon } from "./dom";

export const TOAST_MS = { ok: 3000, err: 6000 } as const;

export class Toasts {
  readonly el = h("div", { class: "toasts", role: "status", "aria-live": "polite" });

  constructor(private clock: { setTimeout(fn: () => void, ms: number): unknown } = globalThis) {}

  show(text: string, kind: "ok" | "err" = "ok"): HTMLElement {
    const t = h(
      "div",
      { class: "toast " + kind },
      icon(kind === "err" ? "alert" : "check", "icon toast-icon"),
      h("span", { class: "toast-text" }, text),
    );
    this.el.appendChild(t);
    this.clock.setTimeout(() => t.remove(), TOAST_MS[kind]);
    return t;
  }
}
