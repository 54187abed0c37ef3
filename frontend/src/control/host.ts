// What the cards of the Control tab share: the shell, a clock, and whether the
// tab is on screen (timers and display frames of a hidden tab draw nothing).
import type { Controller } from "../controller";
import { h } from "../ui/dom";

export interface ControlClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  /** Runs fn on the next display frame. */
  frame(fn: () => void): unknown;
}

export const browserClock: ControlClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  frame: (fn) => requestAnimationFrame(() => fn()),
};

export interface CardHost {
  readonly c: Controller;
  readonly clock: ControlClock;
  /** The Control tab is on screen. */
  shown(): boolean;
}

export function linkButton(text: string): HTMLButtonElement {
  return h("button", { type: "button", class: "ctl-link" }, text);
}
