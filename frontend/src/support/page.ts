// Device → Support: the support file, the Wi-Fi module's own recording, and the
// command console with the USB conversation and raw protocol commands.
import type { Controller } from "../controller";
import { moduleView } from "../device/rules";
import type { FirmwarePage } from "../firmware/page";
import { RecoveryDisclosure } from "../firmware/recovery";
import type { FormDialog } from "../module/form";
import { setBadge } from "../module/widgets";
import type { ModuleStore } from "../module/store";
import type { EnterOptions, Page } from "../pages";
import { busyText, connected, errorText, moduleTabsVisible, moduleRoute, pushLog, updateMode, usbRoute, type PageState } from "../state";
import type { LogLine } from "../types";
import { h, keyed, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import {
  arrow, COLLECTING, COMMAND_MAX, CONSOLE_FILE, consoleText, FILTERS, histAdd, histDown, histUp, lineVisible, localError,
  RECORDING_TEXT, recordingBadge, recordingOn, recordingReachable, recordingRows, SUPPORT_TEXT, supportSavedText, VIEW_MAX,
  visibleLines, viewLines, type ConsoleFilter, type ConsoleView, type SupportAnswer,
} from "./rules";

function card(cls: string, title: string, badge: HTMLElement | null, ...content: HTMLElement[]): HTMLElement {
  return h(
    "section",
    { class: "info-card support-card " + cls },
    h("div", { class: "info-head" }, h("h3", { class: "info-title" }, title), badge),
    ...content,
  );
}

function toggle(label: string, on: boolean): HTMLInputElement {
  const input = h("input", { type: "checkbox", role: "switch", class: "switch", "aria-label": label });
  input.checked = on;
  return input;
}

export class SupportPage implements Page {
  readonly key = "support";
  private root = h("div", { class: "support-page" });

  // support information
  readonly saveSupport = h("button", { type: "button", class: "btn primary" }, "Download support information");
  readonly supportStatus = h("p", { class: "support-status", role: "status" });

  // module recording
  private recCard: HTMLElement;
  private recBadge = h("span", { class: "badge" });
  private recRows = h("div", { class: "info-rows" });
  readonly recButton = h("button", { type: "button", class: "btn" });

  readonly recovery: RecoveryDisclosure;

  // command console, inside the Recovery disclosure
  private consoleCard: HTMLElement;
  private filterButtons = new Map<ConsoleFilter, HTMLButtonElement>();
  readonly showPolling = toggle("Show polling", false);
  readonly follow = toggle("Follow", true);
  readonly copy = h("button", { type: "button", class: "btn small" }, "Copy");
  readonly save = h("button", { type: "button", class: "btn small" }, "Save");
  readonly clear = h("button", { type: "button", class: "btn small" }, "Clear");
  readonly view = h("div", { class: "console-view", role: "log", "aria-label": "Console", tabindex: "0" });
  readonly input = h("input", {
    type: "text", class: "input console-input", placeholder: "GPOS", maxlength: String(COMMAND_MAX),
    spellcheck: "false", autocomplete: "off", autocapitalize: "characters", "aria-label": "Command",
  });
  readonly send = h("button", { type: "button", class: "btn" }, "Send");
  private v: ConsoleView = { filter: "all", showPolling: false };

  readonly events = { log: (l: LogLine) => this.addLine(l) };

  constructor(private c: Controller, private store: ModuleStore, private firmware: FirmwarePage, form: FormDialog) {
    this.recovery = new RecoveryDisclosure(c, firmware, form);
    const info = card(
      "support-info",
      "Support information",
      null,
      h("p", { class: "info-text" }, SUPPORT_TEXT),
      h("div", { class: "sec-actions" }, this.saveSupport),
      this.supportStatus,
    );
    this.recCard = card(
      "recording-card",
      "Wi-Fi module recording",
      this.recBadge,
      h("p", { class: "info-text" }, RECORDING_TEXT),
      this.recRows,
      h("div", { class: "sec-actions" }, this.recButton),
    );
    const filters = h("div", { class: "segmented", role: "group", "aria-label": "Console filter" });
    for (const f of FILTERS) {
      const b = h("button", { type: "button", class: "seg", "aria-pressed": String(f.key === this.v.filter) }, f.label);
      b.addEventListener("click", () => this.setFilter(f.key));
      this.filterButtons.set(f.key, b);
      filters.append(b);
    }
    const sw = (input: HTMLInputElement, label: string) => h("label", { class: "console-switch" }, input, h("span", {}, label));
    const code = (t: string) => h("code", {}, t);
    this.consoleCard = card(
      "console-card",
      "Command console",
      null,
      h("div", { class: "console-tools" }, filters, sw(this.showPolling, "Show polling"), sw(this.follow, "Follow"), this.copy, this.save, this.clear),
      this.view,
      h("div", { class: "console-line" }, h("span", { class: "console-bracket" }, "["), this.input, h("span", { class: "console-bracket" }, "]"), this.send),
      h("p", { class: "field-help" }, "NX7 commands as in the protocol, e.g. ", code("GPOS"), ", ", code("GACC"), ". ↑ / ↓ recall earlier commands. USB only."),
    );
    this.recovery.inner.append(this.consoleCard);
    this.root.append(info, this.recCard, this.recovery.el);

    this.saveSupport.addEventListener("click", () => void this.downloadSupport());
    this.recButton.addEventListener("click", () => void this.toggleRecording());
    this.showPolling.addEventListener("change", () => {
      this.v = { ...this.v, showPolling: this.showPolling.checked };
      this.redraw();
    });
    this.follow.addEventListener("change", () => {
      if (this.follow.checked) this.toEnd();
    });
    this.copy.addEventListener("click", () => void this.copyLines());
    this.save.addEventListener("click", () => void this.c.act(() => this.c.bridge.call("SaveText", CONSOLE_FILE, this.text()), this.save));
    this.clear.addEventListener("click", () => {
      this.c.state.logs.splice(0);
      this.view.replaceChildren();
    });
    this.send.addEventListener("click", () => void this.sendCommand());
    this.input.addEventListener("keydown", (e) => {
      const s = this.c.state;
      if (e.key === "Enter") {
        e.preventDefault();
        void this.sendCommand();
      } else if (e.key === "ArrowUp") {
        e.preventDefault();
        const t = histUp(s);
        if (t !== null) this.input.value = t;
      } else if (e.key === "ArrowDown") {
        e.preventDefault();
        this.input.value = histDown(s);
      }
    });
    this.redraw();
  }

  private get s(): PageState {
    return this.c.state;
  }

  enter(how?: EnterOptions): void {
    const s = this.s;
    if (how?.recovery) this.recovery.open();
    void this.firmware.load();
    if (moduleTabsVisible(s) && moduleRoute(s)) void this.c.pages.services.module.read(true);
  }

  // ---- support information

  private async downloadSupport(): Promise<void> {
    await this.c.act(async () => {
      setText(this.supportStatus, COLLECTING);
      try {
        const answer = await this.c.bridge.call<SupportAnswer>("SaveSupport");
        setText(this.supportStatus, supportSavedText(answer));
      } catch (e) {
        setText(this.supportStatus, "");
        throw e;
      }
    }, this.saveSupport);
  }

  // ---- module recording

  private async toggleRecording(): Promise<void> {
    const on = !recordingOn(this.s);
    await this.c.act(() => this.store.op("debug.set", { enabled: on }, on ? "Recording started" : "Recording stopped"), this.recButton);
  }

  // ---- command console

  private setFilter(f: ConsoleFilter): void {
    this.v = { ...this.v, filter: f };
    for (const [k, b] of this.filterButtons) b.setAttribute("aria-pressed", String(k === f));
    this.redraw();
  }

  private lineEl(l: LogLine): HTMLElement {
    const el = h("div", { class: "console-row kind-" + l.kind }, h("span", { class: "console-time" }, l.time + "  "), arrow(l.kind) + l.text);
    if (l.poll) el.classList.add("poll");
    return el;
  }

  private toEnd(): void {
    this.view.scrollTop = this.view.scrollHeight;
  }

  /** The view drawn again from the stored lines, at its end. */
  private redraw(): void {
    this.view.replaceChildren(...viewLines(this.s.logs, this.v).map((l) => this.lineEl(l)));
    this.toEnd();
  }

  /** A stored line; shown when it passes the filter. */
  private addLine(l: LogLine): void {
    if (!lineVisible(l, this.v)) return;
    this.view.append(this.lineEl(l));
    while (this.view.childElementCount > VIEW_MAX) this.view.firstElementChild!.remove();
    if (this.follow.checked) this.toEnd();
  }

  private text(): string {
    return consoleText(visibleLines(this.s.logs, this.v));
  }

  private async copyLines(): Promise<void> {
    try {
      await navigator.clipboard.writeText(this.text());
      this.c.toast("Copied");
    } catch (e) {
      this.c.showError(e);
    }
  }

  private async sendCommand(): Promise<void> {
    const text = this.input.value.trim();
    this.input.value = "";
    if (!text) return;
    const s = this.s;
    histAdd(s, text);
    try {
      // Sent as typed: the session normalises and checks it; the reply arrives as log lines.
      await this.c.bridge.call("Command", text);
    } catch (e) {
      const line = localError(errorText(e), new Date());
      pushLog(s, line);
      this.addLine(line);
    }
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.s;
    const busy = busyText(s) !== "";

    setHidden(this.recCard, !moduleTabsVisible(s));
    const badge = recordingBadge(s);
    setBadge(this.recBadge, badge.text, badge.tone);
    setClass(this.recBadge, "pulse", badge.pulse);
    setClass(this.recBadge, "dot", badge.pulse);
    const rows = recordingRows(s, moduleView(s));
    keyed(this.recRows, JSON.stringify(rows), () =>
      this.recRows.replaceChildren(
        ...rows.map(([k, v]) => h("div", { class: "info-row" }, h("span", { class: "info-label" }, k), h("span", { class: "info-value" }, v))),
      ),
    );
    const recording = recordingOn(s);
    setText(this.recButton, recording ? "Stop recording" : "Start recording");
    setClass(this.recButton, "primary", !recording);
    if (!this.c.acting(this.recButton)) setDisabled(this.recButton, !recordingReachable(s) || busy);

    const consoleShown = usbRoute(s) && !updateMode(s);
    setHidden(this.consoleCard, !consoleShown);
    this.recovery.render(consoleShown);
    const canSend = connected(s) && !busy;
    setDisabled(this.input, !canSend);
    setDisabled(this.send, !canSend);
  }
}
