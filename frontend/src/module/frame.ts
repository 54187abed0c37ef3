// The frame every module tab shares: it builds the tab once for a route and a
// maintenance state and afterwards only updates it in place, so typed input and
// focus survive refreshes; until the tab's section is there it says why.
import type { Controller } from "../controller";
import type { Page } from "../pages";
import { flashing, moduleRoute, usbRoute, type ModuleSnapshot, type Tab } from "../state";
import { h, keyed, setDisabled, setText, unkey } from "../ui/dom";
import type { ModuleStore } from "./store";

export const NO_BRIDGE_TEXT =
  "This panel firmware cannot reach the Wi-Fi module over USB. Update the panel firmware, or connect over Wi-Fi.";
export const MAINTENANCE_TEXT =
  "A firmware update is running on the Wi-Fi module. Settings cannot be changed until it finishes.";
export const USB_TEXT = "Managed through the panel's USB connection — no network access to the module is needed.";
export const READING_TEXT = "Reading the Wi-Fi module…";
/** A snapshot read for another tab is completed after this long without a read. */
export const SECTION_RETRY_MS = 1500;

export abstract class ModuleTab implements Page {
  abstract readonly key: Tab;
  /** The snapshot section the tab shows. */
  protected abstract readonly section: keyof ModuleSnapshot;
  readonly root = h("div", { class: "mod-tab" });
  private wait = h("div", { class: "mod-card mod-wait" });
  private waitText = h("p", null);
  /** Offered with a failed read; kept across renders so it keeps the focus. */
  private again = h("button", { type: "button", class: "btn small" }, "Read again");
  /** Route and maintenance the content was built for; null while it is not built. */
  private built: string | null = null;

  constructor(readonly c: Controller, readonly store: ModuleStore) {
    this.again.addEventListener("click", () => void this.c.act(() => this.store.read(false), this.again));
  }

  /** Fills the content from empty (the notices are above it). */
  protected abstract build(body: HTMLElement): void;
  /** Brings the built content in step with the state. */
  protected abstract update(): void;

  /** Controls that change the module are off. */
  locked(): boolean {
    return !!this.c.state.module?.maintenance || flashing(this.c.state);
  }

  isBuilt(): boolean {
    return this.built !== null;
  }

  enter(): void {
    void this.store.read(true);
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.c.state;
    const route = moduleRoute(s) ? (s.device!.conn ?? "") : "";
    const key = JSON.stringify([route, !!s.module?.maintenance]);
    const has = !!s.module && !!s.module[this.section];
    if (this.built === key && has) {
      this.update();
      return;
    }
    if (this.built !== null) this.dropContent();
    this.built = null;
    if (!route) {
      this.placeholder("nobridge", NO_BRIDGE_TEXT, "info", false);
      return;
    }
    const loading = this.store.loading();
    if (!s.module && !loading && !s.moduleError) void this.store.read(true);
    if (!has) {
      const err = s.moduleError;
      this.placeholder(err ? "err" : "reading", err ? "The Wi-Fi module could not be read: " + err : READING_TEXT, "", !!err);
      if (s.module && !this.store.loading() && !err && this.store.clock.now() - s.moduleAt > SECTION_RETRY_MS)
        void this.store.read(true);
      return;
    }
    unkey(this.wait);
    const notices: HTMLElement[] = [];
    if (s.module!.maintenance) notices.push(h("div", { class: "notice warn" }, MAINTENANCE_TEXT));
    if (usbRoute(s)) notices.push(h("div", { class: "notice info" }, USB_TEXT));
    const body = h("div", { class: "mod-body" });
    this.root.replaceChildren(...notices, body);
    this.build(body);
    this.built = key;
    this.update();
  }

  /** The content goes away (rebuilt later): what it held goes with it. */
  protected dropContent(): void {}

  private placeholder(key: string, text: string, cls: string, retry: boolean): void {
    keyed(this.wait, key, (w) => {
      w.className = "mod-card mod-wait" + (cls ? " notice " + cls : "");
      w.replaceChildren(this.waitText, ...(retry ? [h("div", { class: "sec-actions" }, this.again)] : []));
    });
    setText(this.waitText, text);
    setDisabled(this.again, this.c.acting(this.again));
    if (this.root.firstChild !== this.wait || this.root.childNodes.length !== 1) this.root.replaceChildren(this.wait);
  }
}
