// The Alpaca tab: the service switch and what an astronomy application needs to
// find the panel.
import { busyText, ctxNow } from "../state";
import { h, setAttr, setClass, setDisabled, setText } from "../ui/dom";
import { ModuleTab } from "./frame";
import { str } from "./rules";
import { badge, card, infoRow, setBadge, type InfoRow } from "./widgets";

export const ALPACA_NOTE = "Connect your astronomy software over the local network.";

export function alpacaDeviceName(name: unknown): string {
  return typeof name === "string" && name !== "" ? "Velmora NX7 " + name : "Velmora NX7";
}

export class AlpacaTab extends ModuleTab {
  readonly key = "alpaca";
  protected readonly section = "network";
  private sw!: HTMLInputElement;
  private swLabel!: HTMLElement;
  private swText!: HTMLElement;
  private config!: HTMLElement;
  private badge!: HTMLElement;
  private rows!: Record<"device" | "type" | "ip" | "port" | "number", InfoRow>;
  private discover!: HTMLElement;
  /** A saved change until a read begun after it brings the settings. */
  private saved: { ctx: string; want: boolean; at: number } | null = null;

  protected build(body: HTMLElement): void {
    this.sw = h("input", { type: "checkbox", role: "switch", class: "switch", "aria-label": "Enable Alpaca service" });
    this.swLabel = h("span", { class: "switch-state" });
    this.swText = h("p", { class: "mod-enable-text" });
    this.sw.addEventListener("change", () => void this.change());
    const bar = h(
      "div",
      { class: "mod-card mod-enable" },
      h("div", { class: "mod-enable-head" }, h("span", { class: "mod-card-title" }, "Alpaca service"), h("label", { class: "switch-wrap" }, this.sw, this.swLabel)),
      this.swText,
    );
    this.badge = badge();
    this.rows = {
      device: infoRow("Device"),
      type: infoRow("Device type"),
      ip: infoRow("IP address"),
      port: infoRow("HTTP port"),
      number: infoRow("Device number"),
    };
    const details = card("Connection details", this.badge, ...Object.values(this.rows).map((r) => r.el));
    this.discover = h("span", null);
    const step = (n: string, title: string, ...text: (string | Node)[]) =>
      h("li", { class: "mod-step" }, h("div", { class: "mod-step-head" }, n + " · " + title), h("p", { class: "mod-step-text" }, ...text));
    const steps = card(
      "Connect an application",
      null,
      h(
        "ol",
        { class: "mod-steps" },
        step("01", "Same network", "Connect your computer and panel to the same Wi-Fi network."),
        step("02", "Discover the panel", "In your application's Alpaca device setup, discover and select ", this.discover, "."),
        step("03", "Connect", "Choose the CoverCalibrator device to control the cover and flat light."),
      ),
      h("p", { class: "mod-foot" }, "If discovery is unavailable, enter the IP address and port shown here."),
    );
    this.config = h("div", { class: "mod-grid mod-config" }, details, steps);
    body.append(h("p", { class: "sec-note" }, ALPACA_NOTE), bar, this.config);
  }

  protected update(): void {
    const c = this.c;
    const s = c.state;
    const m = s.module!;
    const set = m.settings ?? {};
    const saved = this.saved;
    if (saved && (saved.ctx !== ctxNow(s) || this.store.settingsReadAt() > saved.at)) this.saved = null;
    const enabled = this.saved ? this.saved.want : set.alpaca === true;
    // A click waiting for its answer is not overwritten by a refresh.
    if (c.outstanding === 0) this.sw.checked = enabled;
    const shown = this.sw.checked;
    setText(this.swLabel, shown ? "Enabled" : "Disabled");
    setText(this.swText, shown ? "Enabled. The panel is discoverable on your network." : "Disabled.");
    setDisabled(this.sw, this.locked() || busyText(s) !== "" || c.outstanding > 0);
    const off = !enabled || !!m.maintenance;
    setClass(this.config, "dim", off);
    setAttr(this.config, "aria-disabled", off ? "true" : null);
    this.config.inert = off;
    setBadge(this.badge, enabled ? "Enabled" : "Disabled", enabled ? "lit" : "");
    const name = alpacaDeviceName(set.name);
    setText(this.rows.device.value, name);
    setText(this.rows.type.value, "CoverCalibrator");
    setText(this.rows.ip.value, str(m.network?.ip) || "—");
    setText(this.rows.port.value, "80");
    setText(this.rows.number.value, "0");
    setText(this.discover, name);
  }

  private async change(): Promise<void> {
    const want = this.sw.checked;
    const before = !want;
    const ok = await this.c.act(async () => {
      const ctx = ctxNow(this.c.state);
      await this.store.save({ alpaca: want });
      this.saved = { ctx, want, at: this.store.clock.now() };
    });
    if (!ok && this.isBuilt()) {
      this.sw.checked = before;
      this.update();
    }
  }
}
