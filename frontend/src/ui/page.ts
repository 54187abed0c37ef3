// The page's frame: header, error banner, start screen, device view with its tabs
// and Device sections, toasts and dialogs, and the render cycle that keeps them
// in step with the page state.
import type { Controller, Ui } from "../controller";
import {
  autoOffLine, generalLine, headerLines, sectionLabel, SECTION_GROUPS, stateBadge, stopShown, tabKeyTarget,
  tabStates, visibleGroups,
} from "../logic";
import {
  flashing, MODULE_TABS, moduleTabsVisible, TAB_LABELS, TABS, updateMode, type Section, type Tab,
} from "../state";
import { h, icon, keyed, setAttr, setClass, setDisabled, setHidden, setText } from "./dom";
import { anyModalOpen, ConfirmDialog, Modal } from "./modal";
import { Toasts } from "./toasts";

/** Widths up to this use the compact layout; touch-first screens up to the second. */
export const COMPACT_QUERY = "(max-width: 1024px), (max-width: 1440px) and (hover: none) and (pointer: coarse)";
export const LATER_TEXT = "This section arrives in a later version.";

/** Renderers the device pages register for the places they own. */
export interface Pages {
  notices?(el: HTMLElement): void;
  home?(el: HTMLElement): void;
  tab?(tab: Tab, el: HTMLElement): void;
  section?(sec: Section, el: HTMLElement): void;
}

function later(): HTMLElement {
  return h("p", { class: "later" }, LATER_TEXT);
}

export class PageUi implements Ui {
  readonly pages: Pages = {};
  readonly toasts: Toasts;
  readonly confirmDialog = new ConfirmDialog();
  readonly sheet = new Modal("sheet", "Device sections");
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
  private sideMenu = h("nav", { class: "secmenu side", "aria-label": "Device sections" });
  private sheetMenu = h("nav", { class: "secmenu", "aria-label": "Device sections" });
  readonly secButton = h("button", { type: "button", class: "btn secbtn", "aria-haspopup": "dialog" });
  private secButtonLabel = h("span", { class: "secbtn-label" });
  readonly secEls = {} as Record<Section, HTMLElement>;
  private secHeads = {} as Record<Section, HTMLElement>;
  readonly secBodies = {} as Record<Section, HTMLElement>;

  constructor(private c: Controller, root: HTMLElement, clock?: { setTimeout(fn: () => void, ms: number): unknown }) {
    this.toasts = new Toasts(clock);
    root.replaceChildren(this.buildHeader(), this.buildMain(), this.toasts.el);
    this.buildSheet();
    this.watchLayout();
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.c.onEscape();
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
      const body = h("div", { class: "tab-body" });
      this.tabBodies[tab] = body;
      const panel = h("div", { class: "tabpanel", role: "tabpanel", id: "panel-" + tab, "aria-labelledby": "tab-" + tab, hidden: true });
      this.tabPanels[tab] = panel;
      if (tab === "device") panel.appendChild(this.buildDeviceTab());
      else {
        body.appendChild(later());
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
    return h("main", { class: "content" }, this.notices, this.banner, this.home, this.device);
  }

  private buildDeviceTab(): HTMLElement {
    this.secButton.append(h("span", { class: "secbtn-caption" }, "Device sections"), this.secButtonLabel, icon("menu"));
    this.secButton.addEventListener("click", () => {
      this.sheet.show();
      this.sheet.focusOnClose(this.secButton);
      this.sheetMenu.querySelector<HTMLButtonElement>("button[aria-current]")?.focus();
    });
    const sections = h("div", { class: "sections" });
    for (const g of SECTION_GROUPS) {
      for (const item of g.items) {
        const head = h("h2", { class: "sec-title", tabindex: "-1" }, item.label);
        const body = h("div", { class: "sec-body" }, later());
        const el = h("section", { class: "devsec", id: "sec-" + item.key, hidden: true }, head, body);
        this.secHeads[item.key] = head;
        this.secBodies[item.key] = body;
        this.secEls[item.key] = el;
        sections.appendChild(el);
      }
    }
    return h("div", { class: "devtab" }, this.sideMenu, this.secButton, sections);
  }

  private buildSheet(): void {
    const close = h("button", { type: "button", class: "btn icon-btn", "aria-label": "Close" }, icon("close"));
    close.addEventListener("click", () => this.sheet.close());
    this.sheet.el.append(
      h("div", { class: "sheet-inner" }, h("div", { class: "sheet-head" }, h("h2", { class: "modal-title" }, "Device sections"), close), this.sheetMenu),
    );
    // A click on the backdrop lands on the dialog element itself.
    this.sheet.el.addEventListener("click", (e) => {
      if (e.target === this.sheet.el) this.sheet.close();
    });
  }

  private buildMenu(nav: HTMLElement, inSheet: boolean): void {
    const s = this.c.state;
    const hadFocus = nav.contains(document.activeElement) ? (document.activeElement as HTMLElement).dataset.sec : undefined;
    nav.replaceChildren(
      ...visibleGroups(s).map((g) =>
        h(
          "div",
          { class: "secgroup" },
          h("div", { class: "secgroup-label" }, g.label),
          ...g.items.map((item) => {
            const b = h("button", { type: "button", class: "secitem", "data-sec": item.key }, item.label);
            if (item.key === s.sec) b.setAttribute("aria-current", "page");
            b.addEventListener("click", () => {
              if (inSheet) {
                this.sheet.focusOnClose(this.secButton);
                this.sheet.close();
                void this.c.selectSection(item.key, false);
              } else {
                void this.c.selectSection(item.key, true);
              }
            });
            return b;
          }),
        ),
      ),
    );
    if (hadFocus) nav.querySelector<HTMLElement>(`[data-sec="${hadFocus}"]`)?.focus();
  }

  private watchLayout(): void {
    const mq = typeof window.matchMedia === "function" ? window.matchMedia(COMPACT_QUERY) : null;
    const apply = () => {
      this.compact = !!mq?.matches;
      if (!this.compact && this.sheet.isOpen) this.sheet.close();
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

  scrollTop(): void {
    const se = document.scrollingElement;
    if (se) se.scrollTop = 0;
  }

  focusSectionHeading(sec: Section): void {
    this.secHeads[sec]?.focus();
  }

  // ---- render cycle

  render(): void {
    const c = this.c;
    const s = c.state;
    const body = document.body;
    setClass(body, "compact", this.compact);
    setClass(body, "view-home", s.view === "home");
    setClass(body, "view-device", s.view === "device");

    // 1. notices of the device pages
    this.pages.notices?.(this.notices);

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
    if (s.tab === "device") this.renderDeviceTab();
    else this.pages.tab?.(s.tab, this.tabBodies[s.tab]);
  }

  private renderDeviceTab(): void {
    const s = this.c.state;
    const menuKey = JSON.stringify([visibleGroups(s).map((g) => g.items.map((i) => i.key)), s.sec]);
    keyed(this.sideMenu, menuKey, () => this.buildMenu(this.sideMenu, false));
    keyed(this.sheetMenu, menuKey, () => this.buildMenu(this.sheetMenu, true));
    setText(this.secButtonLabel, sectionLabel(s.sec));
    for (const g of SECTION_GROUPS) for (const i of g.items) setHidden(this.secEls[i.key], i.key !== s.sec);
    this.pages.section?.(s.sec, this.secBodies[s.sec]);
  }

  private renderHome(): void {
    const s = this.c.state;
    if (this.pages.home) {
      this.pages.home(this.homeBody);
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
