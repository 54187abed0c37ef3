// The "App settings" dialog, opened by the cog button in the header: where updates
// come from (release channel and repository), the program's own updates, serving the
// open panel to astronomy software over ASCOM Alpaca, and the logs folder.
import type { Controller } from "../controller";
import { registerOffers, type Offers } from "../offers";
import { applyDisabled, restoreDisabled, statusLine } from "../offers/rules";
import { errorText } from "../state";
import type { Source } from "../types";
import { h, setAttr, setClass, setDisabled, setHidden, setText } from "../ui/dom";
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

  // where updates come from
  private installed = h("p", { class: "hint app-installed" });
  private production = h("button", { type: "button", class: "btn", "aria-pressed": "false" }, "Production");
  private beta = h("button", { type: "button", class: "btn", "aria-pressed": "false" }, "Beta");
  private checkNow = h("button", { type: "button", class: "btn" }, "Check now");
  private status = h("span", { class: "app-status", role: "status" });
  private review = h("button", { type: "button", class: "btn link", hidden: true }, "Review update");
  private repo = h("input", { type: "url", id: "app-repository", required: true, autocomplete: "off", spellcheck: "false" });
  private applyUrl = h("button", { type: "submit", class: "btn" }, "Apply URL");
  private restore = h("button", { type: "button", class: "btn" }, "Restore default");
  private logsBtn = h("button", { type: "button", class: "btn" }, "Open logs folder");
  private srcError = h("p", { class: "notice err src-error", role: "alert", hidden: true });
  private source: Source | null = null;
  private srcSaving = false;

  constructor(private c: Controller, private offers: Offers) {
    this.cog.addEventListener("click", () => void this.open());
    this.closeBtn.addEventListener("click", () => this.close());
    // Before the dialog's own handler: Escape does nothing while saving.
    this.modal.el.addEventListener(
      "cancel",
      (e) => {
        if (this.saving || this.srcSaving) {
          e.preventDefault();
          e.stopImmediatePropagation();
        }
      },
      { capture: true },
    );
    this.production.addEventListener("click", () => this.choose("production"));
    this.beta.addEventListener("click", () => this.choose("beta"));
    this.checkNow.addEventListener("click", () => {
      if (this.srcSaving || this.offers.feeds.app.pending) return;
      void this.offers.feeds.checkApp();
    });
    this.review.addEventListener("click", () => this.offers.app.open());
    const form = h("form", { class: "repo-form" }, h("label", { for: "app-repository" }, "Repository URL"), this.repo,
      h("div", { class: "sec-actions" }, this.applyUrl, this.restore));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (this.source) void this.applySource({ ...this.source, repository: this.repo.value.trim() }, true);
    });
    this.repo.addEventListener("input", () => {
      this.hideSrcError();
      this.syncSource();
    });
    this.restore.addEventListener("click", () => this.restoreDefault());
    this.logsBtn.addEventListener("click", () => void this.openLogs());
    c.pages.listen({ sync: () => this.syncSource() });
    this.serve.addEventListener("change", () => void this.apply(this.serve.checked, this.serve.checked && this.network.checked));
    this.network.addEventListener("change", () => void this.apply(true, this.network.checked));
    this.modal.onClose(() => this.stopTimer());
    this.modal.el.append(
      h("div", { class: "sheet-head" }, h("h2", { class: "modal-title" }, "App settings"), this.closeBtn),
      this.installed,
      h(
        "section",
        { class: "appsettings-section", "aria-labelledby": "channel-title" },
        h("h3", { id: "channel-title" }, "Release channel"),
        h("p", { class: "hint" }, "For Control Panel and firmware updates."),
        h("div", { class: "seg", role: "group", "aria-labelledby": "channel-title" }, this.production, this.beta),
      ),
      h(
        "section",
        { class: "appsettings-section", "aria-labelledby": "appupd-title" },
        h("h3", { id: "appupd-title" }, "Control Panel updates"),
        h("div", { class: "app-status-row" }, this.checkNow, this.status, this.review),
      ),
      h("section", { class: "appsettings-section" }, form),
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
      h(
        "section",
        { class: "appsettings-section", "aria-labelledby": "diag-title" },
        h("h3", { id: "diag-title" }, "Diagnostics"),
        h("div", { class: "sec-actions" }, this.logsBtn),
      ),
      this.srcError,
    );
  }

  async open(): Promise<void> {
    let source: Source | null;
    try {
      source = await this.c.bridge.call<Source | null>("UpdateSource");
    } catch (e) {
      this.c.showError(e);
      return;
    }
    this.source = { repository: source?.repository ?? "", channel: source?.channel ?? "production" };
    setText(this.installed, "Installed version " + (this.c.state.info?.version ?? ""));
    this.repo.value = this.source.repository;
    this.hideSrcError();
    this.hideError();
    this.syncSource();
    await this.read();
    this.modal.show();
    this.stopTimer();
    this.timer = setInterval(() => void this.read(), REFRESH_MS);
  }

  close(): void {
    if (this.saving || this.srcSaving) return;
    this.modal.close();
  }

  private get defaultRepository(): string {
    return this.c.state.info?.defaultRepository ?? "";
  }

  private choose(channel: string): void {
    if (!this.source || this.source.channel === channel) return;
    void this.applySource({ ...this.source, channel }, false);
  }

  private restoreDefault(): void {
    if (this.srcSaving || !this.source) return;
    const def = this.defaultRepository;
    this.repo.value = def;
    this.hideSrcError();
    if (this.source.repository !== def) void this.applySource({ ...this.source, repository: def }, true);
    else this.syncSource();
  }

  /** Stores the source; the back end's normalised answer becomes the saved one. */
  private async applySource(next: Source, setField: boolean): Promise<void> {
    if (this.srcSaving) return;
    this.hideSrcError();
    this.srcSaving = true;
    this.syncSource();
    try {
      const saved = await this.c.bridge.call<Source>("SetUpdateSource", next);
      this.source = { repository: saved?.repository ?? next.repository, channel: saved?.channel ?? next.channel };
      if (setField) this.repo.value = this.source.repository;
      const sv = this.c.pages.services.offers;
      sv.checkApp();
      sv.checkFirmware();
    } catch (e) {
      this.showSrcError(e);
    }
    this.srcSaving = false;
    this.syncSource();
  }

  private async openLogs(): Promise<void> {
    this.hideSrcError();
    try {
      await this.c.bridge.call("OpenLogsFolder");
    } catch (e) {
      this.showSrcError(e);
    }
  }

  private showSrcError(e: unknown): void {
    setText(this.srcError, errorText(e));
    setHidden(this.srcError, false);
  }

  private hideSrcError(): void {
    setHidden(this.srcError, true);
  }

  /** Channel buttons, URL buttons, the field, the close button and the status line follow the state. */
  private syncSource(): void {
    const saving = this.srcSaving;
    const src = this.source;
    for (const [btn, ch] of [[this.production, "production"], [this.beta, "beta"]] as const) {
      setAttr(btn, "aria-pressed", src?.channel === ch ? "true" : "false");
      setClass(btn, "lit", src?.channel === ch);
      setDisabled(btn, saving);
    }
    setDisabled(this.applyUrl, applyDisabled(src, this.repo.value, saving));
    setDisabled(this.restore, restoreDisabled(src, this.repo.value, this.defaultRepository, saving));
    this.repo.readOnly = saving;
    setDisabled(this.closeBtn, saving || this.saving);
    const feed = this.offers.feeds.app;
    const line = statusLine(feed, src?.channel, saving);
    setText(this.status, line.text);
    setClass(this.status, "err", line.error);
    setHidden(this.review, !line.review);
    setDisabled(this.checkNow, saving || feed.pending);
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
    setDisabled(this.closeBtn, this.saving || this.srcSaving);
    setHidden(this.warning, !s?.enabled);
    const lines = alpacaLines(s, this.saving);
    setText(this.stateLine, lines.state);
    setText(this.clientLine, lines.client);
    setHidden(this.clientLine, lines.client === "");
  }
}

export function registerAppSettings(c: Controller, ui: PageUi, offers: Offers = registerOffers(c, ui)): AppSettings {
  const a = new AppSettings(c, offers);
  ui.headerTools.appendChild(a.cog);
  return a;
}
