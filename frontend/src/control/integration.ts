// The Control tab's row of module services (ASIAIR automation, Alpaca): what the
// module itself reports, never inferred; each opens its tab.
import type { Controller } from "../controller";
import { moduleRoute, moduleTabsVisible, type PageState, type Tab } from "../state";
import { h, setClass, setHidden, setText } from "../ui/dom";

export interface IntegrationItem {
  tab: Tab;
  title: string;
  caption: string;
  badge: string;
  lit: boolean;
}

/** The row's items, or null when the row is hidden. */
export function integrationItems(s: PageState): IntegrationItem[] | null {
  const m = s.module;
  if (!moduleTabsVisible(s) || !moduleRoute(s) || !m?.settings) return null;
  const set = m.settings;
  const conn = typeof m.asiair?.connection === "string" ? m.asiair.connection : "";
  const air = set.air_enabled === true;
  const alpaca = set.alpaca === true;
  return [
    {
      tab: "asiair", title: "ASIAIR automation",
      caption: (conn ? conn + " · " : "") + "plan automation " + (air ? "enabled" : "off"),
      badge: air ? "Enabled" : "Off", lit: air,
    },
    {
      tab: "alpaca", title: "Alpaca",
      caption: alpaca ? "Available to astronomy software" : "Service disabled",
      badge: alpaca ? "Enabled" : "Disabled", lit: alpaca,
    },
  ];
}

export class IntegrationRow {
  readonly el = h("div", { class: "ctl-integrations", hidden: true });
  private parts: { caption: HTMLElement; badge: HTMLElement }[] = [];

  constructor(private c: Controller) {
    for (const tab of ["asiair", "alpaca"] as const) {
      const caption = h("span", { class: "ctl-int-caption" });
      const badge = h("span", { class: "badge" });
      const title = h("span", { class: "ctl-int-title" }, tab === "asiair" ? "ASIAIR automation" : "Alpaca");
      const btn = h("button", { type: "button", class: "ctl-int" }, h("span", { class: "ctl-int-text" }, title, caption), badge);
      btn.addEventListener("click", () => void this.c.selectTab(tab));
      this.el.append(btn);
      this.parts.push({ caption, badge });
    }
  }

  render(): void {
    const items = integrationItems(this.c.state);
    setHidden(this.el, !items);
    if (!items) return;
    items.forEach((it, i) => {
      const p = this.parts[i];
      setText(p.caption, it.caption);
      setText(p.badge, it.badge);
      setClass(p.badge, "lit", it.lit);
    });
  }
}
