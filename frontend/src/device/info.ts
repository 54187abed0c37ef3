// Device → Information: the open panel, its Wi-Fi module and the connection route,
// with restarts, the module's identity editor and the route switch.
import type { Controller } from "../controller";
import type { Page } from "../pages";
import { busyText, connected, ctxNow, flashing, moduleRoute, moduleTabsVisible, type PageState } from "../state";
import type { DeviceCard, DeviceInfo, Status } from "../types";
import { h, keyed, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import type { IdentityEditor, Timers } from "./identity";
import {
  connectionText, IDENTITY, moduleNote, moduleRows, moduleView, otherRoute, panelFree, panelRows, routeName, type Row,
} from "./rules";

/** The card list is read again at most this often while Information is shown. */
export const CARDS_MS = 5000;

function rowList(el: Element, rows: Row[]): void {
  keyed(el, JSON.stringify(rows), () =>
    el.replaceChildren(
      ...rows.map(([k, v]) =>
        h("div", { class: "info-row" }, h("span", { class: "info-label" }, k), h("span", { class: "info-value" }, v)),
      ),
    ),
  );
}

function card(cls: string, ...children: HTMLElement[]): HTMLElement {
  return h("div", { class: "info-card " + cls }, ...children);
}

export class InfoPage implements Page {
  readonly key = "info";
  private root = h("div", { class: "info-page" });

  // panel card
  private panelCard: HTMLElement;
  private panelTitle = h("h3", { class: "info-title" });
  private panelBadge = h("span", { class: "badge" });
  private panelRows = h("div", { class: "info-rows" });
  readonly restartPanel = h("button", { type: "button", class: "btn" }, "Restart panel");

  // module card
  private moduleCard: HTMLElement;
  private moduleBadge = h("span", { class: "badge lit" });
  private identity = h("div", { class: "info-rows identity-rows" });
  private nameValue = h("span", { class: "info-value" });
  private hostValue = h("span", { class: "info-value" });
  readonly editName = h("button", { type: "button", class: "btn small", "aria-label": IDENTITY.name.title }, "Edit");
  readonly editHost = h("button", { type: "button", class: "btn small", "aria-label": IDENTITY.hostname.title }, "Edit");
  private moduleRowsEl = h("div", { class: "info-rows" });
  private moduleText = h("p", { class: "info-text" });
  readonly restartModule = h("button", { type: "button", class: "btn" }, "Restart module");

  // connection card
  private connBadge = h("span", { class: "badge lit" });
  private connTitle = h("h3", { class: "info-title" });
  private connText = h("p", { class: "info-text" });
  readonly useRoute = h("button", { type: "button", class: "btn" });

  private timer: unknown = null;

  constructor(private c: Controller, private editor: IdentityEditor, private timers: Timers) {
    this.panelCard = card(
      "panel-card",
      h("div", { class: "info-head" }, this.panelTitle, this.panelBadge),
      this.panelRows,
      h("div", { class: "sec-actions" }, this.restartPanel),
    );
    this.identity.append(
      h("div", { class: "info-row" }, h("span", { class: "info-label" }, "Device name"), this.nameValue, this.editName),
      h("div", { class: "info-row" }, h("span", { class: "info-label" }, "Local hostname"), this.hostValue, this.editHost),
    );
    this.moduleCard = card(
      "module-card",
      h("div", { class: "info-head" }, h("h3", { class: "info-title" }, "Wi-Fi module"), this.moduleBadge),
      this.identity,
      this.moduleRowsEl,
      this.moduleText,
      h("div", { class: "sec-actions" }, this.restartModule),
    );
    const connCard = card(
      "conn-card",
      h("div", { class: "info-head" }, this.connTitle, this.connBadge),
      this.connText,
      h("div", { class: "sec-actions" }, this.useRoute),
    );
    this.root.append(
      h("p", { class: "sec-eyebrow" }, "Device"),
      h("p", { class: "sec-note" }, "Connected device details."),
      h("div", { class: "info-grid" }, this.panelCard, this.moduleCard),
      connCard,
    );
    this.restartPanel.addEventListener("click", () => void this.rebootPanel());
    this.restartModule.addEventListener("click", () => void this.rebootModule());
    this.editName.addEventListener("click", () => this.editor.open("name", this.editName));
    this.editHost.addEventListener("click", () => this.editor.open("hostname", this.editHost));
    this.useRoute.addEventListener("click", () => void this.switchRoute());
  }

  private get s(): PageState {
    return this.c.state;
  }

  private shown(): boolean {
    const s = this.s;
    return s.view === "device" && s.tab === "device" && s.sec === "info";
  }

  enter(): void {
    if (this.timer === null) {
      this.timer = this.timers.setInterval(() => this.tick(), CARDS_MS);
    }
  }

  leave(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  private tick(): void {
    if (!this.shown()) return this.leave();
    // A failed module read is tried again here rather than on every render.
    const s = this.s;
    if (moduleRoute(s) && !s.module && !s.moduleLoading && s.moduleError) void this.c.pages.services.module.read(true);
    void this.readCards();
  }

  /** Reads the card list (no search) unless one was read or asked for lately. */
  async readCards(): Promise<void> {
    const s = this.s;
    // A board being written restarts and comes back on its own; the list waits for that.
    if (flashing(s) || s.cardsLoading || this.timers.now() - s.cardsAt < CARDS_MS) return;
    s.cardsAt = this.timers.now();
    s.cardsLoading = true;
    const ctx = ctxNow(s);
    try {
      const list = await this.c.bridge.call<DeviceCard[] | null>("Devices");
      if (ctxNow(s) !== ctx) return;
      s.cards = list ?? [];
    } catch {
      // The next round asks again.
      return;
    } finally {
      s.cardsLoading = false;
    }
    this.c.render();
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.s;
    const d = s.device;
    if (!d) return;
    const c = this.c;
    const on = connected(s);
    const busy = busyText(s) !== "";

    // panel
    setText(this.panelTitle, d.label + " panel");
    setText(this.panelBadge, on ? "Connected" : "Disconnected");
    setClass(this.panelBadge, "lit", on);
    setClass(this.panelBadge, "warn", !on);
    rowList(this.panelRows, panelRows(s));
    setDisabled(this.restartPanel, !panelFree(s) || c.acting(this.restartPanel));

    // module
    const tabs = moduleTabsVisible(s);
    setHidden(this.moduleCard, !tabs);
    setClass(this.panelCard, "wide", !tabs);
    if (tabs) this.renderModule();

    // connection
    const route = d.conn === "wifi" ? "wifi" : "usb";
    setText(this.connBadge, routeName(route));
    setText(this.connTitle, "Connected over " + routeName(route) + " (" + d.address + ")");
    const text = connectionText(s);
    setText(this.connText, text);
    setHidden(this.connText, text === "");
    const other = otherRoute(s);
    setHidden(this.useRoute, !other);
    if (other) setText(this.useRoute, "Use " + routeName(other));
    setDisabled(this.useRoute, busy || c.acting(this.useRoute));

    if (moduleRoute(s) && !s.module && !s.moduleLoading && !s.moduleError) void c.pages.services.module.read(true);
    if (this.shown()) void this.readCards();
  }

  private renderModule(): void {
    const s = this.s;
    const m = s.module;
    const route = moduleRoute(s);
    setText(this.moduleBadge, moduleView(s));
    setHidden(this.identity, !(route && m));
    if (route && m) {
      const name = m.settings?.name;
      const host = m.settings?.hostname;
      setText(this.nameValue, name ? String(name) : "—");
      setText(this.hostValue, host ? host + ".local" : "—");
      const off = !m.settings || !!m.maintenance || busyText(s) !== "";
      setDisabled(this.editName, off);
      setDisabled(this.editHost, off);
    }
    rowList(this.moduleRowsEl, moduleRows(s));
    const note = moduleNote(s);
    setText(this.moduleText, note);
    setHidden(this.moduleText, note === "");
    setHidden(this.restartModule, !(route && m));
    setDisabled(this.restartModule, busyText(s) !== "" || this.c.acting(this.restartModule));
  }

  private async rebootPanel(): Promise<void> {
    const c = this.c;
    const ok = await c.confirm(
      "Restart the panel?",
      "The panel restarts and reconnects in a few seconds. A moving cover stops.",
      "Restart",
    );
    if (!ok || !panelFree(this.s)) return;
    await c.act(async () => {
      await c.callInContext("Reboot");
      c.toast("Panel restarted");
    }, this.restartPanel);
  }

  private async rebootModule(): Promise<void> {
    const c = this.c;
    const ok = await c.confirm(
      "Restart the Wi-Fi module?",
      "The module restarts; network control and Alpaca pause for a few seconds. Panel settings are kept and the panel is not restarted.",
      "Restart module",
    );
    if (!ok || !moduleRoute(this.s)) return;
    await c.act(async () => {
      await c.callInContext("ModuleOp", "module.restart", { confirm: true });
      c.toast("Wi-Fi module restarting");
    }, this.restartModule);
  }

  private async switchRoute(): Promise<void> {
    const c = this.c;
    const s = this.s;
    const d = s.device;
    const route = otherRoute(s);
    if (!d || !route) return;
    const ok = await c.confirm(
      "Use the " + routeName(route) + " connection?",
      "The current connection is closed and the panel is opened again over " +
        (route === "wifi" ? "its Wi-Fi module." : "USB.") +
        " Nothing running is resumed.",
      "Switch",
    );
    if (!ok || s.device !== d) return;
    await c.act(async () => {
      const next = await c.bridge.call<DeviceInfo | null>("ConnectRoute", d.cardId, route);
      const st = await c.bridge.call<Status>("GetStatus");
      s.settings = null;
      s.presets = null;
      s.module = null;
      s.settingsError = "";
      s.presetsError = "";
      s.moduleError = "";
      s.ctxGen++;
      if (next) s.device = next;
      s.status = st;
      try {
        const list = await c.bridge.call<DeviceCard[] | null>("Devices");
        s.cardsAt = this.timers.now();
        // Without an answer the old list stays.
        if (list) s.cards = list;
      } catch {
        // kept as it was
      }
      await c.showDevice(s.tab, true);
      c.pages.services.offers.checkFirmware();
      c.toast("Connected over " + routeName(route));
    }, this.useRoute);
  }
}
