// The Reset settings dialog: the panel's defaults, the module's defaults and the
// module's network credentials, each behind its own confirmation.
import type { Controller } from "../controller";
import { SettingsDialog } from "../settings/widgets";
import { busyText, ctxNow, moduleRoute, moduleTabsVisible } from "../state";
import type { Settings } from "../types";
import { h, setDisabled, setHidden } from "../ui/dom";
import { MODULE_RESET_NOTE, panelFree } from "./rules";

interface ResetRow {
  title: string;
  text: string;
  button: string;
  ask: [title: string, text: string, confirm: string];
}

export const RESET_ROWS = {
  panel: {
    title: "Panel settings",
    text: "Restore panel defaults, including calibration, presets and cable settings.",
    button: "Reset panel settings",
    ask: [
      "Reset panel settings?",
      "All stored panel settings are reset: calibration, brightness presets, ASIAIR cable steps and motor settings. Wi-Fi module settings are not changed. Run the calibration again afterwards.",
      "Reset panel",
    ],
  },
  module: {
    title: "Wi-Fi module settings",
    text: "Restore module defaults. Panel settings and calibration are preserved.",
    button: "Reset Wi-Fi module settings",
    ask: [
      "Reset Wi-Fi module settings?",
      "The module's network, ASIAIR, Alpaca and LED settings return to defaults and the module restarts. Panel calibration, presets and settings are kept.",
      "Reset module",
    ],
  },
  network: {
    title: "Network settings",
    text: "Reset Wi-Fi and direct-access credentials. Other settings are preserved.",
    button: "Reset network settings",
    ask: [
      "Reset network settings?",
      "The module forgets the saved Wi-Fi network and the direct-access password returns to its default; other module settings are kept. The module restarts.",
      "Reset network",
    ],
  },
} satisfies Record<string, ResetRow>;

export class ResetDialog {
  readonly dlg = new SettingsDialog("reset", "reset-dialog", "Reset settings");
  readonly buttons: Record<keyof typeof RESET_ROWS, HTMLButtonElement>;
  private rows = {} as Record<keyof typeof RESET_ROWS, HTMLElement>;
  private note = h("p", { class: "field-help reset-note" }, MODULE_RESET_NOTE);
  private ctx = "";
  private closeBtn: HTMLButtonElement;

  constructor(private c: Controller) {
    const d = this.dlg;
    d.title.textContent = "Reset settings";
    const list = h("div", { class: "reset-rows" });
    this.buttons = {} as typeof this.buttons;
    for (const key of Object.keys(RESET_ROWS) as (keyof typeof RESET_ROWS)[]) {
      const r = RESET_ROWS[key];
      const b = h("button", { type: "button", class: "btn danger" }, r.button);
      b.addEventListener("click", () => void this.run(key));
      this.buttons[key] = b;
      this.rows[key] = h(
        "div",
        { class: "reset-row" },
        h("div", { class: "row-text" }, h("span", { class: "row-title" }, r.title), h("span", { class: "row-note" }, r.text)),
        b,
      );
      list.appendChild(this.rows[key]);
    }
    d.body.append(list, this.note);
    this.closeBtn = d.button("Close", "", () => d.close(), true);
    d.actions.append(this.closeBtn);
  }

  get isOpen(): boolean {
    return this.dlg.isOpen;
  }

  open(): void {
    this.ctx = ctxNow(this.c.state);
    this.draw();
    this.dlg.show();
    // Every row resets something: start on the way out.
    this.closeBtn.focus();
  }

  /** Closes when its context ends; otherwise follows the state. */
  guard(): void {
    if (!this.isOpen) return;
    if (ctxNow(this.c.state) !== this.ctx) this.dlg.modal.forceClose();
    else this.draw();
  }

  private moduleUsable(): boolean {
    const s = this.c.state;
    return moduleTabsVisible(s) && moduleRoute(s) && !!s.module;
  }

  draw(): void {
    const s = this.c.state;
    const tabs = moduleTabsVisible(s);
    setDisabled(this.buttons.panel, !panelFree(s) || this.c.acting(this.buttons.panel));
    for (const k of ["module", "network"] as const) {
      setHidden(this.rows[k], !tabs);
      setDisabled(this.buttons[k], !this.moduleUsable() || busyText(s) !== "" || this.c.acting(this.buttons[k]));
    }
    setHidden(this.note, this.moduleUsable());
  }

  private async run(key: keyof typeof RESET_ROWS): Promise<void> {
    const c = this.c;
    const [title, text, label] = RESET_ROWS[key].ask;
    if (!(await c.confirm(title, text, label, true))) return;
    const s = c.state;
    await c.act(async () => {
      if (key === "panel") {
        const fresh = await c.callInContext<Settings>("ResetDefaults");
        s.settings = fresh;
        c.pages.services.settings.readPresets();
        c.toast("Panel settings reset");
      } else if (key === "module") {
        await c.callInContext("ModuleOp", "module.reset", { confirm: true });
        c.toast("Wi-Fi module reset; it restarts");
      } else {
        await c.callInContext("ModuleOp", "network.reset", { confirm: true });
        c.toast("Network settings reset; the module restarts");
      }
    }, this.buttons[key]);
    if (this.isOpen) this.draw();
  }
}
