// The Control tab: the cover disc with Open, Close and Stop beside the flat light,
// its brightness editor and preset chips, the cover heater, the live line and the
// activity strip. Built once; every render writes only what changed, so a status
// event while the cover moves costs a handful of comparisons.
import { Stale, type Controller } from "../controller";
import { openPresetEditor } from "../settings";
import { caps, connected, ctxNow, pct, type PageState } from "../state";
import type { Status } from "../types";
import { h, icon, keyed, setAttr, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import { canvasPainter, DISC_SIZE, type DiscFrame, type Painter } from "./disc";
import { CoverMotion } from "./predictor";
import {
  activityText, chipsEmptyText, clampBrightness, confirmedBrightness, coverCommandsAllowed,
  coverEmphasis, coverNote, coverStateText, coverSubLine, discBrightness, discLabel, DROPOUT_GRACE_MS, heaterView,
  leadingWhole, lightLine, lightMix, lightOnValue, lightUsable, liveLine, liveState, parseBrightness, percentShown,
  presetChips, READING_PRESETS, ringComplete, savePresetReason, type LiveState,
} from "./texts";

/** The brightness editor holds a written value this long while the panel catches up. */
export const BRIGHT_HOLD_MS = 2500;
/** The live line is looked at again just after a dropout's grace ends. */
export const LIVE_RECHECK_MS = DROPOUT_GRACE_MS + 50;
/** Correction period of the predictor and the ring's easing time. */
export const MOTION_PERIOD_MS = 250;

export interface ControlClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  /** Runs fn on the next display frame. */
  frame(fn: () => void): unknown;
}

const browserClock: ControlClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  frame: (fn) => requestAnimationFrame(() => fn()),
};

export interface ControlOptions {
  clock?: ControlClock;
  /** Makes the disc's painter; null draws nothing (the labels still follow). */
  painter?: (canvas: HTMLCanvasElement) => Painter | null;
}

/** The brightness editor of one context. */
interface BrightEditor {
  ctx: string;
  /** The value being written, or null. */
  pending: number | null;
  /** Counts commits; an answer belongs to the pending one only when its number is still current. */
  commits: number;
  dragging: boolean;
}

function linkButton(text: string): HTMLButtonElement {
  return h("button", { type: "button", class: "ctl-link" }, text);
}

export class ControlTab {
  readonly motion: CoverMotion;
  readonly root = h("div", { class: "ctl" });
  private clock: ControlClock;
  private painter: Painter | null | undefined;
  private makePainter: (canvas: HTMLCanvasElement) => Painter | null;

  // cover half
  private coverCard = h("section", { class: "ctl-card ctl-cover", "aria-labelledby": "ctl-cover-title" });
  private discWrap = h("div", { class: "ctl-disc" });
  readonly canvas = h("canvas", { class: "ctl-disc-canvas", role: "img", width: DISC_SIZE, height: DISC_SIZE });
  private discCenter = h("span", { class: "ctl-disc-center" });
  private discPct = h("span", { class: "ctl-disc-pct" });
  private coverState = h("div", { class: "ctl-cover-state" });
  private coverSub = h("div", { class: "ctl-cover-sub" });
  private coverBtns = h("div", { class: "ctl-cover-btns" });
  readonly openBtn = h("button", { type: "button", class: "btn" }, "Open");
  readonly closeBtn = h("button", { type: "button", class: "btn" }, "Close");
  readonly stopBtn = h("button", { type: "button", class: "btn" }, icon("stop"), "Stop");
  private coverNoteEl = h("p", { class: "ctl-note warn", hidden: true });
  private noMotor = h("p", { class: "ctl-note", hidden: true }, "This product has no motorized cover.");

  // light half
  private lightCol = h("div", { class: "ctl-col" });
  private lightCard = h("section", { class: "ctl-card ctl-light", "aria-labelledby": "ctl-light-title" });
  private lightSwitch = h("div", { class: "ctl-seg", role: "group", "aria-label": "Flat light" });
  readonly offBtn = h("button", { type: "button", class: "ctl-seg-btn", "aria-pressed": "false" }, "Off");
  readonly onBtn = h("button", { type: "button", class: "ctl-seg-btn", "aria-pressed": "false" }, "On");
  private lightLineEl = h("div", { class: "ctl-light-line" });
  private lightHint = h("p", { class: "ctl-hint" }, "The cover must be closed before the light turns on.");
  private lightBody = h("div", { class: "ctl-light-body" });
  readonly field = h("input", {
    type: "text", inputmode: "numeric", class: "ctl-bright-field", id: "ctl-bright", autocomplete: "off", maxlength: 6,
    "aria-describedby": "ctl-bright-max",
  });
  readonly slider = h("input", { type: "range", class: "ctl-bright-slider", min: 1, max: 4096, step: 1, "aria-label": "Brightness slider" });
  private sliderFill = document.createElementNS("http://www.w3.org/2000/svg", "rect");
  private pctEl = h("span", { class: "ctl-scale-pct" });

  // presets
  private presetsBox = h("div", { class: "ctl-presets" });
  readonly saveLink = linkButton("Save preset");
  readonly manageLink = linkButton("Manage presets");
  private saveReasonEl = h("p", { class: "ctl-hint ctl-save-reason", hidden: true });
  /** A list of the chips, or the text saying why there are none. */
  readonly chips = h("div", { class: "ctl-chips" });
  private chipBtns: { btn: HTMLButtonElement; value: number }[] = [];

  // heater
  private heaterCard = h("section", { class: "ctl-card ctl-heater", "aria-labelledby": "ctl-heater-title" });
  private heaterBadge = h("span", { class: "badge" });
  private heaterTemp = h("span", { class: "ctl-heater-temp" });
  readonly heaterBtn = h("button", { type: "button", class: "btn" });

  // live line and activity
  readonly live = h("div", { class: "ctl-live", role: "status" });
  private liveDot = h("span", { class: "ctl-live-dot", "aria-hidden": "true" });
  private liveText = h("span", { class: "ctl-live-text" });
  private liveHelp = h("span", { class: "ctl-live-help", hidden: true });
  private liveTimerFor: number | null = null;
  readonly activity = h("div", { class: "ctl-activity" });
  private activityIcon = h("span", { class: "ctl-activity-icon" }, icon("info"));
  private activityTextEl = h("span", { class: "ctl-activity-text" });
  readonly refreshLink = linkButton("Refresh status");

  // display state
  private lastStatus: Status | null = null;
  private validPos = false;
  private position = -1;
  private endpoint = -1;
  private lit = false;
  private brightness = 0;
  private discBright = 1024;
  private hasLight = false;
  private frameQueued = false;
  private ring = { from: 0, to: 0, start: -Infinity, complete: null as boolean | null };
  /** The last draft shown, kept when the panel reports nothing to show instead. */
  private draft = 0;
  private holdTimerAt = 0;

  constructor(
    private c: Controller,
    opts: ControlOptions = {},
  ) {
    this.clock = opts.clock ?? browserClock;
    this.makePainter = opts.painter ?? ((cv) => canvasPainter(cv));
    this.motion = new CoverMotion(() => this.clock.now(), MOTION_PERIOD_MS);
    this.build();
  }

  private get s(): PageState {
    return this.c.state;
  }

  // ---- building

  private build(): void {
    // cover
    this.discWrap.append(this.canvas, h("div", { class: "ctl-disc-labels", "aria-hidden": "true" }, this.discCenter, this.discPct));
    this.coverBtns.append(this.openBtn, this.closeBtn, this.stopBtn);
    this.coverCard.append(
      h("h3", { class: "ctl-title", id: "ctl-cover-title" }, "Cover"),
      this.discWrap,
      h("div", { class: "ctl-cover-text" }, this.coverState, this.coverSub),
      this.coverBtns,
      this.coverNoteEl,
      this.noMotor,
    );
    this.openBtn.addEventListener("click", () => this.move("OpenCover", this.openBtn));
    this.closeBtn.addEventListener("click", () => this.move("CloseCover", this.closeBtn));
    this.stopBtn.addEventListener("click", () => this.c.stopCover());

    // light
    this.lightSwitch.append(this.offBtn, this.onBtn);
    this.offBtn.addEventListener("click", () => void this.c.act(() => this.c.callInContext("LightOff"), this.offBtn));
    this.onBtn.addEventListener("click", () => void this.lightOn());

    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", "ctl-slider-track");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("preserveAspectRatio", "none");
    const track = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    for (const r of [track, this.sliderFill]) {
      r.setAttribute("x", "0");
      r.setAttribute("y", "0");
      r.setAttribute("height", "100%");
      r.setAttribute("rx", "3");
    }
    track.setAttribute("width", "100%");
    track.setAttribute("class", "ctl-track-bg");
    this.sliderFill.setAttribute("width", "0%");
    this.sliderFill.setAttribute("class", "ctl-track-fill");
    svg.append(track, this.sliderFill);

    this.lightBody.append(
      h(
        "div",
        { class: "ctl-bright-row" },
        h("label", { for: "ctl-bright", class: "ctl-bright-label" }, "Brightness"),
        h("span", { class: "ctl-bright-input" }, this.field, h("span", { class: "ctl-bright-max", id: "ctl-bright-max" }, "/ 4096")),
      ),
      h("div", { class: "ctl-slider" }, svg, this.slider),
      h("div", { class: "ctl-scale" }, h("span", null, "1 · Minimum"), this.pctEl, h("span", null, "4096 · Maximum")),
      this.presetsBox,
    );
    this.presetsBox.append(
      h(
        "div",
        { class: "ctl-presets-head" },
        h("span", { class: "ctl-presets-title" }, "Brightness presets"),
        h("span", { class: "ctl-presets-links" }, this.saveLink, this.manageLink),
      ),
      this.saveReasonEl,
      this.chips,
    );
    this.lightCard.append(
      h("div", { class: "ctl-head" }, h("h3", { class: "ctl-title", id: "ctl-light-title" }, "Flat light"), this.lightSwitch),
      this.lightLineEl,
      this.lightHint,
      this.lightBody,
    );
    this.wireBrightness();
    this.saveLink.addEventListener("click", () => this.savePreset());
    this.manageLink.addEventListener("click", () => void this.c.selectTab("device", "presets"));

    // heater
    this.heaterCard.append(
      h("div", { class: "ctl-head" }, h("h3", { class: "ctl-title", id: "ctl-heater-title" }, "Cover heater"), this.heaterBadge),
      h("p", { class: "ctl-heater-line" }, "Current heater temperature: ", this.heaterTemp),
      h("div", { class: "ctl-heater-actions" }, this.heaterBtn),
    );
    this.heaterBtn.addEventListener("click", () => void this.heater());

    this.lightCol.append(this.lightCard, this.heaterCard);
    this.live.append(this.liveDot, h("span", { class: "ctl-live-body" }, this.liveText, this.liveHelp));
    this.activity.append(this.activityIcon, this.activityTextEl, this.refreshLink);
    this.refreshLink.addEventListener("click", () => void this.c.act(() => this.c.callInContext("Refresh"), this.refreshLink));
    this.root.append(h("div", { class: "ctl-grid" }, this.coverCard, this.lightCol), this.activity);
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

  // ---- hooks of the shell

  /** The device view was shown: forget the motion learned on another panel. */
  clearPredictor(): void {
    this.motion.clear();
    this.lastStatus = null;
    this.ring.complete = null;
  }

  /** Stop was pressed: freeze the disc where it stands now. */
  stopPredictor(): void {
    if (!this.motion.valid) return;
    this.motion.stop();
    this.drawDisc();
  }

  // ---- actions

  private move(method: "OpenCover" | "CloseCover", btn: HTMLButtonElement): void {
    this.motion.resume();
    this.drawDisc();
    void this.c.act(() => this.c.callInContext(method), btn);
  }

  private async lightOn(): Promise<void> {
    const c = this.c;
    const value = lightOnValue(this.field.value);
    await c.act(async () => {
      const mustClose = await c.callInContext<boolean>("LightOn", value, false);
      if (!mustClose) return;
      const ctx = ctxNow(this.s);
      const yes = await c.confirm(
        "Close the cover first?",
        "The cover is open. Close it before turning on the flat light?",
        "Close & turn on",
      );
      if (!yes || ctxNow(this.s) !== ctx) return;
      this.motion.resume();
      await c.callInContext("LightOn", value, true);
    }, this.onBtn);
  }

  private async heater(): Promise<void> {
    const c = this.c;
    const hv = heaterView(this.s);
    if (!hv.enabled) return;
    if (hv.disables) {
      const ctx = ctxNow(this.s);
      const yes = await c.confirm("Disable cover heater?", "Are you sure you want to disable the cover heater?", "Disable heater", true);
      if (!yes || ctxNow(this.s) !== ctx) return;
      await c.act(() => c.callInContext("SetHeater", 0), this.heaterBtn);
    } else {
      await c.act(() => c.callInContext("SetHeater", 2), this.heaterBtn);
    }
  }

  private savePreset(): void {
    if (savePresetReason(this.s, this.field.value) !== "") return;
    const v = leadingWhole(this.field.value)!;
    openPresetEditor(this.c, { value: v });
  }

  // ---- brightness editor

  /** The editor of the current context; a new context gets a new one. */
  private editor(): BrightEditor {
    const ctx = ctxNow(this.s);
    let ed = this.s.bright as BrightEditor | null;
    if (!ed || ed.ctx !== ctx) {
      ed = { ctx, pending: null, commits: 0, dragging: false };
      this.s.bright = ed;
    }
    return ed;
  }

  private fieldFocused(): boolean {
    return document.activeElement === this.field;
  }

  /** Typing, dragging, a write in flight or the hold after it: status must not overwrite the field. */
  editing(): boolean {
    const ed = this.editor();
    return this.fieldFocused() || ed.dragging || ed.pending !== null || this.clock.now() < this.s.brightUntil;
  }

  private showDraft(v: number): void {
    const d = clampBrightness(v);
    this.draft = d;
    const text = String(d);
    if (this.field.value !== text) this.field.value = text;
    this.followDraft(d);
  }

  /** Slider and percentage follow a value; the field's text is left as it is. */
  private followDraft(d: number): void {
    const text = String(d);
    if (this.slider.value !== text) this.slider.value = text;
    setAttr(this.sliderFill, "width", ((d / 4096) * 100).toFixed(2) + "%");
    setText(this.pctEl, pct(d));
  }

  /** Shows what the panel confirmed, or keeps the last draft when it confirmed nothing. */
  private showConfirmed(): void {
    const v = confirmedBrightness(this.s);
    if (v !== null) this.showDraft(v);
    else if (this.draft > 0) this.showDraft(this.draft);
  }

  private wireBrightness(): void {
    const f = this.field;
    f.addEventListener("input", () => {
      const v = parseBrightness(f.value);
      if (v !== null) this.followDraft(v);
      this.renderSaveReason();
    });
    f.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        f.blur();
      } else if (e.key === "Escape") {
        this.showConfirmed();
        f.blur();
      }
    });
    f.addEventListener("blur", () => this.commit());

    const sl = this.slider;
    const drag = () => {
      this.editor().dragging = true;
    };
    sl.addEventListener("pointerdown", drag);
    sl.addEventListener("input", () => {
      drag();
      this.showDraft(Number(sl.value));
      this.renderSaveReason();
    });
    // Keys and some engines end a move with "change" alone.
    sl.addEventListener("change", () => {
      this.editor().dragging = false;
      this.commit();
    });
    // Releasing commits at once: the render that follows must not find the drag over and
    // nothing pending, or it would put the confirmed value back before "change" arrives.
    // The pointer may be let go away from the slider, so the whole page listens.
    const release = () => {
      const ed = this.editor();
      if (!ed.dragging) return;
      ed.dragging = false;
      this.commit();
      this.c.render();
    };
    document.addEventListener("pointerup", release, true);
    document.addEventListener("pointercancel", release, true);
  }

  /** Sends the field's value once; the answer for a superseded value changes nothing. */
  commit(): void {
    const c = this.c;
    const s = this.s;
    const ed = this.editor();
    const v = parseBrightness(this.field.value);
    if (v === null) {
      this.showConfirmed();
      this.renderSaveReason();
      return;
    }
    if (ed.pending === v) return;
    if (ed.pending === null && v === confirmedBrightness(s)) {
      this.showDraft(v);
      return;
    }
    ed.pending = v;
    const mine = ++ed.commits;
    this.showDraft(v);
    // By number, not value: 500, 600, 500 are three commits, and the first answer is not the third's.
    const current = () => this.s.bright === ed && ed.commits === mine;
    void c.act(async () => {
      try {
        await c.callInContext("SetBrightness", v);
      } catch (e) {
        if (e instanceof Stale || !current()) throw new Stale();
        ed.pending = null;
        s.brightUntil = 0;
        if (!this.fieldFocused()) this.showConfirmed();
        throw e;
      }
      if (!current()) return;
      ed.pending = null;
      this.hold();
    });
  }

  /** Holds the editor after a write, and looks again once the hold ends. */
  private hold(): void {
    const until = this.clock.now() + BRIGHT_HOLD_MS;
    this.s.brightUntil = until;
    if (this.holdTimerAt >= until) return;
    this.holdTimerAt = until;
    this.clock.setTimeout(() => {
      if (this.shown()) this.c.render();
    }, BRIGHT_HOLD_MS + 20);
  }

  private chip(value: number): void {
    const c = this.c;
    void c.act(async () => {
      this.showDraft(value);
      this.hold();
      await c.callInContext("SetBrightness", value);
    });
  }

  // ---- rendering

  private shown(): boolean {
    return this.c.state.view === "device" && this.c.state.tab === "control";
  }

  render(body: HTMLElement): void {
    this.mount(body);
    const s = this.s;
    const cp = caps(s);
    const dev = !!s.device;
    const motor = !dev || cp.motor;
    const light = !dev || cp.light;
    setClass(this.root, "one-col", !motor || !light);
    this.renderLive();
    this.renderCover(motor);
    this.renderLight(light);
    this.renderHeater(dev && cp.heater);
    this.renderActivity();
  }

  private renderLive(): void {
    const s = this.s;
    const now = this.clock.now();
    const ls: LiveState = liveState(s, s.live as LiveState | null);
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

  private renderCover(motor: boolean): void {
    const s = this.s;
    setHidden(this.discWrap, !motor);
    setHidden(this.coverBtns, !motor);
    setHidden(this.noMotor, motor);
    const st = s.status;
    if (st !== this.lastStatus) {
      this.lastStatus = st;
      this.takeSample(st);
    }
    this.hasLight = caps(s).light;
    const state = coverStateText(s, this.motion.stopRequested);
    setText(this.coverState, state);
    const sub = coverSubLine(s);
    setText(this.coverSub, sub);
    setHidden(this.coverSub, sub === "");
    const note = motor ? coverNote(s) : "";
    setText(this.coverNoteEl, note);
    setHidden(this.coverNoteEl, note === "");

    const allowed = coverCommandsAllowed(s);
    setDisabled(this.openBtn, !allowed || state === "Open" || this.c.acting(this.openBtn));
    setDisabled(this.closeBtn, !allowed || state === "Closed" || this.c.acting(this.closeBtn));
    setDisabled(this.stopBtn, !connected(s));
    const em = coverEmphasis(state);
    setClass(this.openBtn, "primary", em.includes("open"));
    setClass(this.closeBtn, "primary", em.includes("close"));
    setClass(this.stopBtn, "primary", em.includes("stop"));

    if (motor) {
      if (this.motion.animating() || this.ringEasing()) this.queueFrame();
      else this.drawDisc();
    }
  }

  /** Feeds a new status to the predictor. */
  private takeSample(st: Status | null): void {
    const pos = st?.position ?? -1;
    this.validPos = !!st && pos >= 0 && pos <= 270;
    this.position = this.validPos ? pos : -1;
    this.endpoint = st?.endpoint ?? -1;
    this.lit = !!st?.light;
    this.brightness = st?.brightness ?? 0;
    this.discBright = discBrightness(this.s, this.discBright);
    if (!this.validPos || !st) {
      this.motion.clear();
      return;
    }
    this.motion.update(pos, st.moving, st.direction, st.sampleMs);
  }

  private ringEasing(now = this.clock.now()): boolean {
    return now - this.ring.start < MOTION_PERIOD_MS;
  }

  private ringFill(now: number): number {
    const r = this.ring;
    const t = Math.min(1, Math.max(0, (now - r.start) / MOTION_PERIOD_MS));
    return r.from + (r.to - r.from) * t * t * (3 - 2 * t);
  }

  private queueFrame(): void {
    if (this.frameQueued) return;
    this.frameQueued = true;
    this.clock.frame(() => {
      this.frameQueued = false;
      if (!this.shown()) return;
      this.drawDisc();
      if (this.motion.animating() || this.ringEasing()) this.queueFrame();
    });
  }

  /** Draws the disc and its labels for this moment. */
  private drawDisc(): void {
    const now = this.clock.now();
    const m = this.motion;
    const fraction = this.validPos && m.valid ? m.value(now) : 0;
    const state = coverStateText(this.s, m.stopRequested);

    const complete = this.validPos && ringComplete(state, this.position, this.endpoint);
    const r = this.ring;
    if (r.complete === null) {
      r.from = r.to = complete ? 1 : 0;
      r.start = -Infinity;
    } else if (complete !== r.complete) {
      r.from = this.ringFill(now);
      r.to = complete ? 1 : 0;
      r.start = now;
      this.queueFrame();
    }
    r.complete = complete;

    const frame: DiscFrame = {
      state,
      fraction,
      light: this.lit,
      brightness: this.discBright,
      ringFill: this.ringFill(now),
    };
    if (this.painter === undefined) this.painter = this.makePainter(this.canvas);
    this.painter?.draw(frame);

    const center = state === "Closed" && this.hasLight ? (this.lit ? pct(this.brightness) : "Light off") : "";
    setText(this.discCenter, center);
    setHidden(this.discCenter, center === "");
    setClass(this.discCenter, "dark", this.lit && lightMix(this.discBright) > 0.5);
    const showPct = this.validPos && percentShown(state, this.position, m.correcting(now));
    const pctText = showPct ? Math.round(fraction * 100) + "% closed" : "";
    setText(this.discPct, pctText);
    setHidden(this.discPct, !showPct);
    setAttr(this.canvas, "aria-label", discLabel(state, fraction, showPct, this.lit, this.brightness));
    setText(this.coverState, state);
  }

  private renderLight(light: boolean): void {
    const s = this.s;
    const st = s.status;
    setText(this.lightLineEl, lightLine(s));
    setHidden(this.lightSwitch, !light);
    setHidden(this.lightBody, !light);
    setHidden(this.lightHint, !light || !caps(s).motor);
    if (!light) return;
    const usable = lightUsable(s);
    const on = !!st?.light;
    setAttr(this.offBtn, "aria-pressed", on ? "false" : "true");
    setAttr(this.onBtn, "aria-pressed", on ? "true" : "false");
    setDisabled(this.offBtn, !usable || this.c.acting(this.offBtn));
    setDisabled(this.onBtn, !usable || this.c.acting(this.onBtn));
    setDisabled(this.field, !usable);
    setDisabled(this.slider, !usable);

    const ed = this.editor();
    const confirmed = confirmedBrightness(s);
    if (!this.editing()) {
      if (confirmed !== null) this.showDraft(confirmed);
    } else if (ed.pending === null && confirmed !== null && confirmed === parseBrightness(this.field.value)) {
      s.brightUntil = 0;
    }
    if (this.draft === 0 && !this.editing()) this.showDraft(confirmed ?? 1024);
    this.renderPresets(usable);
  }

  private renderPresets(usable: boolean): void {
    const s = this.s;
    const chips = presetChips(s);
    const key = JSON.stringify([chips, connected(s), !!s.status?.light, chips.length ? "" : chipsEmptyText(s)]);
    keyed(this.chips, key, (el) => {
      this.chipBtns = chips.map((ch) => {
        const btn = h(
          "button",
          { type: "button", class: "ctl-chip" + (ch.lit ? " lit" : ""), title: ch.tip, "aria-pressed": ch.lit ? "true" : "false" },
          ch.name,
        );
        btn.addEventListener("click", () => this.chip(ch.value));
        return { btn, value: ch.value };
      });
      // Each chip stays a button for assistive technology, inside an item of the list.
      setAttr(el, "role", chips.length ? "list" : null);
      setAttr(el, "aria-label", chips.length ? "Brightness presets" : null);
      el.replaceChildren(
        ...(chips.length
          ? this.chipBtns.map((b) => h("div", { class: "ctl-chip-item", role: "listitem" }, b.btn))
          : [h("span", { class: "ctl-chips-empty" }, chipsEmptyText(s))]),
      );
    });
    for (const { btn } of this.chipBtns) setDisabled(btn, !usable);
    this.renderSaveReason();
  }

  private renderSaveReason(): void {
    const reason = savePresetReason(this.s, this.field.value);
    setAttr(this.saveLink, "aria-disabled", reason ? "true" : null);
    setAttr(this.saveLink, "title", reason || null);
    const shown = reason !== "" && reason !== READING_PRESETS;
    setText(this.saveReasonEl, shown ? reason : "");
    setHidden(this.saveReasonEl, !shown);
  }

  private renderHeater(has: boolean): void {
    setHidden(this.heaterCard, !has);
    if (!has) return;
    const hv = heaterView(this.s);
    setText(this.heaterBadge, hv.badge);
    setClass(this.heaterBadge, "lit", hv.lit);
    setText(this.heaterTemp, hv.temp);
    setText(this.heaterBtn, hv.button);
    setDisabled(this.heaterBtn, !hv.enabled || this.c.acting(this.heaterBtn));
    setClass(this.heaterBtn, "danger", hv.disables);
  }

  private renderActivity(): void {
    const s = this.s;
    const t = activityText(s);
    setText(this.activityTextEl, t);
    setClass(this.activity, "is-empty", t === "");
    setHidden(this.activityIcon, t === "");
    setDisabled(this.refreshLink, !connected(s) || this.c.acting(this.refreshLink));
  }
}
