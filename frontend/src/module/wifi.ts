// The Wi-Fi tab: the module's current network with the network setup (scan
// list and an inline form that moves into the chosen row), and the direct-access
// network with its password. Typed passwords live only in their fields.
import { deviceKey, type ModuleSettings, type ScanRecord } from "../state";
import { h, isDisabled, keyed, setAttr, setClass, setDisabled, setHidden, setText, unkey } from "../ui/dom";
import { ModuleTab } from "./frame";
import { apPasswordError, networkChange, networkView, qualityLine, scanErrorText, signalText, str, type NetworkView } from "./rules";
import type { ModuleStore } from "./store";
import type { Controller } from "../controller";
import { badge, card, eyeButton, infoRow, passwordInput, setBadge, type InfoRow } from "./widgets";

export const WIFI_NOTE = "Your connection to the panel.";
export const BULLETS = "••••••••";
export const CONNECT_TOAST = "Connecting. Rejoin the selected network; use the direct network if connection fails.";
export const AP_SAVED_TOAST = "Password saved. Reconnect using the new password if direct access is active.";

/** The network the setup form is open for. */
type Choice = { hidden: true } | { hidden: false; ssid: string };

const sameChoice = (a: Choice | null, b: Choice | null): boolean =>
  !!a && !!b && a.hidden === b.hidden && (a.hidden || (b as { ssid: string }).ssid === (a as { ssid: string }).ssid);

interface AddressFields {
  ip: HTMLInputElement;
  mask: HTMLInputElement;
  gateway: HTMLInputElement;
  dns: HTMLInputElement;
}

let nextId = 0;
function field(label: string, input: HTMLInputElement, ...extra: Node[]): HTMLElement {
  const id = "wifi-" + ++nextId;
  input.id = id;
  return h("div", { class: "field" }, h("label", { for: id, class: "field-label" }, label), h("div", { class: "field-line" }, input, ...extra));
}
function textInput(maxLength: number, placeholder = ""): HTMLInputElement {
  return h("input", {
    type: "text", class: "input", maxlength: maxLength, autocomplete: "off", spellcheck: "false", placeholder: placeholder || undefined,
  });
}
/** Shows or hides a password; the eye says which. */
function toggleEye(input: HTMLInputElement, eye: HTMLButtonElement, show?: boolean): void {
  const on = show ?? input.type === "password";
  input.type = on ? "text" : "password";
  setAttr(eye, "aria-pressed", on ? "true" : "false");
}

export class WifiTab extends ModuleTab {
  readonly key = "wifi";
  protected readonly section = "network";
  readonly events = { forgetPassword: () => this.forget() };

  // current network
  private netBadge!: HTMLElement;
  private netName!: HTMLElement;
  private quality!: HTMLElement;
  private rows!: Record<"assign" | "ip" | "mask" | "gateway" | "dns" | "local", InfoRow>;
  private changeBtn!: HTMLButtonElement;
  private forgetBtn!: HTMLButtonElement;
  // setup
  setup!: HTMLElement;
  private scanLink!: HTMLButtonElement;
  private scanStatus!: HTMLElement;
  list!: HTMLElement;
  private formHome!: HTMLElement;
  form!: HTMLElement;
  nameField!: HTMLElement;
  nameInput!: HTMLInputElement;
  password!: HTMLInputElement;
  private passwordEye!: HTMLButtonElement;
  private auto!: HTMLInputElement;
  private manual!: HTMLInputElement;
  private addrBox!: HTMLElement;
  private addr!: AddressFields;
  private formErr!: HTMLElement;
  private connectBtn!: HTMLButtonElement;
  private choice: Choice | null = null;
  /** The last read number when a scan was started here; until a later read delivers the network, it counts as running. */
  private scanSeq = -1;
  // direct access
  private apBadge!: HTMLElement;
  private apRows!: Record<"name" | "addr" | "pw", InfoRow>;
  private revealEye!: HTMLButtonElement;
  private apChange!: HTMLButtonElement;
  apForm!: HTMLElement;
  apInput!: HTMLInputElement;
  private apEye!: HTMLButtonElement;
  private apErr!: HTMLElement;
  private apSave!: HTMLButtonElement;
  /** The revealed direct-access password and the module boot it was read in. */
  private revealed: { value: string; boot: unknown; key: string } | null = null;

  constructor(c: Controller, store: ModuleStore) {
    super(c, store);
    store.fastWhen(() => this.scanShown());
    store.onRestart(() => this.forgetReveal());
  }

  /** The network section in the types the tab shows; other forms read as absent. */
  private net(): NetworkView {
    return networkView(this.c.state.module?.network);
  }
  private settings(): ModuleSettings {
    return this.c.state.module?.settings ?? {};
  }
  private scanning(): boolean {
    return this.net().scanning || this.scanSeq >= this.store.readSeq("network");
  }
  /** The Wi-Fi tab is on screen with a scan running. */
  private scanShown(): boolean {
    const s = this.c.state;
    return s.view === "device" && s.tab === "wifi" && this.isBuilt() && !!s.module?.network && this.scanning();
  }

  // ---- building

  protected build(body: HTMLElement): void {
    body.append(h("p", { class: "sec-note" }, WIFI_NOTE), h("div", { class: "mod-grid" }, this.buildCurrent(), this.buildDirect()));
  }

  private buildCurrent(): HTMLElement {
    this.netBadge = badge();
    this.netName = h("div", { class: "mod-net-name" });
    this.quality = h("div", { class: "mod-net-quality" });
    this.rows = {
      assign: infoRow("IP assignment"),
      ip: infoRow("IP address"),
      mask: infoRow("Subnet mask"),
      gateway: infoRow("Gateway"),
      dns: infoRow("DNS server"),
      local: infoRow("Local address"),
    };
    this.changeBtn = h("button", { type: "button", class: "btn" }, "Change network");
    this.forgetBtn = h("button", { type: "button", class: "btn danger" }, "Forget");
    this.changeBtn.addEventListener("click", () => void this.changeNetwork());
    this.forgetBtn.addEventListener("click", () => void this.forgetNetwork());
    return card(
      "Current network",
      this.netBadge,
      this.netName,
      this.quality,
      h("div", { class: "mod-rows" }, ...Object.values(this.rows).map((r) => r.el)),
      h("div", { class: "sec-actions" }, this.changeBtn, this.forgetBtn),
      this.buildSetup(),
    );
  }

  private buildSetup(): HTMLElement {
    this.scanLink = h("button", { type: "button", class: "ctl-link" }, "Scan again");
    this.scanLink.addEventListener("click", () => void this.scan(this.scanLink));
    this.scanStatus = h("p", { class: "mod-scan-status", role: "status", hidden: true });
    this.list = h("div", { class: "mod-netlist", role: "list" });
    this.formHome = h("div", { class: "mod-form-home" });
    this.buildForm();
    this.formHome.append(this.form);
    this.setup = h(
      "div",
      { class: "mod-setup", hidden: true },
      h("div", { class: "mod-setup-head" }, h("h4", { class: "mod-setup-title" }, "Choose a network"), this.scanLink),
      this.scanStatus,
      this.list,
      this.formHome,
    );
    return this.setup;
  }

  private buildForm(): void {
    this.nameInput = textInput(32, "Enter network name");
    this.nameField = field("Network name", this.nameInput);
    this.password = passwordInput(63, "Leave empty for an open network");
    this.passwordEye = eyeButton("Show password");
    this.passwordEye.addEventListener("click", () => toggleEye(this.password, this.passwordEye));
    const group = "wifi-addr-" + ++nextId;
    this.auto = h("input", { type: "radio", name: group, value: "auto" });
    this.manual = h("input", { type: "radio", name: group, value: "manual" });
    for (const r of [this.auto, this.manual]) r.addEventListener("change", () => setHidden(this.addrBox, !this.manual.checked));
    this.addr = { ip: textInput(15), mask: textInput(15), gateway: textInput(15), dns: textInput(15) };
    this.addrBox = h(
      "div",
      { class: "mod-addr", hidden: true },
      field("IP address", this.addr.ip),
      field("Subnet mask", this.addr.mask),
      field("Gateway", this.addr.gateway),
      field("DNS server", this.addr.dns),
    );
    this.formErr = h("p", { class: "modal-status err-line", role: "alert" });
    this.connectBtn = h("button", { type: "button", class: "btn primary" }, "Connect");
    const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
    this.connectBtn.addEventListener("click", () => void this.connect());
    cancel.addEventListener("click", () => this.closeForm());
    this.form = h(
      "div",
      { class: "mod-form", hidden: true },
      this.nameField,
      field("Wi-Fi password", this.password, this.passwordEye),
      h(
        "fieldset",
        { class: "mod-radios" },
        h("legend", { class: "field-label" }, "IP address assignment"),
        h("label", null, this.auto, " Automatic"),
        h("label", null, this.manual, " Manual"),
      ),
      this.addrBox,
      this.formErr,
      h("div", { class: "sec-actions" }, this.connectBtn, cancel),
    );
  }

  private buildDirect(): HTMLElement {
    this.apBadge = badge();
    this.apRows = { name: infoRow("Network name"), addr: infoRow("Direct address"), pw: infoRow("Password") };
    this.revealEye = eyeButton("Show direct-access password");
    this.revealEye.addEventListener("click", () => void this.reveal());
    this.apRows.pw.el.append(this.revealEye);
    this.apChange = h("button", { type: "button", class: "btn" }, "Change password");
    this.apChange.addEventListener("click", () => this.openApForm());
    this.apInput = passwordInput(63);
    this.apEye = eyeButton("Show password");
    this.apEye.addEventListener("click", () => toggleEye(this.apInput, this.apEye));
    this.apErr = h("p", { class: "modal-status err-line", role: "alert" });
    this.apSave = h("button", { type: "button", class: "btn primary" }, "Save password");
    const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
    this.apSave.addEventListener("click", () => void this.saveApPassword());
    cancel.addEventListener("click", () => this.closeApForm());
    this.apForm = h(
      "div",
      { class: "mod-form", hidden: true },
      field("New direct-access password", this.apInput, this.apEye),
      this.apErr,
      h("div", { class: "sec-actions" }, this.apSave, cancel),
    );
    return card(
      "Direct access",
      this.apBadge,
      h("p", { class: "mod-text" }, "Turns on automatically when your Wi-Fi network is unavailable."),
      h("div", { class: "mod-rows" }, ...Object.values(this.apRows).map((r) => r.el)),
      h("div", { class: "sec-actions" }, this.apChange),
      this.apForm,
      h("p", { class: "mod-foot" }, "The direct network turns off when the panel joins your Wi-Fi."),
    );
  }

  // ---- updating

  protected update(): void {
    const s = this.c.state;
    const n = this.net();
    const set = this.settings();
    const locked = this.locked();

    const on = n.connected;
    setBadge(this.netBadge, on ? "Connected" : "Disconnected", on ? "lit" : "warn");
    setText(this.netName, n.ssid || "No saved network");
    setText(this.quality, qualityLine(s.module?.network));
    setText(this.rows.assign.value, n.assignment || (set.manual_ip === true ? "Manual" : "Automatic (DHCP)"));
    // No stale lease while not connected.
    const v = (x: string) => (on && x ? x : "—");
    setText(this.rows.ip.value, on ? n.station_ip || n.ip || "—" : "—");
    setText(this.rows.mask.value, v(n.mask));
    setText(this.rows.gateway.value, v(n.gateway));
    setText(this.rows.dns.value, v(n.dns));
    setText(this.rows.local.value, (str(set.hostname) || "vlm-nx") + ".local");
    setDisabled(this.changeBtn, locked || this.c.acting(this.changeBtn));
    setDisabled(this.forgetBtn, locked || !str(set.ssid) || this.c.acting(this.forgetBtn));

    const scanning = this.scanning();
    setDisabled(this.scanLink, scanning || locked || this.c.acting(this.scanLink));
    const status = scanning ? "Scanning…" : n.scan_error ? "Scan failed — " + scanErrorText(n.scan_error) : "";
    setText(this.scanStatus, status);
    setHidden(this.scanStatus, status === "");
    this.renderList(n.networks);
    setDisabled(this.connectBtn, locked || this.c.acting(this.connectBtn));

    // direct access
    const r = this.revealed;
    if (r && (r.key !== deviceKey(s) || r.boot !== s.module?.boot_id)) this.forgetReveal();
    setBadge(this.apBadge, n.ap_active ? "Active" : "Standby", n.ap_active ? "lit" : "");
    setText(this.apRows.name.value, n.ap_ssid || "vlmnx-" + str(set.name));
    setText(this.apRows.addr.value, n.ap_ip || "192.168.4.1");
    setText(this.apRows.pw.value, this.revealed ? this.revealed.value : BULLETS);
    setAttr(this.revealEye, "aria-pressed", this.revealed ? "true" : "false");
    setDisabled(this.revealEye, this.c.acting(this.revealEye));
    setDisabled(this.apChange, locked);
    setDisabled(this.apSave, locked || this.c.acting(this.apSave));
  }

  /** Rebuilds the list only when the scan result changes; an open form keeps its row, text and focus. */
  private renderList(nets: ScanRecord[]): void {
    const ch = this.choice;
    const missing = !!ch && !ch.hidden && !this.form.hidden && !nets.some((x) => x.ssid === ch.ssid) ? ch.ssid : null;
    const key = JSON.stringify([nets.map((x) => [x.ssid, x.rssi, x.bssid ?? ""]), missing]);
    if (!keyed(this.list, key, () => {})) return;
    const focus = this.form.contains(document.activeElement) ? (document.activeElement as HTMLInputElement) : null;
    const sel = focus && typeof focus.selectionStart === "number" ? [focus.selectionStart, focus.selectionEnd, focus.selectionDirection] : null;
    const rows: HTMLElement[] = nets.map((x) => this.row({ hidden: false, ssid: x.ssid }, x.ssid, signalText(x), "Select"));
    if (missing !== null) rows.push(this.row({ hidden: false, ssid: missing }, missing, "Not found in the latest scan", "Select"));
    rows.push(this.row({ hidden: true }, "Can’t find your network?", "Enter the name of a hidden or unlisted network.", "Enter name"));
    // The form leaves the old rows before they go.
    if (!this.form.hidden) this.formHome.append(this.form);
    this.list.replaceChildren(...rows);
    if (this.choice && !this.form.hidden) {
      const row = this.rowOf(this.choice);
      if (row) {
        this.markRows(row);
        row.append(this.form);
        if (focus) {
          focus.focus();
          if (sel) {
            try {
              focus.setSelectionRange(sel[0] as number, sel[1] as number, (sel[2] ?? "none") as "none");
            } catch {
              // radios and buttons have no selection
            }
          }
        }
      }
    }
  }

  private row(choice: Choice, title: string, sub: string, label: string): HTMLElement {
    const btn = h("button", { type: "button", class: "btn small" }, label);
    btn.addEventListener("click", (e) => this.select(choice, e.detail === 0));
    const el = h(
      "div",
      { class: "mod-netrow", role: "listitem" },
      h("div", { class: "mod-netrow-line" }, h("div", { class: "mod-netrow-text" }, h("span", { class: "mod-netrow-name" }, title), h("span", { class: "mod-netrow-sub" }, sub)), btn),
    );
    el.dataset.choice = JSON.stringify(choice);
    return el;
  }

  private rowOf(choice: Choice): HTMLElement | null {
    for (const el of this.list.children) {
      const c = JSON.parse((el as HTMLElement).dataset.choice ?? "null") as Choice | null;
      if (sameChoice(c, choice)) return el as HTMLElement;
    }
    return null;
  }

  private markRows(selected: HTMLElement | null): void {
    for (const el of this.list.children) {
      setClass(el, "selected", el === selected);
      setAttr(el, "aria-current", el === selected ? "true" : null);
    }
  }

  // ---- network setup

  private async changeNetwork(): Promise<void> {
    setHidden(this.setup, false);
    await this.scan(this.changeBtn);
  }

  private async scan(button: HTMLButtonElement): Promise<void> {
    await this.c.act(async () => {
      await this.store.op("wifi.scan");
      this.scanSeq = this.c.state.modSeq;
    }, button);
  }

  select(choice: Choice, byKeyboard: boolean): void {
    const row = this.rowOf(choice);
    if (!row) return;
    this.choice = choice;
    this.markRows(row);
    row.append(this.form);
    setHidden(this.form, false);
    setText(this.formErr, "");
    setHidden(this.nameField, !choice.hidden);
    this.nameInput.value = "";
    this.clearPassword();
    const set = this.settings();
    const manual = set.manual_ip === true;
    this.manual.checked = manual;
    this.auto.checked = !manual;
    setHidden(this.addrBox, !manual);
    this.addr.ip.value = str(set.ip);
    this.addr.mask.value = str(set.mask);
    this.addr.gateway.value = str(set.gateway);
    this.addr.dns.value = str(set.dns);
    if (byKeyboard) (choice.hidden ? this.nameInput : this.password).focus();
  }

  private clearPassword(): void {
    this.password.value = "";
    toggleEye(this.password, this.passwordEye, false);
  }

  /** Cancel, and every other way the form closes. */
  closeForm(): void {
    if (!this.form) return;
    setHidden(this.form, true);
    this.clearPassword();
    setText(this.formErr, "");
    this.choice = null;
    this.markRows(null);
    this.formHome.append(this.form);
    // A row kept only for the closed form goes with the next look.
    unkey(this.list);
  }

  private async connect(): Promise<void> {
    const c = this.c;
    const ch = this.choice;
    if (!ch || isDisabled(this.connectBtn)) return;
    const name = ch.hidden ? this.nameInput.value : ch.ssid;
    const r = networkChange(name, this.password.value, this.manual.checked, {
      ip: this.addr.ip.value, mask: this.addr.mask.value, gateway: this.addr.gateway.value, dns: this.addr.dns.value,
    });
    if ("error" in r) {
      setText(this.formErr, r.error);
      return;
    }
    setText(this.formErr, "");
    const ssid = String(r.change.ssid);
    if (c.state.device?.conn === "wifi") {
      const yes = await c.confirm(
        "Change the Wi-Fi network?",
        "The module joins " + ssid +
          "; this connection will drop. Reconnect from the device list afterwards (or over USB). If joining fails, the module offers its direct network.",
        "Connect",
      );
      if (!yes || this.choice !== ch) return;
    }
    const ok = await c.act(() => this.store.save(r.change, CONNECT_TOAST), this.connectBtn);
    if (ok && this.choice === ch) {
      this.closeForm();
      setHidden(this.setup, true);
    }
  }

  private async forgetNetwork(): Promise<void> {
    const c = this.c;
    const wifi = c.state.device?.conn === "wifi";
    const yes = await c.confirm(
      "Forget Wi-Fi network?",
      "The direct access network will become available." + (wifi ? " This connection will drop." : ""),
      "Forget",
      true,
    );
    if (!yes) return;
    await c.act(() => this.store.save({ ssid: "", password: "", manual_ip: false }, "Network forgotten"), this.forgetBtn);
  }

  // ---- direct access

  private async reveal(): Promise<void> {
    const c = this.c;
    if (this.revealed) {
      this.forgetReveal();
      c.render();
      return;
    }
    const key = deviceKey(c.state);
    await c.act(async () => {
      const value = await c.bridge.call<string>("RevealAPPassword");
      const s = c.state;
      if (deviceKey(s) !== key || s.view !== "device" || s.tab !== "wifi") return;
      this.revealed = { value: typeof value === "string" ? value : "", boot: s.module?.boot_id, key };
    }, this.revealEye);
  }

  private forgetReveal(): void {
    this.revealed = null;
    if (this.apRows) setText(this.apRows.pw.value, BULLETS);
  }

  private openApForm(): void {
    setHidden(this.apChange, true);
    setHidden(this.apForm, false);
    setText(this.apErr, "");
    this.apInput.focus();
  }

  closeApForm(): void {
    if (!this.apForm) return;
    this.apInput.value = "";
    toggleEye(this.apInput, this.apEye, false);
    setText(this.apErr, "");
    setHidden(this.apForm, true);
    setHidden(this.apChange, false);
  }

  private async saveApPassword(): Promise<void> {
    if (isDisabled(this.apSave)) return;
    const value = this.apInput.value;
    const err = apPasswordError(value);
    if (err) {
      setText(this.apErr, err);
      return;
    }
    setText(this.apErr, "");
    const ok = await this.c.act(() => this.store.save({ ap_password: value }, AP_SAVED_TOAST), this.apSave);
    if (ok) {
      this.forgetReveal();
      this.closeApForm();
    }
  }

  // ---- leaving

  /** Leaving the tab, Disconnect, a lost connection: revealed and typed passwords go. */
  forget(): void {
    this.forgetReveal();
    this.closeForm();
    this.closeApForm();
  }

  leave(): void {
    this.forget();
  }

  protected override dropContent(): void {
    this.forget();
  }
}
