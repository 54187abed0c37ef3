// The Device tab: the section menu (a side menu, or a bottom sheet behind the
// "Device sections" button in the compact layout) and the sections, each filled
// by the page registered for it.
import type { Controller } from "../controller";
import { sectionLabel, SECTION_GROUPS, visibleGroups } from "../logic";
import type { Page } from "../pages";
import type { Section } from "../state";
import { h, icon, keyed, setHidden, setText } from "./dom";
import { Modal } from "./modal";

export const LATER_TEXT = "This section arrives in a later version.";

/** What a tab or section shows until its page is there. */
export function later(): HTMLElement {
  return h("p", { class: "later" }, LATER_TEXT);
}

export class DeviceTab implements Page {
  readonly key = "device";
  readonly sheet = new Modal("sheet", "Device sections");
  readonly root: HTMLElement;
  private sideMenu = h("nav", { class: "secmenu side", "aria-label": "Device sections" });
  private sheetMenu = h("nav", { class: "secmenu", "aria-label": "Device sections" });
  readonly secButton = h("button", { type: "button", class: "btn secbtn", "aria-haspopup": "dialog" });
  private secButtonLabel = h("span", { class: "secbtn-label" });
  private secEls = {} as Record<Section, HTMLElement>;
  private secHeads = {} as Record<Section, HTMLElement>;
  private secBodies = {} as Record<Section, HTMLElement>;

  constructor(private c: Controller) {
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
    this.root = h("div", { class: "devtab" }, this.sideMenu, this.secButton, sections);
    this.buildSheet();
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

  focusHeading(sec: Section): void {
    this.secHeads[sec]?.focus();
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.c.state;
    const menuKey = JSON.stringify([visibleGroups(s).map((g) => g.items.map((i) => i.key)), s.sec]);
    keyed(this.sideMenu, menuKey, () => this.buildMenu(this.sideMenu, false));
    keyed(this.sheetMenu, menuKey, () => this.buildMenu(this.sheetMenu, true));
    setText(this.secButtonLabel, sectionLabel(s.sec));
    for (const g of SECTION_GROUPS) for (const i of g.items) setHidden(this.secEls[i.key], i.key !== s.sec);
    this.c.pages.get(s.sec)?.render(this.secBodies[s.sec]);
  }
}
