// The flat light card of the Control tab: the Off/On switch, the brightness
// editor (field, slider and scale) and the brightness preset chips. The editor
// never lets a status overwrite what is being typed or dragged, sends one write
// per edit and takes the value back once the panel confirms it.
import { Stale } from "../controller";
import { caps, connected, ctxNow, pct, type PageState } from "../state";
import { h, keyed, setAttr, setDisabled, setHidden, setText } from "../ui/dom";
import { linkButton, type CardHost } from "./host";
import {
  chipsEmptyText, clampBrightness, confirmedBrightness, leadingWhole, lightLine, lightOnValue, lightUsable,
  parseBrightness, presetChips, READING_PRESETS, savePresetReason, type BrightEditor,
} from "./texts";

/** The brightness editor holds a written value this long while the panel catches up. */
export const BRIGHT_HOLD_MS = 2500;

const SVG = "http://www.w3.org/2000/svg";

export class LightCard {
  readonly el = h("section", { class: "ctl-card ctl-light", "aria-labelledby": "ctl-light-title" });
  private switchEl = h("div", { class: "ctl-seg", role: "group", "aria-label": "Flat light" });
  readonly offBtn = h("button", { type: "button", class: "ctl-seg-btn", "aria-pressed": "false" }, "Off");
  readonly onBtn = h("button", { type: "button", class: "ctl-seg-btn", "aria-pressed": "false" }, "On");
  private lineEl = h("div", { class: "ctl-light-line" });
  private hint = h("p", { class: "ctl-hint" }, "The cover must be closed before the light turns on.");
  private body = h("div", { class: "ctl-light-body" });
  readonly field = h("input", {
    type: "text", inputmode: "numeric", class: "ctl-bright-field", id: "ctl-bright", autocomplete: "off", maxlength: 6,
    "aria-describedby": "ctl-bright-max",
  });
  readonly slider = h("input", { type: "range", class: "ctl-bright-slider", min: 1, max: 4096, step: 1, "aria-label": "Brightness slider" });
  private sliderFill = document.createElementNS(SVG, "rect");
  private pctEl = h("span", { class: "ctl-scale-pct" });

  // presets
  private presetsBox = h("div", { class: "ctl-presets" });
  readonly saveLink = linkButton("Save preset");
  readonly manageLink = linkButton("Manage presets");
  private saveReasonEl = h("p", { class: "ctl-hint ctl-save-reason", hidden: true });
  /** A list of the chips, or the text saying why there are none. */
  readonly chips = h("div", { class: "ctl-chips" });
  private chipBtns: { btn: HTMLButtonElement; value: number }[] = [];

  /** The last draft shown, kept when the panel reports nothing to show instead. */
  private draft = 0;
  private holdTimerAt = 0;

  /** `resumeCover` lets the cover move again before "Close & turn on" closes it. */
  constructor(
    private host: CardHost,
    private resumeCover: () => void,
  ) {
    const c = host.c;
    this.switchEl.append(this.offBtn, this.onBtn);
    this.offBtn.addEventListener("click", () => void c.act(() => c.callInContext("LightOff"), this.offBtn));
    this.onBtn.addEventListener("click", () => void this.lightOn());

    this.body.append(
      h(
        "div",
        { class: "ctl-bright-row" },
        h("label", { for: "ctl-bright", class: "ctl-bright-label" }, "Brightness"),
        h("span", { class: "ctl-bright-input" }, this.field, h("span", { class: "ctl-bright-max", id: "ctl-bright-max" }, "/ 4096")),
      ),
      h("div", { class: "ctl-slider" }, this.sliderTrack(), this.slider),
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
    this.el.append(
      h("div", { class: "ctl-head" }, h("h3", { class: "ctl-title", id: "ctl-light-title" }, "Flat light"), this.switchEl),
      this.lineEl,
      this.hint,
      this.body,
    );
    this.wireBrightness();
    this.saveLink.addEventListener("click", () => this.savePreset());
    this.manageLink.addEventListener("click", () => void c.selectTab("device", "presets"));
  }

  private get s(): PageState {
    return this.host.c.state;
  }

  /** The slider's track, filled up to the value. */
  private sliderTrack(): SVGSVGElement {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "ctl-slider-track");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("preserveAspectRatio", "none");
    const track = document.createElementNS(SVG, "rect");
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
    return svg;
  }

  // ---- actions

  private async lightOn(): Promise<void> {
    const c = this.host.c;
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
      this.resumeCover();
      await c.callInContext("LightOn", value, true);
    }, this.onBtn);
  }

  private savePreset(): void {
    if (savePresetReason(this.s, this.field.value) !== "") return;
    const v = leadingWhole(this.field.value)!;
    this.host.c.pages.services.settings.editPreset({ value: v });
  }

  // ---- brightness editor

  /** The editor of the current context; a new context gets a new one. */
  private editor(): BrightEditor {
    const ctx = ctxNow(this.s);
    let ed = this.s.bright;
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
    return this.fieldFocused() || ed.dragging || ed.pending !== null || this.host.clock.now() < this.s.brightUntil;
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
      this.host.c.render();
    };
    document.addEventListener("pointerup", release, true);
    document.addEventListener("pointercancel", release, true);
  }

  /** Sends the field's value once; the answer for a superseded value changes nothing. */
  commit(): void {
    const c = this.host.c;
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
    const { c, clock } = this.host;
    const until = clock.now() + BRIGHT_HOLD_MS;
    this.s.brightUntil = until;
    if (this.holdTimerAt >= until) return;
    this.holdTimerAt = until;
    clock.setTimeout(() => {
      if (this.host.shown()) c.render();
    }, BRIGHT_HOLD_MS + 20);
  }

  private chip(value: number): void {
    const c = this.host.c;
    void c.act(async () => {
      this.showDraft(value);
      this.hold();
      await c.callInContext("SetBrightness", value);
    });
  }

  // ---- rendering

  render(light: boolean): void {
    const s = this.s;
    const c = this.host.c;
    const st = s.status;
    setText(this.lineEl, lightLine(s));
    setHidden(this.switchEl, !light);
    setHidden(this.body, !light);
    setHidden(this.hint, !light || !caps(s).motor);
    if (!light) return;
    const usable = lightUsable(s);
    const on = !!st?.light;
    setAttr(this.offBtn, "aria-pressed", on ? "false" : "true");
    setAttr(this.onBtn, "aria-pressed", on ? "true" : "false");
    setDisabled(this.offBtn, !usable || c.acting(this.offBtn));
    setDisabled(this.onBtn, !usable || c.acting(this.onBtn));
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
}
