// The cover heater card of the Control tab: its mode, the heater temperature and
// one button that enables automatic control or, after a question, disables it.
import { ctxNow } from "../state";
import { h, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import type { CardHost } from "./host";
import { heaterView } from "./texts";

export class HeaterCard {
  readonly el = h("section", { class: "ctl-card ctl-heater", "aria-labelledby": "ctl-heater-title" });
  private badge = h("span", { class: "badge" });
  private temp = h("span", { class: "ctl-heater-temp" });
  readonly button = h("button", { type: "button", class: "btn" });

  constructor(private host: CardHost) {
    this.el.append(
      h("div", { class: "ctl-head" }, h("h3", { class: "ctl-title", id: "ctl-heater-title" }, "Cover heater"), this.badge),
      h("p", { class: "ctl-heater-line" }, "Current heater temperature: ", this.temp),
      h("div", { class: "ctl-heater-actions" }, this.button),
    );
    this.button.addEventListener("click", () => void this.toggle());
  }

  private async toggle(): Promise<void> {
    const c = this.host.c;
    const hv = heaterView(c.state);
    if (!hv.enabled) return;
    if (hv.disables) {
      const ctx = ctxNow(c.state);
      const yes = await c.confirm("Disable cover heater?", "Are you sure you want to disable the cover heater?", "Disable heater", true);
      if (!yes || ctxNow(c.state) !== ctx) return;
      await c.act(() => c.callInContext("SetHeater", 0), this.button);
    } else {
      await c.act(() => c.callInContext("SetHeater", 2), this.button);
    }
  }

  render(has: boolean): void {
    setHidden(this.el, !has);
    if (!has) return;
    const c = this.host.c;
    const hv = heaterView(c.state);
    setText(this.badge, hv.badge);
    setClass(this.badge, "lit", hv.lit);
    setText(this.temp, hv.temp);
    setText(this.button, hv.button);
    setDisabled(this.button, !hv.enabled || c.acting(this.button));
    setClass(this.button, "danger", hv.disables);
  }
}
