// The Control tab: the cover card beside the flat light and cover heater cards,
// the live line next to the tab's title and the activity strip. Built once;
// every render writes only what changed, so a status event while the cover moves
// costs a handful of comparisons.
import type { Controller } from "../controller";
import type { Page } from "../pages";
import { caps, connected, moduleRoute, moduleTabsVisible } from "../state";
import { h, icon, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import { CoverCard } from "./cover";
import type { Painter } from "./disc";
import { HeaterCard } from "./heater";
import { IntegrationRow } from "./integration";
import { browserClock, linkButton, type CardHost, type ControlClock } from "./host";
import { LightCard } from "./light";
import { activityText, DROPOUT_GRACE_MS, liveLine, liveState } from "./texts";

/** The live line is looked at again just after a dropout's grace ends. */
export const LIVE_RECHECK_MS = DROPOUT_GRACE_MS + 50;

export interface ControlOptions {
  clock?: ControlClock;
  /** Makes the disc's painter; null draws nothing (the labels still follow). */
  painter?: (canvas: HTMLCanvasElement) => Painter | null;
}

export class ControlTab implements Page, CardHost {
  readonly key = "control";
  readonly events = {
    deviceView: () => this.cover.clear(),
    stop: () => this.cover.stop(),
  };
  readonly clock: ControlClock;
  readonly cover: CoverCard;
  readonly light: LightCard;
  readonly heater: HeaterCard;
  readonly integrations: IntegrationRow;
  readonly root = h("div", { class: "ctl" });

  readonly live = h("div", { class: "ctl-live", role: "status" });
  private liveDot = h("span", { class: "ctl-live-dot", "aria-hidden": "true" });
  private liveText = h("span", { class: "ctl-live-text" });
  private liveHelp = h("span", { class: "ctl-live-help", hidden: true });
  private liveTimerFor: number | null = null;
  readonly activity = h("div", { class: "ctl-activity" });
  private activityIcon = h("span", { class: "ctl-activity-icon" }, icon("info"));
  private activityTextEl = h("span", { class: "ctl-activity-text" });
  readonly refreshLink = linkButton("Refresh status");

  constructor(
    readonly c: Controller,
    opts: ControlOptions = {},
  ) {
    this.clock = opts.clock ?? browserClock;
    this.cover = new CoverCard(this, opts.painter);
    this.light = new LightCard(this, () => this.cover.motion.resume());
    this.heater = new HeaterCard(this);
    this.integrations = new IntegrationRow(c);
    this.live.append(this.liveDot, h("span", { class: "ctl-live-body" }, this.liveText, this.liveHelp));
    this.activity.append(this.activityIcon, this.activityTextEl, this.refreshLink);
    this.refreshLink.addEventListener("click", () => void c.act(() => c.callInContext("Refresh"), this.refreshLink));
    const col = h("div", { class: "ctl-col" }, this.light.el, this.heater.el);
    this.root.append(h("div", { class: "ctl-grid" }, this.cover.el, col), this.integrations.el, this.activity);
  }

  shown(): boolean {
    return this.c.state.view === "device" && this.c.state.tab === "control";
  }

  /** The integration row needs the module: one quiet read when none is cached or coming. */
  enter(): void {
    const s = this.c.state;
    if (moduleTabsVisible(s) && moduleRoute(s) && !s.module && !s.moduleLoading) void this.c.pages.services.module.read(true);
  }

  /** Places the tab's parts: the body, and the live line beside the tab's title. */
  private mount(body: HTMLElement): void {
    if (body.firstChild !== this.root || body.childNodes.length !== 1) body.replaceChildren(this.root);
    if (!this.live.isConnected) {
      const title = body.parentElement?.querySelector(".tab-title");
      if (title) title.after(this.live);
      else this.root.prepend(this.live);
    }
  }

  render(body: HTMLElement): void {
    this.mount(body);
    const s = this.c.state;
    const cp = caps(s);
    const dev = !!s.device;
    const motor = !dev || cp.motor;
    const light = !dev || cp.light;
    setClass(this.root, "one-col", !motor || !light);
    this.renderLive();
    this.cover.render(motor);
    this.light.render(light);
    this.heater.render(dev && cp.heater);
    this.integrations.render();
    this.renderActivity();
  }

  private renderLive(): void {
    const s = this.c.state;
    const now = this.clock.now();
    const ls = liveState(s, s.live);
    s.live = ls;
    const l = liveLine(s, ls, now);
    setText(this.liveText, l.text);
    setText(this.liveHelp, l.help);
    setHidden(this.liveHelp, l.help === "");
    setClass(this.live, "ok", l.tone === "ok");
    setClass(this.live, "warn", l.tone === "warn");
    setClass(this.live, "error", l.tone === "error");
    // One look again right after the grace of this dropout ends.
    if (ls.dropAt !== null && ls.last && now - ls.dropAt < DROPOUT_GRACE_MS && this.liveTimerFor !== ls.dropAt) {
      this.liveTimerFor = ls.dropAt;
      this.clock.setTimeout(() => {
        if (this.shown()) this.c.render();
      }, LIVE_RECHECK_MS);
    }
  }

  private renderActivity(): void {
    const s = this.c.state;
    const t = activityText(s);
    setText(this.activityTextEl, t);
    setClass(this.activity, "is-empty", t === "");
    setHidden(this.activityIcon, t === "");
    setDisabled(this.refreshLink, !connected(s) || this.c.acting(this.refreshLink));
  }
}
