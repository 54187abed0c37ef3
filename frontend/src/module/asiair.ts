// The ASIAIR tab: finding and choosing the ASIAIR, the plan automation switch
// and its configuration, and what the automation in the module is doing. The
// automation itself runs in the module; this page only shows and configures it.
import type { Controller } from "../controller";
import { ctxNow, flashing, type ModuleAsiair, type ModuleSettings } from "../state";
import { h, isDisabled, keyed, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import { AirEditorDialog } from "./asiair_editor";
import {
  activityBadge, connectionActive, connectionBadge, COVER_ADVICE, coverLists, deepScanNote, deviceLine, devicesOf,
  deviceTitle, errorLine, filterMark, filterOf, filterPosition, flatSummary, inactivityClosure, inactivitySummary,
  isSelected, panelOperation, planLine, savedDeviceLine, scanHasRun, scanProgress, selectRefusal, slotValues,
  toggleInEffect, wheelSize,
} from "./asiair_rules";
import { ModuleTab } from "./frame";
import { REREAD_MS, type ModuleStore } from "./store";
import { badge, card, infoRow, setBadge, type InfoRow } from "./widgets";

export const AIR_HEADING = "ASIAIR plan automation";
export const AIR_NOTE =
  "Let your imaging plan control the panel over the network. The ASIAIR cable is set under Device → ASIAIR cable.";
export const AIR_OP = "asiair.action";

function switchInput(label: string): HTMLInputElement {
  return h("input", { type: "checkbox", role: "switch", class: "switch", "aria-label": label });
}

export class AsiairTab extends ModuleTab {
  readonly key = "asiair";
  protected readonly section = "asiair";
  readonly editor: AirEditorDialog;

  // connection
  private connBadge!: HTMLElement;
  private savedName!: HTMLElement;
  private savedLine!: HTMLElement;
  private forgetBtn!: HTMLButtonElement;
  private errLine!: HTMLElement;
  private connectBtn!: HTMLButtonElement;
  private reconnect!: HTMLInputElement;
  private scanArea!: HTMLElement;
  private addrToggle!: HTMLButtonElement;
  private addrForm!: HTMLElement;
  addrInput!: HTMLInputElement;
  private addrSave!: HTMLButtonElement;
  // plan
  private planBadge!: HTMLElement;
  planSwitch!: HTMLInputElement;
  private planLabel!: HTMLElement;
  private planText!: HTMLElement;
  private editBtn!: HTMLButtonElement;
  private summary!: HTMLElement;
  // activity
  private actBadge!: HTMLElement;
  private actRows!: Record<"target" | "operation" | "filter" | "idle", InfoRow>;
  private slotTable!: HTMLElement;
  private eventList!: HTMLElement;

  constructor(c: Controller, store: ModuleStore) {
    super(c, store);
    this.editor = new AirEditorDialog(c, store);
  }

  private air(): ModuleAsiair {
    return this.c.state.module?.asiair ?? {};
  }
  private settings(): ModuleSettings {
    return this.c.state.module?.settings ?? {};
  }
  private boot(): string {
    return String(this.c.state.module?.boot_id ?? "");
  }
  private hasHost(): boolean {
    const host = this.settings().air_host;
    return typeof host === "string" && host !== "";
  }

  // ---- building

  protected build(body: HTMLElement): void {
    const head = h("div", { class: "air-head" }, h("h3", { class: "air-title" }, AIR_HEADING), h("span", { class: "badge warn nodot" }, "Experimental"));
    body.append(
      head,
      h("p", { class: "sec-note" }, AIR_NOTE),
      h("div", { class: "mod-grid" }, this.buildConnection(), this.buildPlan()),
      this.buildActivity(),
    );
  }

  private buildConnection(): HTMLElement {
    this.connBadge = badge();
    this.savedName = h("div", { class: "mod-net-name" });
    this.savedLine = h("div", { class: "mod-net-quality" });
    this.forgetBtn = h("button", { type: "button", class: "btn danger" }, "Forget");
    this.forgetBtn.addEventListener("click", () => void this.forget());
    this.errLine = h("p", { class: "err-line", role: "alert" });
    this.connectBtn = h("button", { type: "button", class: "btn primary" }, "Connect");
    this.connectBtn.addEventListener("click", () => void this.connectOrDisconnect());
    this.reconnect = switchInput("Auto reconnect");
    this.reconnect.addEventListener("change", () => void this.saveReconnect());
    this.scanArea = h("div", { class: "air-scan" });
    return card(
      "ASIAIR connection",
      this.connBadge,
      h("div", { class: "air-saved" }, h("div", { class: "air-saved-text" }, this.savedName, this.savedLine), this.forgetBtn),
      this.errLine,
      h("div", { class: "sec-actions" }, this.connectBtn),
      h(
        "div",
        { class: "air-switch-row" },
        h("div", { class: "air-switch-text" }, h("span", { class: "air-switch-title" }, "Auto reconnect"), h("span", { class: "mod-text" }, "Reconnect when the saved ASIAIR becomes available.")),
        this.reconnect,
      ),
      h("div", { class: "mod-setup" }, this.scanArea, this.buildAddress()),
    );
  }

  /** The manual address row is built once so typing survives a changing scan. */
  private buildAddress(): HTMLElement {
    this.addrToggle = h("button", { type: "button", class: "btn small" }, "Enter address");
    this.addrInput = h("input", {
      type: "text", class: "input", maxlength: 63, placeholder: "192.168.1.42", autocomplete: "off", spellcheck: "false", id: "air-address",
    });
    this.addrSave = h("button", { type: "button", class: "btn primary" }, "Save & connect");
    this.addrToggle.addEventListener("click", () => this.toggleAddress());
    this.addrSave.addEventListener("click", () => void this.saveAddress());
    this.addrInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        if (!isDisabled(this.addrSave)) this.addrSave.click();
      }
    });
    this.addrForm = h(
      "div",
      { class: "mod-form", hidden: true },
      h("div", { class: "field" }, h("label", { for: "air-address", class: "field-label" }, "IP address or hostname"), this.addrInput),
      h("div", { class: "sec-actions" }, this.addrSave),
    );
    return h(
      "div",
      { class: "mod-netrow air-address" },
      h(
        "div",
        { class: "mod-netrow-line" },
        h("div", { class: "mod-netrow-text" }, h("span", { class: "mod-netrow-name" }, "Enter address manually"), h("span", { class: "mod-netrow-sub" }, "Connect using a known IP address or hostname.")),
        this.addrToggle,
      ),
      this.addrForm,
    );
  }

  private buildPlan(): HTMLElement {
    this.planBadge = badge();
    this.planSwitch = switchInput("Plan automation");
    this.planLabel = h("span", { class: "switch-state" });
    this.planText = h("p", { class: "mod-text" });
    this.planSwitch.addEventListener("change", () => void this.changePlan());
    this.editBtn = h("button", { type: "button", class: "btn" }, "Edit configuration");
    this.editBtn.addEventListener("click", () => {
      if (!isDisabled(this.editBtn)) this.editor.open();
    });
    this.summary = h("div", { class: "air-summary", hidden: true });
    return card(
      "Plan settings",
      this.planBadge,
      h("div", { class: "mod-enable-head" }, h("span", { class: "air-switch-title" }, "Plan automation"), h("label", { class: "switch-wrap" }, this.planSwitch, this.planLabel)),
      this.planText,
      h("div", { class: "sec-actions" }, this.editBtn),
      this.summary,
    );
  }

  private buildActivity(): HTMLElement {
    this.actBadge = badge();
    this.actRows = {
      target: infoRow("Target"),
      operation: infoRow("Panel operation"),
      filter: infoRow("Filter wheel position"),
      idle: infoRow("Inactivity closure"),
    };
    this.slotTable = h("div", { class: "air-activity-slots", hidden: true });
    this.eventList = h("div", { class: "air-events" });
    return card(
      "Current activity",
      this.actBadge,
      h("div", { class: "mod-rows" }, ...Object.values(this.actRows).map((r) => r.el)),
      this.slotTable,
      h("details", { class: "air-events-box" }, h("summary", null, "Recent events"), this.eventList),
    );
  }

  // ---- updating

  protected update(): void {
    const s = this.c.state;
    const m = s.module!;
    const a = this.air();
    const set = this.settings();
    const locked = this.locked();
    this.editor.guard();

    // connection
    const conn = typeof a.connection === "string" ? a.connection : "";
    const b = connectionBadge(conn);
    setBadge(this.connBadge, b.text, b.tone);
    const name = typeof set.air_name === "string" ? set.air_name : "";
    setText(this.savedName, name || "No saved device");
    setText(this.savedLine, savedDeviceLine(set));
    const host = this.hasHost();
    setHidden(this.forgetBtn, !host);
    setDisabled(this.forgetBtn, locked || this.c.acting(this.forgetBtn));
    setText(this.errLine, errorLine(a.error));
    setHidden(this.errLine, this.errLine.textContent === "");
    setText(this.connectBtn, connectionActive(conn) ? "Disconnect" : "Connect");
    setDisabled(this.connectBtn, !host || locked || this.c.acting(this.connectBtn));
    if (!this.c.acting(this.reconnect)) this.reconnect.checked = set.air_reconnect === true;
    setDisabled(this.reconnect, locked || this.c.acting(this.reconnect));
    this.renderScan(a, set, conn, locked);
    setText(this.addrToggle, this.addrForm.hidden ? "Enter address" : "Cancel");
    setDisabled(this.addrSave, locked || conn === "Connecting" || this.c.acting(this.addrSave));

    // plan
    const t = s.airToggle;
    const inEffect = toggleInEffect(t, ctxNow(s), this.boot(), this.store.settingsReadAt(), this.store.clock.now());
    if (t && !inEffect) s.airToggle = null;
    const enabled = inEffect ? t!.want : set.air_enabled === true;
    this.planSwitch.checked = enabled;
    setDisabled(this.planSwitch, !host || locked || (inEffect && t!.pending));
    setText(this.planLabel, enabled ? "On" : "Off");
    setBadge(this.planBadge, enabled ? "Enabled" : "Disabled", enabled ? "lit" : "");
    setText(this.planText, planLine(host, enabled));
    setDisabled(this.editBtn, locked);
    this.renderSummary(enabled, set);

    // activity
    const running = set.air_enabled === true;
    const panel = m.panel ?? null;
    const controllable = panel?.healthy !== false && !m.maintenance && !flashing(s) && panel?.controllable !== false;
    setBadge(this.actBadge, activityBadge(running, a, controllable), "");
    setText(this.actRows.target.value, (typeof a.target === "string" && a.target) || "—");
    setText(this.actRows.operation.value, panelOperation(panel));
    const perFilter = set.air_filter_enabled === true;
    const wheel = wheelSize(set);
    const filter = filterOf(a);
    setText(this.actRows.filter.value, filterPosition(filter, perFilter, wheel));
    setText(this.actRows.idle.value, inactivityClosure(running, a, set));
    this.renderSlots(perFilter, wheel, set, filter);
    this.renderEvents(a.events);
  }

  /** The scan's header, progress, devices and deep scan; rebuilt only when what they show changes. */
  private renderScan(a: ModuleAsiair, set: ModuleSettings, conn: string, locked: boolean): void {
    const devices = devicesOf(a);
    const key = JSON.stringify([
      devices, a.scanning, a.scan_done, a.scan_total, a.scan_phase, a.scan_id, a.scan_finished, a.scan_error, conn,
      a.deep_scan_allowed, a.deep_scan_reason, set.air_mac, set.air_host, locked,
    ]);
    keyed(this.scanArea, key, (area) => {
      const scanning = a.scanning === true;
      const connecting = conn === "Connecting";
      const scanLink = h("button", { type: "button", class: "ctl-link" }, scanHasRun(a) ? "Scan again" : "Find devices");
      setDisabled(scanLink, scanning || connecting || locked);
      scanLink.addEventListener("click", () => void this.op({ action: "scan" }, scanLink));
      const cancel = h("button", { type: "button", class: "ctl-link", hidden: !scanning }, "Cancel");
      cancel.addEventListener("click", () => void this.op({ action: "cancel_scan" }, cancel));
      const progress = scanProgress(a);
      const rows = devices.map((d) => {
        const line = h("div", { class: "mod-netrow-line" }, h("div", { class: "mod-netrow-text" }, h("span", { class: "mod-netrow-name" }, deviceTitle(d)), h("span", { class: "mod-netrow-sub" }, deviceLine(d))));
        const selected = isSelected(d, set.air_mac);
        if (selected) line.append(h("span", { class: "badge lit" }, "Selected"));
        else {
          const btn = h("button", { type: "button", class: "btn small" }, "Select & connect");
          const refusal = selectRefusal(d);
          const mac = typeof d.mac === "string" ? d.mac : "";
          setDisabled(btn, refusal !== "" || mac === "" || locked || connecting);
          if (refusal) btn.title = refusal;
          btn.addEventListener("click", () =>
            void this.op({ action: "select", scan_id: a.scan_id, ip: d.ip, mac }, btn, "ASIAIR selected; connecting"));
          line.append(btn);
        }
        const row = h("div", { class: "mod-netrow", role: "listitem" }, line);
        setClass(row, "selected", selected);
        return row;
      });
      const parts: HTMLElement[] = [
        h("div", { class: "mod-setup-head" }, h("h4", { class: "mod-setup-title" }, "Choose an ASIAIR"), h("span", { class: "air-links" }, scanLink, cancel)),
      ];
      if (progress) parts.push(h("p", { class: "mod-scan-status", role: "status" }, progress));
      if (rows.length) parts.push(h("div", { class: "mod-netlist air-devices", role: "list" }, ...rows));
      if (a.scan_finished === true && !scanning) {
        const note = deepScanNote(a);
        const deep = h("button", { type: "button", class: "btn small" }, "Deep scan");
        setDisabled(deep, a.deep_scan_allowed !== true || locked || connecting);
        if (isDisabled(deep)) deep.title = note;
        deep.addEventListener("click", () => void this.op({ action: "deep_scan" }, deep));
        parts.push(
          h(
            "div",
            { class: "mod-netrow air-deep" },
            h("div", { class: "mod-netrow-line" }, h("div", { class: "mod-netrow-text" }, h("span", { class: "mod-netrow-name" }, "Missing your ASIAIR?"), h("span", { class: "mod-netrow-sub" }, note)), deep),
          ),
        );
      }
      area.replaceChildren(...parts);
    });
  }

  private renderSummary(enabled: boolean, set: ModuleSettings): void {
    setHidden(this.summary, !enabled);
    if (!enabled) return;
    const key = JSON.stringify([
      set.air_close_bias, set.air_close_dark, set.air_filter_enabled, set.air_wheel_size, set.air_brightness,
      set.air_slot_brightness, set.idle_enabled, set.idle_minutes,
    ]);
    keyed(this.summary, key, (el) => {
      const lists = coverLists(set);
      const flat = flatSummary(set);
      const item = (title: string, ...content: (Node | null)[]) =>
        h("div", { class: "air-summary-item" }, h("h4", { class: "air-summary-title" }, title), ...content);
      el.replaceChildren(
        item(
          "Cover behaviour",
          h("p", { class: "mod-text" }, "Opens for ", h("strong", null, lists.open), " frames. Closes for ", h("strong", null, lists.close), " frames. At the end of a completed Plan, the light turns off and the cover closes."),
          h("p", { class: "mod-text air-advice" }, COVER_ADVICE),
        ),
        item(
          "Flat illumination",
          h("p", { class: "mod-text" }, flat.text),
          flat.slots.length ? h("ul", { class: "air-slot-list" }, ...flat.slots.map((t) => h("li", null, t))) : null,
        ),
        item("Inactivity", h("p", { class: "mod-text" }, inactivitySummary(set))),
      );
    });
  }

  private renderSlots(perFilter: boolean, wheel: number, set: ModuleSettings, filter: { slot: number; state: string }): void {
    setHidden(this.slotTable, !perFilter);
    if (!perFilter) return;
    const values = slotValues(set).slice(0, wheel);
    const mark = filterMark(filter);
    keyed(this.slotTable, JSON.stringify([values, mark]), (el) => {
      const rows = values.map((v, i) => {
        const n = i + 1;
        const marked = mark && mark.slot === n ? mark : null;
        const row = h("tr", null, h("td", null, String(n) + (marked ? " · " + marked.word : "")), h("td", null, String(v)));
        if (marked) row.className = "air-mark " + marked.tone;
        return row;
      });
      el.replaceChildren(
        h("table", { class: "air-slot-table" }, h("thead", null, h("tr", null, h("th", null, "Slot"), h("th", null, "Flat frame brightness"))), h("tbody", null, ...rows)),
      );
    });
  }

  /** The module's events, verbatim and in its order; an unchanged list is left alone. */
  private renderEvents(list: unknown): void {
    const events = Array.isArray(list) ? list.filter((e): e is string => typeof e === "string") : [];
    keyed(this.eventList, JSON.stringify(events), (el) => {
      if (!events.length) el.replaceChildren(h("p", { class: "mod-text" }, "No ASIAIR events in this session."));
      else el.replaceChildren(h("ol", { class: "air-event-list" }, ...events.map((e) => h("li", null, e))));
    });
  }

  // ---- actions

  private op(args: Record<string, unknown>, button: HTMLButtonElement, toast = ""): Promise<boolean> {
    return this.c.act(() => this.store.op(AIR_OP, args, toast), button);
  }

  private async connectOrDisconnect(): Promise<void> {
    if (isDisabled(this.connectBtn)) return;
    const conn = this.air().connection;
    await this.op({ action: connectionActive(typeof conn === "string" ? conn : "") ? "disconnect" : "connect" }, this.connectBtn);
  }

  private async forget(): Promise<void> {
    const yes = await this.c.confirm("Forget ASIAIR?", "Plan automation will be disabled.", "Forget", true);
    if (!yes) return;
    await this.c.act(
      () =>
        this.store.save(
          { air_enabled: false, air_host: "", air_mac: "", air_name: "", air_mdns: "", air_firmware: "" },
          "ASIAIR forgotten",
        ),
      this.forgetBtn,
    );
  }

  private async saveReconnect(): Promise<void> {
    const want = this.reconnect.checked;
    const ok = await this.c.act(() => this.store.save({ air_reconnect: want }), this.reconnect);
    if (!ok && this.isBuilt()) this.reconnect.checked = !want;
  }

  private toggleAddress(): void {
    const open = this.addrForm.hidden;
    setHidden(this.addrForm, !open);
    setText(this.addrToggle, open ? "Cancel" : "Enter address");
    if (open) this.addrInput.focus();
    else this.addrInput.value = "";
  }

  private async saveAddress(): Promise<void> {
    if (isDisabled(this.addrSave)) return;
    const value = this.addrInput.value.trim();
    if (!value) {
      this.c.toast("Enter an IP address or hostname", "err");
      return;
    }
    const ok = await this.op({ action: "address", value }, this.addrSave, "Address saved; connecting");
    if (ok && this.isBuilt() && this.addrInput.value.trim() === value) {
      this.addrInput.value = "";
      setHidden(this.addrForm, true);
      setText(this.addrToggle, "Enter address");
    }
  }

  /** The plan switch: one change at a time, shown as wanted until a later read confirms it. */
  private async changePlan(): Promise<void> {
    const c = this.c;
    const s = c.state;
    const ctx = ctxNow(s);
    const boot = this.boot();
    if (!s.module || toggleInEffect(s.airToggle, ctx, boot, this.store.settingsReadAt(), this.store.clock.now())) {
      c.render();
      return;
    }
    const want = this.planSwitch.checked;
    const change = { ctx, boot, want, pending: true, doneAt: 0 };
    s.airToggle = change;
    c.render();
    await c.act(async () => {
      try {
        await c.callInContext("ModuleSettings", { air_enabled: want });
        if (s.airToggle === change) {
          change.pending = false;
          change.doneAt = this.store.clock.now();
          c.toast(want ? "Plan automation enabled" : "Plan automation off");
        }
      } catch (e) {
        if (s.airToggle === change) s.airToggle = null;
        throw e;
      } finally {
        this.store.clock.setTimeout(() => {
          if (ctxNow(c.state) === ctx) void this.store.read(true);
        }, REREAD_MS);
      }
    });
  }

  // ---- leaving

  protected override dropContent(): void {
    if (this.editor.isOpen) this.editor.forceClose();
  }
}
