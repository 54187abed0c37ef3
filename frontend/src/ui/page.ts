// The page's frame: header, error banner, start screen, device view with its tabs
// and Device sections, toasts and dialogs, and the render cycle that keeps them
// in step with the page state.
import type { Controller, Ui } from "../controller";
import { autoOffLine, generalLine, headerLines, stateBadge, stopShown, tabKeyTarget, tabStates } from "../logic";
import { flashing, MODULE_TABS, moduleTabsVisible, TAB_LABELS, TABS, updateMode, type Section, type Tab } from "../state";
import { DeviceTab, later } from "./devicetab";
import { h, icon, isControl, isDisabled, keyed, setAttr, setClass, setDisabled, setHidden, setText } from "./dom";
import { anyModalOpen, ConfirmDialog } from "./modal";
import { Toasts } from "./toasts";

export { LATER_TEXT } from "./devicetab";

/** Widths up to this use the compact layout; touch-first screens up to the second. */
export const COMPACT_QUERY = "(max-width: 1024px), (max-width: 1440px) and (hover: none) and (pointer: coarse)";

export class PageUi implements Ui {
  readonly toasts: Toasts;
  readonly confirmDialog = new ConfirmDialog();
  /** The Device tab, which holds the sections; it registers like every other tab. */
  readonly deviceTab: DeviceTab;
  compact = false;

  // header
  readonly headerTools = h("div", { class: "hdr-tools" });
  private devHead = h("div", { class: "devhead", hidden: true });
  private devLine = h("div", { class: "devline" });
  private devSub = h("div", { class: "devsub" });
  private badge = h("span", { class: "badge" });
  readonly stopBtn = h("button", { type: "button", class: "btn stop", title: "Stop the cover (Esc)" }, icon("stop"), "STOP");
  readonly disconnectBtn = h("button", { type: "button", class: "btn" }, "Disconnect");
  readonly closeBtn = h("button", { type: "button", class: "btn" }, "Close");

  // content
  readonly notices = h("div", { class: "notices" });
  private banner = h("div", { class: "banner", role: "alert", hidden: true });
  /** The update offers, under the error banner. */
  readonly offers = h("div", { class: "offers-slot" });
  private bannerText = h("span", { class: "banner-text" });
  readonly home = h("section", { class: "home", "aria-labelledby": "home-title" });
  readonly homeBody = h("div", { class: "home-body" });
  readonly device = h("section", { class: "device", hidden: true });
  private tabBar = h("div", { class: "tabbar", role: "tablist", "aria-label": "Device tabs" });
  private tabBtns = {} as Record<Tab, HTMLButtonElement>;
  readonly tabPanels = {} as Record<Tab, HTMLElement>;
  readonly tabBodies = {} as Record<Tab, HTMLElement>;
  private updNote = h(
    "div",
    { class: "notice warn update-note", hidden: true },
    h("b", null, "This NX7 is in update mode."),
    " Choose a .vlm file and start the recovery under Support → Recovery.",
  );
  private general = h("div", { class: "general", hidden: true });
  private generalText = h("span", { class: "general-text" });
  private autoOff = h("div", { class: "autooff", hidden: true });

  constructor(private c: Controller, root: HTMLElement, clock?: { setTimeout(fn: () => void, ms: number): unknown }) {
    this.deviceTab = new DeviceTab(c);
    c.pages.add(this.deviceTab);
    this.toasts = new Toasts(clock);
    root.replaceChildren(this.buildHeader(), this.buildMain(), this.toasts.el);
    this.watchLayout();
    document.addEventListener("keydown", (e) => {
      // A popover or field that handled Escape itself marks it so.
      if (e.key === "Escape" && !e.defaultPrevented) this.c.onEscape();
    });
    c.attach(this);
  }

  // ---- building

  private buildHeader(): HTMLElement {
    this.stopBtn.addEventListener("click", () => this.c.stopCover());
    this.disconnectBtn.addEventListener("click", () => void this.c.disconnect(this.disconnectBtn));
    this.closeBtn.addEventListener("click", () => this.c.quit());
    this.devHead.append(
      h("span", { class: "sep", "aria-hidden": "true" }),
      h("div", { class: "devtext" }, this.devLine, this.devSub),
      this.badge,
    );
    return h(
      "header",
      { class: "top" },
      h(
        "div",
        { class: "top-inner" },
        h(
          "div",
          { class: "brand" },
          icon("logo", "logo"),
          h("div", { class: "brand-text" }, h("span", { class: "brand-name" }, "Velmora"), h("span", { class: "brand-app" }, "NX7 Control Panel")),
        ),
        this.headerTools,
        this.devHead,
        h("div", { class: "hdr-actions" }, this.stopBtn, this.disconnectBtn, this.closeBtn),
      ),
    );
  }

  private buildMain(): HTMLElement {
    this.banner.append(
      icon("alert", "icon banner-icon"),
      this.bannerText,
      h("button", { type: "button", class: "btn small", onclick: () => this.hideBanner() }, "Dismiss"),
    );
    this.home.append(h("h1", { id: "home-title", class: "page-title" }, "Devices"), this.homeBody);

    for (const tab of TABS) {
      const btn = h("button", {
        type: "button", role: "tab", class: "tab", id: "tab-" + tab, "aria-controls": "panel-" + tab,
        "aria-selected": "false", tabindex: "-1",
      }, TAB_LABELS[tab]);
      btn.addEventListener("click", () => void this.c.selectTab(tab));
      this.tabBtns[tab] = btn;
      this.tabBar.appendChild(btn);
      const panel = h("div", { class: "tabpanel", role: "tabpanel", id: "panel-" + tab, "aria-labelledby": "tab-" + tab, hidden: true });
      this.tabPanels[tab] = panel;
      if (tab === "device") {
        // The Device tab has no title of its own: its sections have theirs.
        panel.appendChild(this.deviceTab.root);
        this.tabBodies[tab] = panel;
      } else {
        const body = h("div", { class: "tab-body" }, later());
        this.tabBodies[tab] = body;
        panel.append(h("h2", { class: "tab-title" }, tab === "control" ? "Panel control" : TAB_LABELS[tab]), body);
      }
    }
    this.tabBar.addEventListener("keydown", (e) => {
      const target = tabKeyTarget(this.c.state, this.c.state.tab, e.key);
      if (!target) return;
      e.preventDefault();
      this.tabBtns[target].focus();
      void this.c.selectTab(target);
    });

    this.general.append(h("span", { class: "general-label" }, "General status"), this.generalText);
    this.device.append(
      this.tabBar,
      this.updNote,
      h("div", { class: "statusrow" }, this.general, this.autoOff),
      ...TABS.map((t) => this.tabPanels[t]),
    );
    return h("main", { class: "content" }, this.notices, this.banner, this.offers, this.home, this.device);
  }

  private watchLayout(): void {
    const mq = typeof window.matchMedia === "function" ? window.matchMedia(COMPACT_QUERY) : null;
    const apply = () => {
      this.compact = !!mq?.matches;
      const sheet = this.deviceTab.sheet;
      if (!this.compact && sheet.isOpen) sheet.close();
      this.c.render();
    };
    mq?.addEventListener("change", apply);
    this.compact = !!mq?.matches;
  }

  // ---- Ui

  showBanner(text: string): void {
    setText(this.bannerText, text);
    setHidden(this.banner, false);
  }

  hideBanner(): void {
    setHidden(this.banner, true);
  }

  get bannerShown(): string | null {
    return this.banner.hidden ? null : this.bannerText.textContent;
  }

  toast(text: string, kind: "ok" | "err"): void {
    this.toasts.show(text, kind);
  }

  confirm(title: string, text: string, confirmLabel: string, danger: boolean): Promise<boolean> {
    return this.confirmDialog.ask(title, text, confirmLabel, danger);
  }

  dialogOpen(): boolean {
    return anyModalOpen();
  }

  setDisabled(control: { disabled: boolean }, disabled: boolean): void {
    if (isControl(control)) setDisabled(control, disabled);
    else control.disabled = disabled;
  }

  isDisabled(control: { disabled: boolean }): boolean {
    return isControl(control) ? isDisabled(control) : control.disabled;
  }

  scrollTop(): void {
    const se = document.scrollingElement;
    if (se) se.scrollTop = 0;
  }

  focusSectionHeading(sec: Section): void {
    this.deviceTab.focusHeading(sec);
  }

  // ---- render cycle

  render(): void {
    const c = this.c;
    const s = c.state;
    const body = document.body;
    setClass(body, "compact", this.compact);
    setClass(body, "view-home", s.view === "home");
    setClass(body, "view-device", s.view === "device");

    // 1. notices of the device pages, and their dialogs follow the state
    c.pages.emit("sync");

    // 2. header
    const dev = s.view === "device";
    setHidden(this.devHead, !dev);
    if (dev) {
      const lines = headerLines(s);
      setText(this.devLine, lines.line);
      setText(this.devSub, lines.sub);
      setHidden(this.devSub, lines.sub === "");
      const b = stateBadge(s);
      setText(this.badge, b.text);
      setClass(this.badge, "warn", b.tone === "warn");
      setClass(this.badge, "lit", b.tone === "lit");
      setClass(this.badge, "pulse", b.pulse);
    }
    setHidden(this.stopBtn, !stopShown(s));
    setHidden(this.disconnectBtn, !dev);
    setHidden(this.closeBtn, dev);
    setDisabled(this.disconnectBtn, flashing(s) || c.acting(this.disconnectBtn));

    setHidden(this.home, dev);
    setHidden(this.device, !dev);
    if (!dev) {
      this.renderHome();
      return;
    }

    // 3. tabs, update mode
    for (const t of tabStates(s)) {
      const btn = this.tabBtns[t.tab];
      setHidden(btn, !t.shown);
      setDisabled(btn, !t.enabled);
      const cur = t.tab === s.tab;
      setAttr(btn, "aria-selected", cur ? "true" : "false");
      setAttr(btn, "tabindex", cur ? "0" : "-1");
    }
    setHidden(this.updNote, !updateMode(s));
    if (MODULE_TABS.includes(s.tab) && !moduleTabsVisible(s)) {
      void c.selectTab("control");
      return;
    }

    // 4. general status
    const g = generalLine(s);
    setHidden(this.general, !g);
    if (g) {
      setText(this.generalText, g.text);
      setClass(this.general, "warn", g.warn);
    }

    // 5. light auto-off
    const off = autoOffLine(s);
    setHidden(this.autoOff, off === null);
    if (off !== null) setText(this.autoOff, off);

    // 6. the current tab
    for (const t of TABS) setHidden(this.tabPanels[t], t !== s.tab);
    c.pages.get(s.tab)?.render(this.tabBodies[s.tab]);
  }

  private renderHome(): void {
    const s = this.c.state;
    const home = this.c.pages.get("home");
    if (home) {
      home.render(this.homeBody);
      return;
    }
    const n = s.cards?.length ?? 0;
    const key = JSON.stringify([s.cardsRead, n]);
    keyed(this.homeBody, key, (el) => {
      let title: string;
      let text: string;
      if (!s.cardsRead) {
        title = "Looking for devices…";
        text = "Panels connected by USB appear here.";
      } else if (n === 0) {
        title = "No panel found yet";
        text = "Connect the NX7 with a USB cable.";
      } else {
        title = n === 1 ? "1 device known" : `${n} devices known`;
        text = "Opening a device from this list arrives in a later version.";
      }
      el.replaceChildren(h("div", { class: "empty" }, h("div", { class: "empty-title" }, title), h("p", { class: "empty-text" }, text)));
    });
  }
}
