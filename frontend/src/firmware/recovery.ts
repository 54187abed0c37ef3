// Support's Recovery disclosure: the recovery image and the board it would go to,
// panel recovery through the RP2040 bootloader and Wi-Fi module recovery through the
// module's own USB port. Both runs are shown by the Firmware update section's card.
import type { Controller } from "../controller";
import type { FormDialog } from "../module/form";
import { updateMode, type PageState } from "../state";
import type { FlashResult, PortInfo } from "../types";
import { h, keyed, setAttr, setDisabled, setText } from "../ui/dom";
import type { FirmwarePage } from "./page";
import {
  MODULE_CONFIRM, MODULE_FORM_TITLE, moduleConfirmText, moduleFormFields, modulePorts, moduleRecoveryEnabled,
  moduleRecoveryTitle, NO_MODULE_PORT, PANEL_CONFIRM, panelConfirmText, panelRecoveryEnabled, RECOVERY_NOTE,
  RECOVERY_SUMMARY, RECOVERY_TEXT, recoveryRows,
} from "./recovery_rules";

export class RecoveryDisclosure {
  readonly el = h("details", { class: "info-card support-card recovery" });
  private note = h("span", { class: "recovery-note" });
  private rows = h("div", { class: "info-rows" });
  readonly panelBtn = h("button", { type: "button", class: "btn primary" }, "Panel recovery");
  readonly chooseBtn = h("button", { type: "button", class: "btn" }, "Choose a .vlm file…");
  readonly moduleBtn = h("button", { type: "button", class: "btn" }, "Wi-Fi module recovery");
  /** Where content that lives inside the disclosure goes (the console). */
  readonly inner = h("div", { class: "recovery-inner" });

  constructor(private c: Controller, private firmware: FirmwarePage, private form: FormDialog) {
    this.el.append(
      h("summary", { class: "recovery-summary" }, h("span", { class: "info-title" }, RECOVERY_SUMMARY), this.note),
      h("p", { class: "info-text" }, RECOVERY_TEXT),
      this.rows,
      h("div", { class: "sec-actions" }, this.panelBtn, this.chooseBtn, this.moduleBtn),
      this.inner,
    );
    this.panelBtn.addEventListener("click", () => void this.recoverPanel());
    this.chooseBtn.addEventListener("click", () => void this.firmware.choose(this.chooseBtn));
    this.moduleBtn.addEventListener("click", () => void this.recoverModule());
  }

  private get s(): PageState {
    return this.c.state;
  }

  open(): void {
    this.el.open = true;
  }

  // ---- panel recovery

  private async recoverPanel(): Promise<void> {
    const c = this.c;
    const s = this.s;
    if (!panelRecoveryEnabled(s)) return;
    if (!(await c.confirm(PANEL_CONFIRM.title, panelConfirmText(s), PANEL_CONFIRM.label))) return;
    const fromUpdateMode = updateMode(s);
    await this.firmware.runKind("recovery", async (show) => {
      const r = await c.bridge.call<FlashResult>("Recover");
      // The panel restarted: it is read again in a new context.
      await this.firmware.afterInstall();
      if (r.ok && fromUpdateMode) s.fwOnly = null;
      show(r);
    });
  }

  // ---- Wi-Fi module recovery

  private async recoverModule(): Promise<void> {
    const c = this.c;
    const s = this.s;
    if (!moduleRecoveryEnabled(s)) return;
    c.hideBanner();
    let ports: PortInfo[];
    try {
      ports = modulePorts(await c.bridge.call<unknown>("ModulePorts"));
    } catch {
      ports = [];
    }
    if (ports.length === 0) {
      c.showError(NO_MODULE_PORT);
      c.render();
      return;
    }
    const answer = await this.form.open(MODULE_FORM_TITLE, moduleFormFields(ports), async (v) => {
      s.modRec = { port: String(v.port), manual: v.manual === true };
    });
    const choice = s.modRec;
    if (answer !== "saved" || !choice) return;
    if (!(await c.confirm(MODULE_CONFIRM.title, moduleConfirmText(s), MODULE_CONFIRM.label))) return;
    await this.firmware.runKind("module", async (show) => {
      const r = await c.bridge.call<FlashResult>("RecoverModule", choice.port, choice.manual);
      s.module = null;
      s.moduleError = "";
      s.ctxGen++;
      show({ ...r, moduleResult: r.moduleResult ?? "" });
    });
  }

  // ---- drawing

  render(consoleInside: boolean): void {
    const s = this.s;
    setText(this.note, consoleInside ? RECOVERY_NOTE.console : RECOVERY_NOTE.plain);
    const rows = recoveryRows(s);
    keyed(this.rows, JSON.stringify(rows), () =>
      this.rows.replaceChildren(
        ...rows.map(([k, v]) => h("div", { class: "info-row" }, h("span", { class: "info-label" }, k), h("span", { class: "info-value" }, v))),
      ),
    );
    const c = this.c;
    if (!c.acting(this.panelBtn)) setDisabled(this.panelBtn, !panelRecoveryEnabled(s));
    if (!c.acting(this.chooseBtn)) setDisabled(this.chooseBtn, !!s.flash && !s.flash.result);
    setDisabled(this.moduleBtn, !moduleRecoveryEnabled(s));
    setAttr(this.moduleBtn, "title", moduleRecoveryTitle(s) || null);
  }
}
