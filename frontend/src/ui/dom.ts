// Small DOM helpers. Everything that comes from a device, a module or the program
// reaches the page as text: there is no way to pass markup through these helpers.

type Child = Node | string | null | undefined | false;
type Attrs = Record<string, string | number | boolean | undefined | null | EventListener>;

/** Creates an element; string children become text nodes, "on…" attributes become listeners. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
      else if (k === "class") el.className = String(v);
      else if (k === "text") el.textContent = String(v);
      else if (k === "hidden") el.hidden = !!v;
      else if (k === "disabled") (el as HTMLButtonElement).disabled = !!v;
      else if (k === "style") throw new Error("inline style markup is not allowed; set element.style");
      else el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  append(el, children);
  return el;
}

export function append(el: Element, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
  }
}

const texts = new WeakMap<Node, string>();
/** Writes a text only when it differs from the last one written. */
export function setText(el: Element, text: string): void {
  if (texts.get(el) === text && el.textContent === text) return;
  texts.set(el, text);
  el.textContent = text;
}

export function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

type Control = HTMLButtonElement | HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

export function isControl(x: unknown): x is Control {
  return x instanceof HTMLButtonElement || x instanceof HTMLInputElement || x instanceof HTMLSelectElement || x instanceof HTMLTextAreaElement;
}

/** Controls turned off while they had the focus; they keep it. */
const held = new WeakSet<Element>();
let clicksGuarded = false;

/** A control that can stay focused while it is off: a button or a check box (switches, radios). */
function canHold(el: Control): boolean {
  return el instanceof HTMLButtonElement || (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio"));
}

function hold(el: Control): void {
  if (!clicksGuarded) {
    clicksGuarded = true;
    // Ahead of every other listener: a held control does nothing when clicked, or pressed with a key.
    document.addEventListener(
      "click",
      (e) => {
        for (let n = e.target instanceof Element ? e.target : null; n; n = n.parentElement) {
          if (!held.has(n)) continue;
          e.preventDefault();
          e.stopImmediatePropagation();
          return;
        }
      },
      true,
    );
  }
  held.add(el);
  el.setAttribute("aria-disabled", "true");
}

/**
 * Turns a control off or on. A button or check box that has the keyboard focus
 * when it is turned off keeps the focus: it is marked aria-disabled and ignores
 * clicks and keys until it is turned on again, so the focus never falls to the
 * page body while the control's own work runs.
 */
export function setDisabled(el: Control, disabled: boolean): void {
  if (disabled) {
    if (el.disabled || held.has(el)) return;
    if (el === document.activeElement && el.isConnected && canHold(el)) hold(el);
    else el.disabled = true;
  } else {
    if (held.delete(el)) el.removeAttribute("aria-disabled");
    if (el.disabled) el.disabled = false;
  }
}

/** Moves the focus to a control; one that is off takes it and stays off, as `setDisabled` leaves a focused one. */
export function focusControl(el: HTMLElement): void {
  if (isControl(el) && el.disabled && canHold(el)) {
    el.disabled = false;
    hold(el);
  }
  el.focus();
}

/** Turned off, by `setDisabled` or otherwise. */
export function isDisabled(el: Control): boolean {
  return el.disabled || held.has(el);
}

export function setClass(el: Element, cls: string, on: boolean): void {
  if (el.classList.contains(cls) !== on) el.classList.toggle(cls, on);
}

export function setAttr(el: Element, name: string, value: string | null): void {
  if (value === null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

const keys = new WeakMap<Node, string>();
/**
 * Rebuilds `el` only when the key of the data it shows changed. The key is any
 * text that changes exactly when the content must (usually JSON of its inputs).
 * Returns whether it rebuilt.
 */
export function keyed(el: Element, key: string, build: (el: Element) => void): boolean {
  if (keys.get(el) === key) return false;
  keys.set(el, key);
  build(el);
  return true;
}

/** Forgets an element's key, so the next `keyed` call rebuilds it. */
export function unkey(el: Element): void {
  keys.delete(el);
}

const SVG = "http://www.w3.org/2000/svg";
/** A small line icon on a 24-unit grid from path data. */
export function svgIcon(paths: readonly string[], cls = "icon"): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", cls);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const d of paths) {
    const p = document.createElementNS(SVG, "path");
    p.setAttribute("d", d);
    svg.appendChild(p);
  }
  return svg;
}

/** One of the shell's icons. */
export function icon(name: keyof typeof ICONS, cls = "icon"): SVGSVGElement {
  return svgIcon(ICONS[name], cls);
}

export const ICONS = {
  check: ["M20 6 9 17l-5-5"],
  alert: ["M12 3 2 21h20L12 3z", "M12 10v5", "M12 18h.01"],
  close: ["M6 6l12 12", "M18 6 6 18"],
  menu: ["M4 7h16", "M4 12h16", "M4 17h16"],
  info: ["M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z", "M12 11v6", "M12 7.5h.01"],
  stop: ["M7 7h10v10H7z"],
  logo: ["M12 2.5a9.5 9.5 0 1 0 0 19 9.5 9.5 0 0 0 0-19z", "M5.5 9.5h13", "M12 12.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z"],
} as const;
