// The cover card of the Control tab: the disc with its predicted position and
// ring, the state text, and Open, Close and Stop. A status feeds the predictor
// once; between statuses the disc is redrawn on display frames while it moves.
import type { PageState } from "../state";
import { caps, connected, pct } from "../state";
import type { Status } from "../types";
import { h, icon, setAttr, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import { canvasPainter, DISC_SIZE, type DiscFrame, type Painter } from "./disc";
import type { CardHost } from "./host";
import { CoverMotion } from "./predictor";
import {
  coverCommandsAllowed, coverEmphasis, coverNote, coverStateText, coverSubLine, discBrightness, discLabel, lightMix,
  percentShown, ringComplete,
} from "./texts";

/** Correction period of the predictor and the ring's easing time. */
export const MOTION_PERIOD_MS = 250;

export class CoverCard {
  readonly motion: CoverMotion;
  readonly el = h("section", { class: "ctl-card ctl-cover", "aria-labelledby": "ctl-cover-title" });
  private discWrap = h("div", { class: "ctl-disc" });
  readonly canvas = h("canvas", { class: "ctl-disc-canvas", role: "img", width: DISC_SIZE, height: DISC_SIZE });
  private discCenter = h("span", { class: "ctl-disc-center" });
  private discPct = h("span", { class: "ctl-disc-pct" });
  private stateEl = h("div", { class: "ctl-cover-state" });
  private subEl = h("div", { class: "ctl-cover-sub" });
  private buttons = h("div", { class: "ctl-cover-btns" });
  readonly openBtn = h("button", { type: "button", class: "btn" }, "Open");
  readonly closeBtn = h("button", { type: "button", class: "btn" }, "Close");
  readonly stopBtn = h("button", { type: "button", class: "btn" }, icon("stop"), "Stop");
  private noteEl = h("p", { class: "ctl-note warn", hidden: true });
  private noMotor = h("p", { class: "ctl-note", hidden: true }, "This product has no motorized cover.");
  private painter: Painter | null | undefined;

  // what the disc shows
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

  constructor(
    private host: CardHost,
    private makePainter: (canvas: HTMLCanvasElement) => Painter | null = (cv) => canvasPainter(cv),
  ) {
    this.motion = new CoverMotion(() => host.clock.now(), MOTION_PERIOD_MS);
    this.discWrap.append(this.canvas, h("div", { class: "ctl-disc-labels", "aria-hidden": "true" }, this.discCenter, this.discPct));
    this.buttons.append(this.openBtn, this.closeBtn, this.stopBtn);
    this.el.append(
      h("h3", { class: "ctl-title", id: "ctl-cover-title" }, "Cover"),
      this.discWrap,
      h("div", { class: "ctl-cover-text" }, this.stateEl, this.subEl),
      this.buttons,
      this.noteEl,
      this.noMotor,
    );
    this.openBtn.addEventListener("click", () => this.move("OpenCover", this.openBtn));
    this.closeBtn.addEventListener("click", () => this.move("CloseCover", this.closeBtn));
    this.stopBtn.addEventListener("click", () => host.c.stopCover());
  }

  private get s(): PageState {
    return this.host.c.state;
  }

  /** The device view was shown: forget the motion learned on another panel. */
  clear(): void {
    this.motion.clear();
    this.lastStatus = null;
    this.ring.complete = null;
  }

  /** Stop was pressed: freeze the disc where it stands now. */
  stop(): void {
    if (!this.motion.valid) return;
    this.motion.stop();
    this.drawDisc();
  }

  private move(method: "OpenCover" | "CloseCover", btn: HTMLButtonElement): void {
    const c = this.host.c;
    this.motion.resume();
    this.drawDisc();
    void c.act(() => c.callInContext(method), btn);
  }

  render(motor: boolean): void {
    const s = this.s;
    const c = this.host.c;
    setHidden(this.discWrap, !motor);
    setHidden(this.buttons, !motor);
    setHidden(this.noMotor, motor);
    const st = s.status;
    if (st !== this.lastStatus) {
      this.lastStatus = st;
      this.takeSample(st);
    }
    this.hasLight = caps(s).light;
    const state = coverStateText(s, this.motion.stopRequested);
    setText(this.stateEl, state);
    const sub = coverSubLine(s);
    setText(this.subEl, sub);
    setHidden(this.subEl, sub === "");
    const note = motor ? coverNote(s) : "";
    setText(this.noteEl, note);
    setHidden(this.noteEl, note === "");

    const allowed = coverCommandsAllowed(s);
    setDisabled(this.openBtn, !allowed || state === "Open" || c.acting(this.openBtn));
    setDisabled(this.closeBtn, !allowed || state === "Closed" || c.acting(this.closeBtn));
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

  private ringEasing(now = this.host.clock.now()): boolean {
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
    this.host.clock.frame(() => {
      this.frameQueued = false;
      if (!this.host.shown()) return;
      this.drawDisc();
      if (this.motion.animating() || this.ringEasing()) this.queueFrame();
    });
  }

  /** Draws the disc and its labels for this moment. */
  private drawDisc(): void {
    const now = this.host.clock.now();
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
    setText(this.stateEl, state);
  }
}
