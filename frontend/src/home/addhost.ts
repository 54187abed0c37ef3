// "Add by address…": asks for the host of a panel's WiFi module and probes it alone,
// for networks where the module does not answer the broadcast.
import type { Controller } from "../controller";
import { errorText } from "../state";
import type { NetDevice } from "../types";
import { h, isDisabled, setClass, setDisabled, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import { foundToast } from "./cards";
import { homeIcon } from "./icons";

export class AddHostDialog {
  readonly modal = new Modal("addhost", "Add a WiFi panel");
  readonly input = h("input", {
    type: "text", class: "input", id: "addhost-host", placeholder: "vlm-nx.local or 192.168.1.40",
    autocomplete: "off", spellcheck: "false", "aria-labelledby": "addhost-title", "aria-describedby": "addhost-text",
  });
  readonly addBtn = h("button", { type: "button", class: "btn primary" }, "Add");
  readonly status = h("p", { class: "modal-status", role: "status" });
  /** An AddHost call is on its way; Add stays disabled, even in a reopened dialog. */
  private pending = false;

  constructor(private c: Controller, private refresh: () => Promise<void>) {
    const close = h("button", { type: "button", class: "btn icon-btn small", "aria-label": "Close" }, homeIcon("close"));
    close.addEventListener("click", () => this.modal.close());
    this.modal.el.append(
      h("div", { class: "addhost-head" }, h("h2", { class: "modal-title", id: "addhost-title" }, "Add a WiFi panel"), close),
      h(
        "p",
        { class: "modal-text", id: "addhost-text" },
        "Enter the host name or IP address of the panel's WiFi controller (factory name ",
        h("code", null, "vlm-nx.local"),
        ").",
      ),
      this.input,
      this.status,
      h("div", { class: "modal-actions" }, this.addBtn),
    );
    this.addBtn.addEventListener("click", () => void this.add());
    this.input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      if (!isDisabled(this.addBtn)) this.addBtn.click();
    });
  }

  open(): void {
    this.say("", false);
    this.modal.show();
    this.input.focus();
  }

  async add(): Promise<void> {
    const host = this.input.value.trim();
    if (!host || this.pending) return;
    // The answer reports only into the opening that asked.
    const gen = this.modal.gen;
    const same = () => this.modal.isOpen && this.modal.gen === gen;
    this.say("Contacting " + host + "…", true);
    this.pending = true;
    setDisabled(this.addBtn, true);
    try {
      const d = await this.c.bridge.call<NetDevice>("AddHost", host);
      if (same()) {
        this.say("", false);
        this.modal.close();
      }
      this.c.toast(foundToast(d), "ok");
      void this.refresh();
    } catch (e) {
      if (same()) this.say(errorText(e), false);
    } finally {
      this.pending = false;
      setDisabled(this.addBtn, false);
    }
  }

  private say(text: string, busy: boolean): void {
    setText(this.status, text);
    setClass(this.status, "busy", busy);
  }
}
