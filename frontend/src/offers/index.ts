// The update offers under the error banner and the two update dialogs:
// "Firmware update" and "Control Panel update".
import type { Controller } from "../controller";
import { errorText } from "../state";
import type { DownloadProgress, PackageView } from "../types";
import { h, setAttr, setDisabled, setHidden, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import type { PageUi } from "../ui/page";
import { Feeds } from "./feeds";
import {
  appNotice, appView, DISMISS_TITLE, downloadLine, firmwareKey, firmwareNotice, firmwareView, installLabel, reviewed,
} from "./rules";

function showError(el: HTMLElement, text: string): void {
  setText(el, text);
  setHidden(el, text === "");
}

function closeButton(): HTMLButtonElement {
  return h("button", { type: "button", class: "btn small", "aria-label": "Close" }, "Close");
}

/** One slim notice with "Review update" and a dismiss cross. */
class Notice {
  readonly el = h("div", { class: "notice offer", role: "status", hidden: true });
  private text = h("span", { class: "offer-text" });
  readonly review = h("button", { type: "button", class: "btn small" }, "Review update");
  readonly dismiss = h("button", { type: "button", class: "btn small icon-btn", title: DISMISS_TITLE, "aria-label": DISMISS_TITLE }, "×");

  constructor(kind: string) {
    this.el.classList.add("offer-" + kind);
    this.el.append(this.text, this.review, this.dismiss);
  }

  show(text: string | null): void {
    setHidden(this.el, text === null);
    if (text !== null) setText(this.text, text);
  }
}

export class FirmwareDialog {
  readonly modal = new Modal("fwupdate", "Firmware update");
  private checking = h("p", { class: "modal-text", role: "status" }, "Checking for firmware updates…");
  private error = h("p", { class: "notice err", role: "alert", hidden: true });
  private body = h("div", { class: "offer-body", hidden: true });
  private title = h("h3", { class: "info-title" });
  private badge = h("span", { class: "badge", hidden: true });
  private versions = h("p", { class: "offer-versions" });
  private notes = h("p", { class: "offer-notes" });
  private progress = h("div", { class: "offer-progress", hidden: true });
  private bar = h("progress", { class: "fw-bar", max: 100, value: 0, "aria-label": "Download progress" });
  private barText = h("p", { class: "offer-progress-text" });
  readonly action = h("button", { type: "button", class: "btn primary" });
  private downloadError = "";
  private downloading = false;

  constructor(private c: Controller, private feeds: Feeds) {
    const close = closeButton();
    close.addEventListener("click", () => this.modal.close());
    this.progress.append(this.bar, this.barText);
    this.body.append(h("div", { class: "info-head" }, this.title, this.badge), this.versions, this.notes, this.progress);
    this.modal.el.append(
      h("div", { class: "sheet-head" }, h("h2", { class: "modal-title" }, "Firmware update"), close),
      this.checking,
      this.error,
      this.body,
      h("div", { class: "modal-actions" }, this.action),
    );
    this.action.addEventListener("click", () => void this.act());
  }

  open(): void {
    if (this.modal.isOpen) return;
    setHidden(this.progress, true);
    this.downloadError = "";
    this.modal.show();
    void this.feeds.checkFirmware();
  }

  private async act(): Promise<void> {
    const s = this.c.state;
    const fw = this.feeds.fw;
    const d = reviewed(s, fw);
    if (fw.check?.fwLoaded && d) {
      this.modal.close();
      void this.c.selectTab("device", "firmware");
      return;
    }
    const ctx = this.feeds.context();
    this.downloadError = "";
    this.bar.value = 0;
    setText(this.barText, "");
    setHidden(this.progress, false);
    this.downloading = true;
    this.sync();
    try {
      const pkg = await this.c.bridge.call<PackageView>("DownloadUpdate");
      s.pkg = pkg;
      this.c.toast("Firmware " + pkg.version + " downloaded and loaded", "ok");
      if (this.modal.isOpen && this.feeds.context() === ctx) {
        this.modal.close();
        if (d) void this.c.selectTab("device", "firmware");
      }
    } catch (e) {
      this.downloadError = errorText(e);
    } finally {
      this.downloading = false;
      this.c.render();
    }
  }

  onDownload(p: DownloadProgress): void {
    const line = downloadLine(p?.done, p?.total);
    if (!line) return;
    this.bar.value = line.percent;
    setText(this.barText, line.text);
  }

  sync(): void {
    if (!this.modal.isOpen) return;
    const fw = this.feeds.fw;
    setHidden(this.checking, !fw.pending);
    showError(this.error, this.downloadError || fw.error);
    const v = firmwareView(this.c.state, fw);
    setHidden(this.body, !v);
    setHidden(this.action, !v?.action);
    if (!v) return;
    setText(this.title, v.title);
    setText(this.versions, v.versions);
    setText(this.notes, v.notes);
    setHidden(this.notes, v.notes === "");
    setHidden(this.badge, !v.badge);
    setText(this.badge, v.badge?.text ?? "");
    this.badge.classList.toggle("lit", !!v.badge?.lit);
    setText(this.action, v.action ?? "");
    setDisabled(this.action, this.downloading);
  }
}

export class AppDialog {
  readonly modal = new Modal("appupdate", "Control Panel update");
  private checking = h("p", { class: "modal-text", role: "status" }, "Checking for app updates…");
  private error = h("p", { class: "notice err", role: "alert", hidden: true });
  private section = h("div", { class: "offer-body", hidden: true });
  private headline = h("h3", { class: "info-title" });
  private installed = h("p", { class: "offer-versions" });
  private notes = h("p", { class: "offer-notes" });
  readonly install = h("button", { type: "button", class: "btn primary" }, installLabel(undefined));
  readonly downloadPage = h("button", { type: "button", class: "btn", hidden: true }, "Open download page");
  private handing = false;
  /** The program refused to replace itself and named the download page. */
  private refusedToPage = false;

  constructor(private c: Controller, private feeds: Feeds) {
    const close = closeButton();
    close.addEventListener("click", () => this.modal.close());
    this.section.append(this.headline, this.installed, this.notes);
    this.modal.el.append(
      h("div", { class: "sheet-head" }, h("h2", { class: "modal-title" }, "Control Panel update"), close),
      this.checking,
      this.error,
      this.section,
      h("div", { class: "modal-actions" }, this.downloadPage, this.install),
    );
    this.install.addEventListener("click", () => void this.hand(false));
    this.downloadPage.addEventListener("click", () => void this.hand(true));
  }

  setOs(os: string | undefined): void {
    setText(this.install, installLabel(os));
  }

  open(): void {
    if (this.modal.isOpen) return;
    this.modal.show();
    void this.feeds.checkApp();
  }

  private async hand(page: boolean): Promise<void> {
    const page_ = this.feeds.app.check?.appPage ?? "";
    if (this.handing || !page_) return;
    this.handing = true;
    this.sync();
    try {
      await this.c.bridge.call(page ? "OpenDownloadPage" : "OpenAppInstaller", page_);
      if (page) this.c.toast("Download page opened", "ok");
    } catch (e) {
      const text = errorText(e);
      this.feeds.app.error = text;
      // Installed from a package or built from source: the new version comes from the download page.
      if (!page && /download page/.test(text)) this.refusedToPage = true;
    } finally {
      this.handing = false;
      this.c.render();
    }
  }

  sync(): void {
    if (!this.modal.isOpen) return;
    const app = this.feeds.app;
    setHidden(this.checking, !app.pending);
    showError(this.error, app.error);
    const v = appView(app, this.c.state.info?.version ?? "");
    setHidden(this.section, !v);
    const canInstall = !!v?.install;
    // A copy that cannot replace itself (installed from a package or built from source) offers the download page.
    const pageOffered = this.refusedToPage || this.c.state.info?.appUpdate === "download";
    setHidden(this.install, !canInstall || pageOffered);
    setHidden(this.downloadPage, !canInstall || !pageOffered);
    setDisabled(this.install, this.handing);
    setDisabled(this.downloadPage, this.handing);
    if (!v) return;
    setText(this.headline, v.headline);
    setText(this.installed, v.installed);
    setText(this.notes, v.notes);
    setHidden(this.notes, v.notes === "");
  }
}

/** The offers and both dialogs; App settings uses the feeds and the Control Panel dialog. */
export class Offers {
  readonly feeds: Feeds;
  readonly firmware: FirmwareDialog;
  readonly app: AppDialog;
  readonly el = h("div", { class: "offers" });
  private appNotice = new Notice("app");
  private fwNotice = new Notice("firmware");

  constructor(private c: Controller) {
    this.feeds = new Feeds(c);
    this.firmware = new FirmwareDialog(c, this.feeds);
    this.app = new AppDialog(c, this.feeds);
    this.el.append(this.appNotice.el, this.fwNotice.el);
    this.appNotice.review.addEventListener("click", () => this.app.open());
    this.appNotice.dismiss.addEventListener("click", () => {
      const v = this.feeds.app.check?.appVersion;
      if (v) this.feeds.dismissed.app.add(v);
      c.render();
    });
    this.fwNotice.review.addEventListener("click", () => this.firmware.open());
    this.fwNotice.dismiss.addEventListener("click", () => {
      const d = reviewed(c.state, this.feeds.fw);
      const check = this.feeds.fw.check;
      if (d && check) this.feeds.dismissed.firmware.add(firmwareKey(d, check));
      c.render();
    });
    c.pages.provide("offers", {
      checkApp: () => void this.feeds.checkApp(),
      checkFirmware: () => void this.feeds.checkFirmware(),
      context: () => this.feeds.context(),
      openFirmware: () => this.firmware.open(),
    });
    c.pages.listen({
      info: (info) => this.app.setOs(info?.os),
      sync: () => this.sync(),
      download: (d) => this.firmware.onDownload(d),
    });
  }

  private sync(): void {
    const s = this.c.state;
    this.appNotice.show(appNotice(this.feeds.app, this.feeds.dismissed));
    this.fwNotice.show(firmwareNotice(s, this.feeds.fw, this.feeds.dismissed));
    setAttr(this.el, "aria-label", "Update offers");
    this.firmware.sync();
    this.app.sync();
  }
}

export function registerOffers(c: Controller, ui: PageUi): Offers {
  const o = new Offers(c);
  ui.offers.appendChild(o.el);
  return o;
}
