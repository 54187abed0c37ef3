// The mockup's switches: a "Simulator" button in the header opens a small panel
// that lists the backend's simulated faults and devices. Only the mockup has it.
import type { Controller } from "../controller";
import { errorText } from "../state";
import { h, keyed, setAttr, setHidden } from "../ui/dom";
import { homeIcon } from "./icons";

/** One switch of the mockup backend. */
export interface SimControl {
  key: string;
  label: string;
  on: boolean;
}

export class SimPanel {
  controls: SimControl[] = [];
  readonly button = h(
    "button",
    { type: "button", class: "btn small sim-btn", "aria-expanded": "false", "aria-controls": "sim-panel", hidden: true },
    homeIcon("sim"),
    "Simulator",
  );
  readonly panel = h("section", { class: "sim-panel", id: "sim-panel", role: "region", "aria-label": "Simulator", hidden: true });
  private list = h("div", { class: "sim-list" });
  private readError = h("p", { class: "sim-error", hidden: true });
  private enabled = false;

  constructor(private c: Controller, private afterChange: () => Promise<void>) {
    const close = h("button", { type: "button", class: "btn icon-btn small", "aria-label": "Close the simulator" }, homeIcon("close"));
    close.addEventListener("click", () => this.show(false, true));
    this.panel.append(
      h(
        "div",
        { class: "sim-head" },
        h("div", null, h("h2", { class: "sim-title" }, "Simulator"), h("p", { class: "sim-sub" }, "Switches of the mockup’s simulated hardware")),
        close,
      ),
      this.readError,
      this.list,
    );
    this.button.addEventListener("click", () => this.show(this.panel.hidden));
    this.panel.addEventListener("keydown", (e) => {
      // Taken here: the page's own Escape (stopping the cover) does not follow.
      if (e.key === "Escape" && this.escape()) e.preventDefault();
    });
  }

  /** Closes the open panel; true when it was open. */
  escape(): boolean {
    if (!this.isOpen) return false;
    this.show(false, true);
    return true;
  }

  /** Places the button and the panel; they stay hidden until `enable`. */
  mount(tools: HTMLElement, body: HTMLElement = document.body): void {
    tools.appendChild(this.button);
    body.appendChild(this.panel);
  }

  /** The program runs the mockup: offer the switches. */
  enable(): void {
    if (this.enabled) return;
    this.enabled = true;
    setHidden(this.button, false);
    void this.read();
  }

  get isOpen(): boolean {
    return !this.panel.hidden;
  }

  show(open: boolean, returnFocus = false): void {
    if (!this.enabled) return;
    if (open) {
      // Under its button, kept inside the window.
      const r = this.button.getBoundingClientRect();
      this.panel.style.top = Math.round(r.bottom + 10) + "px";
      this.panel.style.left = Math.round(Math.max(8, Math.min(r.left, window.innerWidth - 336))) + "px";
    }
    setHidden(this.panel, !open);
    setAttr(this.button, "aria-expanded", open ? "true" : "false");
    if (open) {
      // A one-shot switch may have turned itself off since the last look.
      void this.read();
      this.list.querySelector<HTMLButtonElement>("button")?.focus();
    } else if (returnFocus) this.button.focus();
  }

  private async read(): Promise<void> {
    try {
      this.controls = (await this.c.bridge.call<SimControl[] | null>("SimControls")) ?? [];
      setHidden(this.readError, true);
    } catch (e) {
      this.readError.textContent = "The switches could not be read: " + errorText(e);
      setHidden(this.readError, false);
    }
    this.renderList();
  }

  /** Rebuilds the switches when they changed; the focus stays on the same switch. */
  private renderList(flipped?: string): void {
    keyed(this.list, JSON.stringify(this.controls), (el) => {
      const a = document.activeElement as HTMLElement | null;
      const focused = a?.dataset?.simKey ?? (!a || a === document.body ? flipped : undefined);
      el.replaceChildren(
        ...this.controls.map((ctl) => {
          const b = h(
            "button",
            { type: "button", role: "switch", class: "sim-switch", "aria-checked": ctl.on ? "true" : "false", "data-sim-key": ctl.key },
            h("span", { class: "sim-label" }, ctl.label),
            h("span", { class: "sim-track", "aria-hidden": "true" }, h("span", { class: "sim-thumb" })),
          );
          b.addEventListener("click", () => void this.flip(ctl, b));
          return b;
        }),
      );
      if (focused) [...el.querySelectorAll<HTMLElement>("[data-sim-key]")].find((b) => b.dataset.simKey === focused)?.focus();
    });
  }

  /** Sets one switch, reads all of them back and refreshes the device list. */
  async flip(ctl: SimControl, button?: HTMLButtonElement): Promise<void> {
    await this.c.act(async () => {
      await this.c.bridge.call("SetSim", ctl.key, !ctl.on);
      this.controls = (await this.c.bridge.call<SimControl[] | null>("SimControls")) ?? [];
    }, button);
    this.renderList(ctl.key);
    await this.afterChange();
  }
}
