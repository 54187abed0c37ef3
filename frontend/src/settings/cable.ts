// Device → ASIAIR cable: what the panel does for each state of the ASIAIR's power
// port and slider. The section keeps a draft, asks before unsaved changes are
// left, and takes the panel's verified read-back as the truth after a save.
import type { Controller } from "../controller";
import type { Page } from "../pages";
import { busyText, caps, connected, ctxNow, reconnecting } from "../state";
import type { Caps } from "../types";
import { h, setAttr, setDisabled, setHidden, setText } from "../ui/dom";
import { Modal } from "../ui/modal";
import {
  applyDraft, ASIAIR_STEPS, BRIGHTNESS_MAX, draftDirty, draftProblem, kindValue, MAPPING_VALUES, mappingLine, mappingOf, newDraft,
  offeredKinds, preservedStep, stepPercent, storedNote, storedText, valueKind, type CableDraft, type Kind,
} from "./rules";
import type { CableHooks, ErrorLine, SettingsStore } from "./store";
import { uid } from "./widgets";

/** A whole number typed into a field; null for anything else (an empty field too). */
function typedWhole(text: string): number | null {
  return /^\s*-?\d+\s*$/.test(text) ? Number(text) : null;
}

interface Box {
  target: "off" | 0;
  choices: Map<Kind, HTMLButtonElement>;
  note: HTMLElement;
  brightWrap: HTMLElement;
  bright: HTMLInputElement;
}

interface Cell {
  wrap: HTMLElement;
  input: HTMLInputElement;
  stored: HTMLElement;
  storedText: HTMLElement;
}

export class CablePage implements Page, CableHooks {
  readonly key = "cable";
  readonly events = { reconnect: () => this.drop() };
  private root = h("div", { class: "settings-page cable-page" });
  private notice = h(
    "p",
    { class: "notice info socket-notice" },
    "The cable and Wi-Fi module share the accessory socket. You can configure cable behavior here for later use.",
  );
  private waiting = h("div", { class: "empty state-card" });
  private editor = h("div", { class: "cable-editor" });
  private portCard = h("div", { class: "set-card" });
  private portBody = h("div", { class: "set-card-body" });
  private portKey = "";
  private normalBtn: HTMLButtonElement | null = null;
  private shutdownBtn: HTMLButtonElement | null = null;
  private mapLine: HTMLElement | null = null;
  private boxes: Box[] = [];
  private cells: Cell[] = [];
  private errEl = h("p", { class: "err-line", role: "alert" });
  private savedEl = h("p", { class: "saved-line", role: "status" });
  private revertBtn = h("button", { type: "button", class: "btn" }, "Revert");
  private saveBtn = h("button", { type: "button", class: "btn primary" }, "Save changes");
  private line: ErrorLine = { name: "cable", set: (t) => setText(this.errEl, t) };
  /** The value a refused save named, while its error line stands: "off", or a step index. */
  private invalidAt: "off" | number | null = null;

  private leaveDialog = new Modal("confirm leave-dialog", "Discard unsaved cable changes?");
  private leaveAnswer: ((discard: boolean) => void) | null = null;
  private keepBtn: HTMLButtonElement;

  constructor(private c: Controller, private store: SettingsStore) {
    const grid = h("div", { class: "step-grid" });
    for (let i = 1; i < ASIAIR_STEPS; i++) {
      const id = uid("step");
      const input = h("input", { type: "number", id, class: "input", min: 0, max: BRIGHTNESS_MAX, step: 1, inputmode: "numeric" });
      input.addEventListener("input", () => this.typed(i, input));
      const txt = h("span", { class: "stored-text" });
      const link = h("button", { type: "button", class: "link" }, "Enter brightness");
      link.addEventListener("click", () => this.replace(i));
      const stored = h("div", { class: "stored-box" }, txt, link);
      const wrap = h("div", { class: "field step" }, h("label", { for: id, class: "field-label" }, stepPercent(i) + " %"), input, stored);
      this.cells.push({ wrap, input, stored, storedText: txt });
      grid.appendChild(wrap);
    }
    this.portCard.append(h("h3", { class: "set-card-title" }, "Power port off and 5 % step"), this.portBody);
    const gridCard = h(
      "div",
      { class: "set-card" },
      h("h3", { class: "set-card-title" }, "Brightness at 10–90 %"),
      h("p", { class: "set-card-text" }, "Enter a brightness for each slider position. Values are 0–4096; zero keeps the light off."),
      grid,
    );
    this.revertBtn.addEventListener("click", () => this.start());
    this.saveBtn.addEventListener("click", () => void this.save());
    this.editor.append(this.portCard, gridCard, this.errEl, this.savedEl, h("div", { class: "sec-actions" }, this.revertBtn, this.saveBtn));
    this.root.append(
      h("p", { class: "sec-note" }, "Configure the accessory port and ASIAIR slider steps."),
      this.notice,
      this.waiting,
      this.editor,
    );

    const keep = h("button", { type: "button", class: "btn primary" }, "Keep editing");
    const discard = h("button", { type: "button", class: "btn danger" }, "Discard changes");
    keep.addEventListener("click", () => this.leaveDialog.close());
    discard.addEventListener("click", () => {
      this.answerLeave(true);
      this.leaveDialog.close();
    });
    this.leaveDialog.onClose(() => this.answerLeave(false));
    this.leaveDialog.el.append(
      h("h2", { class: "modal-title" }, "Discard unsaved cable changes?"),
      h("p", { class: "modal-text" }, "Settings already saved to the panel will be kept."),
      h("div", { class: "modal-actions" }, discard, keep),
    );
    this.keepBtn = keep;
  }

  get draft(): CableDraft | null {
    return this.c.state.cab;
  }

  // ---- hooks of the settings read and the shell

  shown(): boolean {
    const s = this.c.state;
    return s.view === "device" && s.tab === "device" && s.sec === "cable";
  }

  saving(): boolean {
    return !!this.draft?.saving;
  }

  dirty(): boolean {
    const d = this.draft;
    return !!d && draftDirty(d, this.c.state.settings);
  }

  restart(): void {
    this.start();
  }

  refreshWaiting(): void {
    this.drawWaiting();
  }

  /** Shown: the settings are read when none are cached, and the editor starts when it has no draft. */
  enter(): void {
    this.store.readIfMissing();
    if (!this.draft) this.start();
  }

  leave(): void {
    this.drop();
  }

  /** Drops the draft without asking; a pending leave question ends as "keep editing". */
  drop(): void {
    this.c.state.cab = null;
    if (this.leaveDialog.isOpen) this.leaveDialog.close();
    else this.answerLeave(false);
  }

  /** The leave guard: true when the user may go on (nothing unsaved, or discarded). */
  mayLeave(): Promise<boolean> {
    if (!this.shown()) return Promise.resolve(true);
    const d = this.draft;
    if (d?.saving) {
      this.c.toast("Verifying cable settings…", "ok");
      return Promise.resolve(false);
    }
    if (!d || !this.dirty()) return Promise.resolve(true);
    const ctx = ctxNow(this.c.state);
    this.answerLeave(false);
    return new Promise<boolean>((resolve) => {
      this.leaveAnswer = (discard) => {
        // Only the draft and the panel that were asked about may be discarded.
        if (discard && this.draft === d && ctxNow(this.c.state) === ctx) {
          this.c.state.cab = null;
          resolve(true);
        } else resolve(false);
      };
      this.leaveDialog.show();
      this.keepBtn.focus();
    });
  }

  private answerLeave(discard: boolean): void {
    const a = this.leaveAnswer;
    this.leaveAnswer = null;
    a?.(discard);
  }

  // ---- editor

  start(): void {
    const s = this.c.state;
    if (!s.settings) {
      s.cab = null;
      this.drawWaiting();
      return;
    }
    s.cab = newDraft(s.settings);
    this.invalidAt = null;
    setText(this.savedEl, "");
    this.editor.removeAttribute("inert");
    this.store.newEditor(this.line, this.saveBtn);
    this.fullDraw();
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.c.state;
    setHidden(this.notice, !this.socketNotice());
    if (!this.draft && s.settings) this.start();
    else this.draw();
  }

  private socketNotice(): boolean {
    const s = this.c.state;
    const d = s.device;
    if (s.view !== "device" || !connected(s) || !s.status?.healthy || reconnecting(s.status) || !s.status.wifiActive || !d)
      return false;
    if (d.conn === "usb") return d.accessory === "WIFI";
    return d.conn === "wifi" && !!d.moduleId && !!d.panelSerial;
  }

  private drawWaiting(): void {
    const s = this.c.state;
    setText(this.waiting, s.settingsError ? "Settings could not be read: " + s.settingsError : "Reading settings…");
  }

  private fullDraw(): void {
    const d = this.draft;
    if (!d) return this.draw();
    const cp = caps(this.c.state);
    this.buildPortCard(cp);
    const set = this.c.state.settings;
    for (let i = 1; i < ASIAIR_STEPS; i++) {
      const cell = this.cells[i - 1];
      const kept = preservedStep(d, set, i);
      setHidden(cell.input, kept !== null);
      setHidden(cell.stored, kept === null);
      if (kept !== null) setText(cell.storedText, storedText(kept));
      const v = d.steps[i];
      const text = v === null ? "" : String(v);
      if (cell.input.value !== text) cell.input.value = text;
    }
    for (const b of this.boxes) {
      const v = b.target === "off" ? d.off : d.steps[0];
      b.bright.value = v === null ? "" : String(v);
    }
    this.draw();
  }

  private buildPortCard(cp: Caps): void {
    const key = JSON.stringify([cp.motor, cp.light]);
    if (key === this.portKey) return;
    this.portKey = key;
    this.boxes = [];
    this.normalBtn = this.shutdownBtn = this.mapLine = null;
    if (cp.motor) {
      const normal = h("button", { type: "button", class: "seg", "aria-pressed": "false" }, "Normal");
      const shutdown = h("button", { type: "button", class: "seg", "aria-pressed": "false" }, "Shutdown mode");
      normal.addEventListener("click", () => this.choose("normal"));
      shutdown.addEventListener("click", () => this.choose("shutdown"));
      this.normalBtn = normal;
      this.shutdownBtn = shutdown;
      this.mapLine = h("p", { class: "map-line" });
      this.portBody.replaceChildren(
        h(
          "p",
          { class: "set-card-text" },
          "Normal: the port turning off opens the cover; the 5 % step closes it. Shutdown mode swaps them so the cover closes when the ASIAIR powers the port down.",
        ),
        h("div", { class: "segmented", role: "group", "aria-label": "Port mapping" }, normal, shutdown),
        this.mapLine,
      );
      return;
    }
    const kinds = offeredKinds(cp);
    const boxEls = (["off", 0] as const).map((target) => {
      const title = target === "off" ? "Port off" : "5 % slider position";
      const choices = new Map<Kind, HTMLButtonElement>();
      const group = h("div", { class: "segmented", role: "group", "aria-label": title });
      for (const k of kinds) {
        const b = h("button", { type: "button", class: "seg", "aria-pressed": "false" }, k.label);
        b.addEventListener("click", () => this.chooseKind(target, k.kind));
        choices.set(k.kind, b);
        group.appendChild(b);
      }
      const id = uid("bright");
      const bright = h("input", { type: "number", id, class: "input", min: 0, max: BRIGHTNESS_MAX, step: 1, inputmode: "numeric" });
      bright.addEventListener("input", () => this.typedBox(target, bright));
      bright.addEventListener("blur", () => this.draw());
      const brightWrap = h("div", { class: "field" }, h("label", { for: id, class: "field-label" }, "Brightness"), bright);
      const note = h("p", { class: "field-help stored-note" });
      this.boxes.push({ target, choices, note, brightWrap, bright });
      return h("div", { class: "box" }, h("h4", { class: "box-title" }, title), group, note, brightWrap);
    });
    this.portBody.replaceChildren(h("div", { class: "boxes" }, ...boxEls));
  }

  /** Updates everything except the step fields, which only a full draw writes. */
  private draw(): void {
    const s = this.c.state;
    const d = this.draft;
    setHidden(this.waiting, !!d);
    setHidden(this.editor, !d);
    if (!d) {
      this.drawWaiting();
      return;
    }
    const cp = caps(s);
    if (this.normalBtn && this.shutdownBtn && this.mapLine) {
      const m = mappingOf(d.off, d.steps[0]);
      setAttr(this.normalBtn, "aria-pressed", m === "normal" ? "true" : "false");
      setAttr(this.shutdownBtn, "aria-pressed", m === "shutdown" ? "true" : "false");
      setText(this.mapLine, mappingLine(m, d.off, d.steps[0], cp));
    }
    for (const b of this.boxes) {
      const v = b.target === "off" ? d.off : d.steps[0];
      // Only the Brightness field can empty a value, so an empty one is still a light.
      const kind: Kind = v === null ? "light" : valueKind(v, cp);
      for (const [k, btn] of b.choices) setAttr(btn, "aria-pressed", k === kind ? "true" : "false");
      const note = storedNote(v, cp);
      setText(b.note, note ?? "");
      setHidden(b.note, note === null);
      const focused = document.activeElement === b.bright;
      setHidden(b.brightWrap, kind !== "light" && !focused);
      const text = v === null ? "" : String(v);
      if (!focused && b.bright.value !== text) b.bright.value = text;
    }
    const dirty = this.dirty();
    if (dirty) setText(this.savedEl, "");
    setDisabled(this.revertBtn, !dirty || d.saving);
    setDisabled(this.saveBtn, d.saving || !dirty || !connected(s) || busyText(s) !== "");
    if (d.saving) this.editor.setAttribute("inert", "");
    else this.editor.removeAttribute("inert");
    setAttr(this.editor, "aria-busy", d.saving ? "true" : null);
    this.markInvalid();
  }

  /** The field of a refused value is marked invalid; the others are not. */
  private markInvalid(): void {
    const at = this.invalidAt;
    this.cells.forEach((cell, n) => setAttr(cell.input, "aria-invalid", at === n + 1 ? "true" : null));
    for (const b of this.boxes) setAttr(b.bright, "aria-invalid", at === b.target ? "true" : null);
  }

  /** After an edit: once the refused value is fixed, its error goes. */
  private recheck(): void {
    const d = this.draft;
    const cached = this.c.state.settings;
    if (this.invalidAt === null || !d || !cached) return;
    const p = draftProblem(d, cached);
    if (p && p.at === this.invalidAt) return;
    this.invalidAt = null;
    this.line.set("");
  }

  private choose(m: "normal" | "shutdown"): void {
    const d = this.draft;
    if (!d || d.saving) return;
    [d.off, d.steps[0]] = MAPPING_VALUES[m];
    this.recheck();
    this.draw();
  }

  private chooseKind(target: "off" | 0, kind: Kind): void {
    const d = this.draft;
    if (!d || d.saving) return;
    if (target === "off") d.off = kindValue(kind, d.off);
    else d.steps[0] = kindValue(kind, d.steps[0]);
    this.recheck();
    this.draw();
  }

  private typedBox(target: "off" | 0, input: HTMLInputElement): void {
    const d = this.draft;
    if (!d) return;
    const v = typedWhole(input.value);
    if (target === "off") d.off = v;
    else d.steps[0] = v;
    this.recheck();
    this.draw();
  }

  private typed(i: number, input: HTMLInputElement): void {
    const d = this.draft;
    if (!d) return;
    d.steps[i] = typedWhole(input.value);
    this.recheck();
    this.draw();
  }

  private replace(i: number): void {
    const d = this.draft;
    if (!d || d.saving) return;
    d.replaced.add(i);
    d.steps[i] = 0;
    this.fullDraw();
    this.cells[i - 1].input.focus();
  }

  async save(): Promise<void> {
    const d = this.draft;
    if (!d || d.saving) return;
    d.saving = true;
    this.draw();
    const outcome = await this.store.saveGroup({
      line: this.line,
      button: this.saveBtn,
      cable: true,
      change: (copy, cached) => applyDraft(d, copy, cached),
    });
    if (this.draft !== d) return;
    d.saving = false;
    const cached = this.c.state.settings;
    // A value refused before sending: its field is marked until it is fixed.
    this.invalidAt = outcome === "not saved" && cached ? (draftProblem(d, cached)?.at ?? null) : null;
    if (outcome === "saved") {
      this.start();
      setText(this.savedEl, "Cable settings saved");
    } else if (outcome === "not saved") this.draw();
    this.c.render();
  }
}
