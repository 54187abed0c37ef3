// The start screen: device cards in "Local devices" and "Network devices", their
// menus, opening a card, the network search and the card refresh. Cards are kept
// per id and rebuilt only when what they show changed, so keyboard focus and open
// menus survive the regular refresh.
import { Stale, type Controller } from "../controller";
import type { Page } from "../pages";
import { errorText, flashing } from "../state";
import type { DeviceCard, DeviceInfo, NetSearch, PackageView, Status } from "../types";
import { h, keyed, setAttr, setHidden, setText } from "../ui/dom";
import { AddHostDialog } from "./addhost";
import {
  alsoUsbNote, canOpen, cardIcon, cardLine, CONNECTING_BADGE, forgetQuestion, jumpLabel, menuItems, menuPosition,
  netPlaceholder, NO_USB_PANEL, placeCards, routeBadges, searchLine, searchRunning, stateBadge, type CardBadge, type MenuItem,
} from "./cards";
import { homeIcon } from "./icons";

/** How long a card that was jumped to stays highlighted. */
export const HIGHLIGHT_MS = 1200;
/** Card polling while a search the user started runs, so finds show as they come. */
export const SEARCH_POLL_MS = 500;

interface CardView {
  el: HTMLElement;
  key: string;
  main: HTMLButtonElement;
  more: HTMLButtonElement | null;
}

interface OpenMenu {
  id: string;
  el: HTMLElement;
  button: HTMLButtonElement;
  undo: () => void;
}

type Clock = { setTimeout(fn: () => void, ms: number): unknown };

function badgeEl(b: CardBadge): HTMLElement {
  const cls = ["badge", b.tone === "plain" ? "" : b.tone, b.dot ? "" : "nodot", b.pulse ? "pulse" : ""].filter((x) => x);
  return h("span", { class: cls.join(" "), title: b.tooltip || undefined }, b.text);
}

/** The search record before the service's first answer. */
const NO_SEARCH: NetSearch = { seq: 0, state: "idle", running: "", found: 0, unusable: 0, error: "", finished: "", manual: false };

function placeholder(title: string, text: string): HTMLElement {
  return h("div", { class: "empty" }, h("div", { class: "empty-title" }, title), h("p", { class: "empty-text" }, text));
}

export class HomeScreen implements Page {
  readonly key = "home";
  readonly events = { escape: () => this.closeMenu(true) };
  /** Ids of cards being opened. */
  readonly connecting = new Set<string>();
  private menu: OpenMenu | null = null;
  private views = new Map<string, CardView>();
  private inFlight = false;
  private again = false;

  // Built once; the render fills them.
  private built = false;
  private localList = h("div", { class: "cards", role: "list" });
  private localEmpty = h("div", { class: "cards-empty" });
  private netSec = h("section", { class: "devsec-home", "aria-labelledby": "net-title" });
  private netEmpty = h("div", { class: "cards-empty" });
  private netNote = h("div", { class: "also-usb", hidden: true });
  private netList = h("div", { class: "cards", role: "list" });
  readonly searchText = h("span", { class: "search-line", role: "status" });
  readonly searchBtn = h("button", { type: "button", class: "btn small search-btn" });
  readonly addBtn = h("button", { type: "button", class: "btn small" }, "Add by address…");
  private addDialog: AddHostDialog | null = null;
  /** A SearchNetwork call of this page is on its way. */
  private searchCall = false;

  constructor(private c: Controller, private clock: Clock = globalThis) {}

  /** A card is connecting or a card menu is open: the list must not change under the user. */
  busy(): boolean {
    return this.connecting.size > 0 || this.menu !== null;
  }

  menuOpenFor(): string | null {
    return this.menu?.id ?? null;
  }

  // ---- refresh

  /** Reads the card list; failures are quiet, the next round tries again. */
  async refresh(): Promise<void> {
    const s = this.c.state;
    if (s.view !== "home" || flashing(s) || this.busy()) return;
    if (this.inFlight) {
      // An answer already on its way may predate what asked for this one.
      this.again = true;
      return;
    }
    this.inFlight = true;
    try {
      let list: DeviceCard[] | null;
      let search: NetSearch | null;
      try {
        [list, search] = await Promise.all([
          this.c.bridge.call<DeviceCard[] | null>("Devices"),
          this.c.bridge.call<NetSearch | null>("NetSearchState"),
        ]);
      } catch {
        // Skipped silently: the next round asks again.
        return;
      }
      // The screen moved on, or a menu opened or a card began connecting meanwhile.
      if (s.view !== "home" || this.busy()) return;
      s.cards = list ?? [];
      s.cardsRead = true;
      if (search) {
        // Until its own search answers, the page's search stays running on screen,
        // also when a state read from before the click lands late.
        s.search = this.searchCall && !searchRunning(search) ? { ...search, running: "manual" } : search;
      }
      this.c.render();
    } finally {
      this.inFlight = false;
      if (this.again) {
        this.again = false;
        void this.refresh();
      }
    }
  }

  // ---- render

  render(host: HTMLElement): void {
    if (!this.built) this.build(host);
    const s = this.c.state;
    const focus = this.focusedCard();
    const { local, network, alsoUsb } = placeCards(s.cards);

    keyed(this.localEmpty, JSON.stringify([s.cardsRead, local.length === 0]), (el) => {
      if (local.length > 0) el.replaceChildren();
      else if (s.cardsRead) el.replaceChildren(placeholder(NO_USB_PANEL.title, NO_USB_PANEL.text));
      else el.replaceChildren(placeholder("Looking for devices…", "Panels connected by USB appear here."));
    });
    setHidden(this.localEmpty, local.length > 0);
    this.sync(this.localList, local);

    const line = searchLine(s.search, alsoUsb.length);
    setText(this.searchText, line.text);
    setAttr(this.searchText, "title", line.tooltip || null);
    const running = searchRunning(s.search);
    keyed(this.searchBtn, running ? "cancel" : "search", (el) =>
      el.replaceChildren(homeIcon(running ? "close" : "search"), running ? "Cancel search" : "Search network"),
    );

    const netEmpty = network.length === 0 && alsoUsb.length === 0;
    const ph = netPlaceholder(s.search);
    keyed(this.netEmpty, JSON.stringify([netEmpty, ph]), (el) => el.replaceChildren(...(netEmpty ? [placeholder(ph.title, ph.text)] : [])));
    setHidden(this.netEmpty, !netEmpty);
    setHidden(this.netNote, alsoUsb.length === 0);
    keyed(this.netNote, JSON.stringify([s.search?.state ?? "", s.search?.error ?? "", alsoUsb.map((c) => [c.id, c.label, c.name])]), (el) =>
      this.buildAlsoUsb(el, alsoUsb),
    );
    this.sync(this.netList, network);

    const ids = new Set((s.cards ?? []).map((c) => c.id));
    for (const id of [...this.views.keys()]) if (!ids.has(id)) this.views.delete(id);
    this.restoreFocus(focus);
  }

  private build(host: HTMLElement): void {
    this.built = true;
    const localSec = h(
      "section",
      { class: "devsec-home", "aria-labelledby": "local-title" },
      h("div", { class: "devsec-head" }, h("h2", { id: "local-title" }, "Local devices"), h("span", { class: "devsec-note" }, "Connected by USB")),
      this.localEmpty,
      this.localList,
    );
    this.searchBtn.addEventListener("click", () => void this.searchClick());
    this.addBtn.addEventListener("click", () => this.openAdd());
    this.netSec.append(
      h(
        "div",
        { class: "devsec-head" },
        h("h2", { id: "net-title" }, "Network devices"),
        h("div", { class: "net-tools" }, this.searchText, this.searchBtn, this.addBtn),
      ),
      this.netEmpty,
      this.netNote,
      this.netList,
    );
    host.replaceChildren(localSec, this.netSec);
  }

  // ---- network search

  /** The search button: cancels a running search, else runs one and shows its finds as they come. */
  async searchClick(): Promise<void> {
    const c = this.c;
    const s = c.state;
    c.hideBanner();
    if (searchRunning(s.search)) {
      try {
        await c.bridge.call("CancelSearch");
      } catch (e) {
        c.showError(e);
      }
      return;
    }
    if (this.searchCall) return;
    this.searchCall = true;
    s.search = { ...(s.search ?? NO_SEARCH), running: "manual" };
    c.render();
    this.pollCards();
    try {
      const r = await c.bridge.call<NetSearch | null>("SearchNetwork");
      if (r) s.search = r;
    } catch (e) {
      // Nothing runs any more; the refresh below reads what the service holds.
      if (s.search?.running === "manual") s.search = { ...s.search, running: "" };
      c.showError(e);
    } finally {
      this.searchCall = false;
    }
    c.render();
    await this.refresh();
  }

  private pollCards(): void {
    this.clock.setTimeout(() => {
      if (!this.searchCall) return;
      void this.refresh();
      this.pollCards();
    }, SEARCH_POLL_MS);
  }

  openAdd(): void {
    this.addDialog ??= new AddHostDialog(this.c, () => this.refresh());
    this.addDialog.open();
  }

  private buildAlsoUsb(el: Element, cards: DeviceCard[]): void {
    const note = alsoUsbNote(this.c.state.search);
    el.replaceChildren(
      h("div", { class: "empty-title" }, note.title),
      h("p", { class: "empty-text" }, note.text),
      h(
        "div",
        { class: "jumps" },
        ...cards.map((card) => h("button", { type: "button", class: "btn small", onclick: () => this.jumpTo(card.id) }, jumpLabel(card))),
      ),
    );
  }

  /** Puts the cards' elements into `list` in order, building only changed cards. */
  private sync(list: HTMLElement, cards: DeviceCard[]): void {
    const els = cards.map((card) => this.cardView(card).el);
    els.forEach((el, i) => {
      if (list.children[i] !== el) list.insertBefore(el, list.children[i] ?? null);
    });
    while (list.children.length > els.length) list.lastElementChild!.remove();
  }

  private cardView(card: DeviceCard): CardView {
    const key = JSON.stringify([card, this.connecting.has(card.id)]);
    const old = this.views.get(card.id);
    if (old && old.key === key) return old;
    const v = this.buildCard(card, key);
    old?.el.replaceWith(v.el);
    this.views.set(card.id, v);
    return v;
  }

  private buildCard(card: DeviceCard, key: string): CardView {
    const openable = canOpen(card);
    const connecting = this.connecting.has(card.id);
    const badges = [...routeBadges(card)];
    const state = stateBadge(card);
    if (state) badges.push(state);
    if (connecting) badges.push(CONNECTING_BADGE);

    const main = h(
      "button",
      { type: "button", class: "card-main", title: !openable && card.note ? card.note : undefined },
      h("span", { class: "card-icon" }, homeIcon(cardIcon(card))),
      h(
        "span",
        { class: "card-text" },
        h("span", { class: "card-title" }, card.label),
        h("span", { class: "card-line" }, cardLine(card)),
        h("span", { class: "card-badges" }, ...badges.map(badgeEl)),
      ),
    );
    if (!openable) setAttr(main, "aria-disabled", "true");
    if (!card.present) setAttr(main, "tabindex", "-1");
    if (connecting) setAttr(main, "aria-busy", "true");
    main.addEventListener("click", () => {
      if (canOpen(card)) void this.open(card);
    });

    const items = menuItems(card);
    let more: HTMLButtonElement | null = null;
    if (items.length > 0) {
      more = h(
        "button",
        { type: "button", class: "btn icon-btn card-more", "aria-label": "More actions", "aria-haspopup": "menu", "aria-expanded": "false" },
        homeIcon("more"),
      );
      const btn = more;
      btn.addEventListener("click", () => {
        if (this.menu?.button === btn) this.closeMenu(true);
        else this.openMenu(card, items, btn);
      });
    }

    const cls = ["card", card.present ? "" : "absent", card.conn === "boot" ? "boot" : "", openable ? "" : "disabled", connecting ? "connecting" : ""];
    const el = h("div", { class: cls.filter((x) => x).join(" "), role: "listitem", "data-card-id": card.id }, main, more);
    return { el, key, main, more };
  }

  // ---- focus

  private focusedCard(): { id: string; part: "main" | "more" } | null {
    const a = document.activeElement;
    if (!(a instanceof HTMLElement)) return null;
    const cardEl = a.closest<HTMLElement>("[data-card-id]");
    if (!cardEl || (!this.localList.contains(cardEl) && !this.netList.contains(cardEl))) return null;
    return { id: cardEl.dataset.cardId!, part: a.classList.contains("card-more") ? "more" : "main" };
  }

  private restoreFocus(f: { id: string; part: "main" | "more" } | null): void {
    if (!f) return;
    const a = document.activeElement;
    // Only when the focus fell out of a card that was rebuilt or moved; never steal it.
    if (a && a !== document.body) return;
    const v = this.views.get(f.id);
    if (!v || !v.el.isConnected) return;
    ((f.part === "more" && v.more) || v.main).focus();
  }

  jumpTo(id: string): void {
    const v = this.views.get(id);
    if (!v || !v.el.isConnected) return;
    v.el.scrollIntoView?.({ block: "center", behavior: "smooth" });
    v.main.focus({ preventScroll: true });
    v.el.classList.add("highlight");
    this.clock.setTimeout(() => v.el.classList.remove("highlight"), HIGHLIGHT_MS);
  }

  // ---- opening a card

  /** Opens a card on its default route, or on the route chosen from its menu. */
  async open(card: DeviceCard, route?: "usb" | "wifi"): Promise<void> {
    const c = this.c;
    const s = c.state;
    // A second connect would only be refused while one runs.
    if (this.connecting.size > 0) return;
    if (card.conn === "boot") {
      this.closeMenu(false);
      s.device = null;
      s.settings = null;
      s.presets = null;
      s.module = null;
      s.ctxGen++;
      s.fwOnly = card.address;
      await c.showDevice("device");
      return;
    }
    this.closeMenu(false);
    this.connecting.add(card.id);
    c.hideBanner();
    c.render();
    const ok = await c.act(async () => {
      const d = route
        ? await c.bridge.call<DeviceInfo | null>("ConnectRoute", card.id, route)
        : await c.bridge.call<DeviceInfo | null>("ConnectDevice", card.id);
      const st = await c.bridge.call<Status>("GetStatus");
      s.settings = null;
      s.presets = null;
      s.module = null;
      s.ctxGen++;
      s.settingsError = "";
      s.device = d;
      s.status = st;
      try {
        s.pkg = await c.callInContext<PackageView | null>("Package");
      } catch (e) {
        // Opening does not depend on the package; its own page reads it again.
        if (!(e instanceof Stale)) c.uiLog("package not read: " + errorText(e));
      }
    });
    this.connecting.delete(card.id);
    if (ok && s.device && s.view === "home") {
      await c.showDevice("control");
      c.pages.services.offers.checkFirmware();
      c.pages.services.settings.readPresets();
      return;
    }
    c.render();
    void this.refresh();
  }

  // ---- card menu

  private openMenu(card: DeviceCard, items: MenuItem[], button: HTMLButtonElement): void {
    this.closeMenu(false);
    const el = h("div", { class: "card-menu", role: "menu", "aria-label": card.label });
    const buttons = items.map((item) => {
      const b = h("button", { type: "button", role: "menuitem", class: "card-menu-item", tabindex: "-1" }, item.label);
      b.addEventListener("click", () => {
        this.closeMenu(true);
        void this.runItem(card, item);
      });
      return b;
    });
    el.append(...buttons);
    document.body.appendChild(el);
    const r = button.getBoundingClientRect();
    const m = el.getBoundingClientRect();
    const pos = menuPosition(r, { width: m.width, height: m.height }, { height: window.innerHeight });
    el.style.top = pos.top + "px";
    el.style.left = pos.left + "px";

    const onDown = (e: Event) => {
      const t = e.target as Node;
      if (!el.contains(t) && !button.contains(t)) this.closeMenu(false);
    };
    const onResize = () => this.closeMenu(false);
    const onKey = (e: KeyboardEvent) => {
      const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
      let next = -1;
      if (e.key === "ArrowDown") next = (i + 1) % buttons.length;
      else if (e.key === "ArrowUp") next = (i - 1 + buttons.length) % buttons.length;
      else if (e.key === "Home") next = 0;
      else if (e.key === "End") next = buttons.length - 1;
      else if (e.key === "Tab") {
        e.preventDefault();
        this.closeMenu(true);
        return;
      }
      if (next >= 0) {
        e.preventDefault();
        buttons[next].focus();
      }
    };
    document.addEventListener("pointerdown", onDown, true);
    window.addEventListener("resize", onResize);
    el.addEventListener("keydown", onKey);
    setAttr(button, "aria-expanded", "true");
    this.menu = {
      id: card.id,
      el,
      button,
      undo: () => {
        document.removeEventListener("pointerdown", onDown, true);
        window.removeEventListener("resize", onResize);
      },
    };
    buttons[0]?.focus();
  }

  /** Closes the open card menu; true when one was open. */
  closeMenu(returnFocus: boolean): boolean {
    const m = this.menu;
    if (!m) return false;
    this.menu = null;
    m.undo();
    m.el.remove();
    setAttr(m.button, "aria-expanded", "false");
    if (returnFocus && m.button.isConnected) m.button.focus();
    return true;
  }

  private async runItem(card: DeviceCard, item: MenuItem): Promise<void> {
    if (item.action === "forget") {
      const q = forgetQuestion(card);
      if (!(await this.c.confirm(q.title, q.text, q.confirm, true))) return;
      await this.c.act(() => this.c.bridge.call("Forget", card.id));
      await this.refresh();
      return;
    }
    await this.open(card, item.action);
  }
}
