// The "App settings" dialog, opened by the cog button in the header. Its first
// section serves the open panel to astronomy software over ASCOM Alpaca.
import type { Controller } from "../controller";
import { h, setDisabled, setHidden, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import type { PageUi } from "../ui/page";
import { alpacaLines, type AlpacaState } from "./texts";

export const ALPACA_SWITCH = "Serve the open panel to astronomy software (ASCOM Alpaca)";
export const NETWORK_SWITCH = "Also serve on the local network";
export const NETWORK_WARNING =
  "Anyone on that network can then move the cover and switch the light — no password protects it.";

const REFRESH_MS = 2000;

export class AppSettings {
  readonly modal = new Modal("appsettings", "App settings");
  readonly cog = h("button", { type: "button", class: "btn icon-btn cog", title: "App settings", "aria-label": "App settings" }, "⚙");
  private closeBtn = h("button", { type: "button", class: "btn small", "aria-label": "Close" }, "Close");
  private serve = h("input", { type: "checkbox", id: "alpaca-serve" });
  private network = h("input", { type: "checkbox", id: "alpaca-network" });
  private warning = h("p", { class: "notice warn alpaca-warning" }, NETWORK_WARNING);
  private stateLine = h("p", { class: "alpaca-state" });
  private clientLine = h("p", { class: "alpaca-client" });
  private error = h("p", { class: "notice err", role: "alert", hidden: true });
  private state: AlpacaState | null = null;
  private saving = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private c: Controller) {
    this.cog.addEventListener("click", () => void this.open());
    this.closeBtn.addEventListener("click", () => this.close());
    this.modal.el.addEventListener("cancel", (e) => {
      if (this.saving) e.stopImmediatePropagation();
    });
    this.serve.addEventListener("change", () => void this.apply(this.serve.checked, this.serve.checked && this.network.checked));
    this.network.addEventListener("change", () => void this.apply(true, this.network.checked));
    this.modal.onClose(() => this.stopTimer());
    this.modal.el.append(
      h("div", { class: "sheet-head" }, h("h2", { class: "modal-title" }, "App settings"), this.closeBtn),
      h(
        "section",
        { class: "appsettings-section", "aria-labelledby": "alpaca-title" },
        h("h3", { id: "alpaca-title" }, "Astronomy software"),
        h("label", { class: "opt" }, this.serve, " ", ALPACA_SWITCH),
        h("p", { class: "hint" }, "Imaging programs (flat wizards, sequencers) then reach the panel open here as a CoverCalibrator, through the same rules as this page."),
        h("label", { class: "opt" }, this.network, " ", NETWORK_SWITCH),
        this.warning,
        this.stateLine,
        this.clientLine,
        this.error,
      ),
    );
  }

  async open(): Promise<void> {
    this.hideError();
    await this.read();
    this.modal.show();
    this.stopTimer();
    this.timer = setInterval(() => void this.read(), REFRESH_MS);
  }

  close(): void {
    if (this.saving) return;
    this.modal.close();
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async read(): Promise<void> {
    try {
      this.state = (await this.c.bridge.call("AlpacaState")) as AlpacaState;
    } catch (e) {
      this.showError(e);
    }
    this.sync();
  }

  private async apply(enabled: boolean, network: boolean): Promise<void> {
    if (this.saving) return;
    this.saving = true;
    this.hideError();
    this.sync();
    try {
      this.state = (await this.c.bridge.call("SetAlpaca", enabled, network)) as AlpacaState;
    } catch (e) {
      this.showError(e);
    }
    this.saving = false;
    this.sync();
  }

  private showError(e: unknown): void {
    setText(this.error, String((e as Error)?.message ?? e).replace(/^Error: /, ""));
    setHidden(this.error, false);
  }

  private hideError(): void {
    setHidden(this.error, true);
  }

  private sync(): void {
    const s = this.state;
    this.serve.checked = !!s?.enabled;
    this.network.checked = !!s?.enabled && !!s?.network;
    setDisabled(this.serve, this.saving);
    setDisabled(this.network, this.saving || !s?.enabled);
    setDisabled(this.closeBtn, this.saving);
    setHidden(this.warning, !s?.enabled);
    const lines = alpacaLines(s, this.saving);
    setText(this.stateLine, lines.state);
    setText(this.clientLine, lines.client);
    setHidden(this.clientLine, lines.client === "");
  }
}

export function registerAppSettings(c: Controller, ui: PageUi): AppSettings {
  const a = new AppSettings(c);
  ui.headerTools.appendChild(a.cog);
  return a;
}
