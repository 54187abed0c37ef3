// Device → Firmware update: the installed firmware, the loaded package and the
// install plan (ready face), an install with its stage list and bar (running face),
// and its result with the follow-up choices (result face).
import { Stale, type Controller } from "../controller";
import type { Page } from "../pages";
import { fieldName } from "../settings/rules";
import type { SaveResult } from "../settings/records";
import { flashing, updateMode, type InstallRun, type PageState } from "../state";
import type { DeviceInfo, FirmwareTarget, FlashEvent, FlashOptions, FlashResult, PackageView, Status } from "../types";
import { h, icon, keyed, setAttr, setClass, setDisabled, setHidden, setText } from "../ui/dom";
import {
  barPercent, blockedText, boardRows, cardBadge, cardRows, CONFIRM_LABEL, CONFIRM_TITLE, confirmText, CONSENT_HEAD,
  CONSENT_TEXT, DIFFER_HEAD, differencesText, installLabel, moduleShown, notesText, resultFoot, resultSub, resultTitle,
  runStages, stageLook, systemPlan, UNDER_CARD, type BoardRow, type Row,
} from "./rules";

function rowList(el: Element, rows: Row[]): void {
  keyed(el, JSON.stringify(rows), () =>
    el.replaceChildren(
      ...rows.map(([k, v]) =>
        h("div", { class: "info-row" }, h("span", { class: "info-label" }, k), h("span", { class: "info-value" }, v)),
      ),
    ),
  );
}

export class FirmwarePage implements Page {
  readonly key = "firmware";
  readonly events = {
    flash: (e: FlashEvent) => this.progress(e),
  };
  private root = h("div", { class: "fw-page" });
  readonly card = h("div", { class: "info-card fw-card" });

  // ready face
  private ready = h("div", { class: "fw-ready" });
  private badge = h("span", { class: "badge fw-badge" });
  private rows = h("div", { class: "info-rows" });
  private boards = h("div", { class: "fw-boards", role: "list" });
  private reinstallBoxes: Partial<Record<"panel" | "module", HTMLInputElement>> = {};
  private notes = h("div", { class: "notice fw-notes", role: "note" });
  private blocked = h("div", { class: "notice warn fw-blocked" });
  readonly installBtn = h("button", { type: "button", class: "btn primary" });
  readonly checkBtn = h("button", { type: "button", class: "btn" }, "Check for updates");
  readonly chooseBtn = h("button", { type: "button", class: "btn" }, "Choose a .vlm file…");

  // running face
  private running = h("div", { class: "fw-running" });
  private stageList = h("ol", { class: "fw-stages" });
  private stageItems = new Map<string, HTMLElement>();
  private bar = h("progress", { class: "fw-bar", max: 100, value: 0, "aria-label": "Install progress" });
  private activity = h("p", { class: "fw-activity", role: "status" });

  // result face
  private result = h("div", { class: "fw-result" });
  private mark = h("span", { class: "fw-mark" });
  private resTitle = h("h3", { class: "info-title fw-result-title" });
  private resSub = h("p", { class: "info-text fw-result-sub" });
  private differ = h("div", { class: "notice warn fw-differ" });
  private differText = h("span", { class: "fw-differ-list" });
  readonly restoreBtn = h("button", { type: "button", class: "btn primary" }, "Restore my settings");
  readonly keepBtn = h("button", { type: "button", class: "btn" }, "Keep");
  private consent = h("div", { class: "notice warn fw-consent" });
  readonly continueBtn = h("button", { type: "button", class: "btn primary" }, "Continue without backup");
  readonly doneBtn = h("button", { type: "button", class: "btn" }, "Done");
  private foot = h("span", { class: "fw-foot" });

  private under = h("p", { class: "sec-hint fw-under" });

  /** The last state of each stage of the run shown. */
  private stageStates = new Map<string, string>();
  private barValue = 0;
  private activityText = "";
  /** The user chose Keep for this result's differences. */
  private differKept = false;
  /**
   * What the last run installed: the reinstall choices are reset by its answer, but
   * continuing without a backup repeats the same install.
   */
  private runOpts: { system: boolean; opts: FlashOptions } | null = null;
  private planSeq = 0;

  constructor(private c: Controller) {
    const head = h("div", { class: "info-head" }, h("h3", { class: "info-title" }, "Installed firmware"), this.badge);
    this.ready.append(
      head,
      this.rows,
      this.boards,
      this.notes,
      this.blocked,
      h("div", { class: "sec-actions" }, this.installBtn, this.checkBtn, this.chooseBtn),
    );
    this.running.append(
      h("div", { class: "info-head" }, h("h3", { class: "info-title" }, "Installing…")),
      this.stageList,
      this.bar,
      this.activity,
    );
    this.differ.append(h("b", null, DIFFER_HEAD), " ", this.differText, h("div", { class: "sec-actions" }, this.restoreBtn, this.keepBtn));
    this.consent.append(h("b", null, CONSENT_HEAD), CONSENT_TEXT, h("div", { class: "sec-actions" }, this.continueBtn));
    this.result.append(
      h("div", { class: "info-head" }, this.mark, this.resTitle),
      this.resSub,
      this.differ,
      this.consent,
      h("div", { class: "sec-actions fw-done" }, this.doneBtn, this.foot),
    );
    this.card.append(this.ready, this.running, this.result);
    this.root.append(
      h("p", { class: "sec-eyebrow" }, "Device"),
      h("p", { class: "sec-note" }, "Review installed firmware and choose an update."),
      this.card,
      this.under,
    );
    this.installBtn.addEventListener("click", () => void this.install());
    this.chooseBtn.addEventListener("click", () => void this.choose());
    this.checkBtn.addEventListener("click", () => this.c.pages.services.offers.openFirmware?.());
    this.restoreBtn.addEventListener("click", () => void this.restore());
    this.keepBtn.addEventListener("click", () => {
      this.differKept = true;
      this.c.render();
    });
    this.continueBtn.addEventListener("click", () => void this.continueWithoutBackup());
    this.doneBtn.addEventListener("click", () => this.done());
  }

  private get s(): PageState {
    return this.c.state;
  }

  private shown(): boolean {
    const s = this.s;
    return s.view === "device" && s.tab === "device" && s.sec === "firmware";
  }

  enter(): void {
    void this.load();
  }

  // ---- the plan

  /** Reads the plan, the package and the recovery image together; answers of an older context are dropped. */
  async load(): Promise<void> {
    const c = this.c;
    const g = c.guard();
    const [target, pkg, image] = await Promise.allSettled([
      g(c.bridge.call<FirmwareTarget | null>("Target")),
      g(c.bridge.call<PackageView | null>("Package")),
      g(c.bridge.call<string | null>("RecoveryImage")),
    ]);
    const answers = [target, pkg, image];
    // One stale answer means the context changed: none of them belongs here any more.
    if (answers.some((a) => a.status === "rejected" && a.reason instanceof Stale)) return;
    const s = this.s;
    if (target.status === "fulfilled") s.target = target.value;
    if (pkg.status === "fulfilled") s.pkg = pkg.value;
    if (image.status === "fulfilled") s.recImage = image.value ?? "";
    c.render();
  }

  private async replan(): Promise<void> {
    const s = this.s;
    const seq = ++this.planSeq;
    try {
      const t = await this.c.callInContext<FirmwareTarget | null>("Plan", s.reinstall.panel, s.reinstall.module);
      // Only the answer to the latest choices is shown.
      if (seq !== this.planSeq) return;
      s.target = t;
    } catch {
      // Ignored: the plan shown stays until the next load.
      return;
    }
    this.c.render();
  }

  private flip(board: "panel" | "module", on: boolean): void {
    this.s.reinstall[board] = on;
    void this.replan();
    this.c.render();
  }

  /** "Choose a .vlm file…", here or in Support's Recovery disclosure. */
  async choose(button: HTMLButtonElement = this.chooseBtn): Promise<void> {
    const c = this.c;
    await c.act(async () => {
      const p = await c.bridge.call<PackageView | null>("ChoosePackage");
      if (!p) return;
      this.s.pkg = p;
      c.toast("Package " + p.name + " loaded");
    }, button);
    void this.load();
  }

  // ---- install

  /** Asks, then installs what the plan shows. */
  private async install(): Promise<void> {
    const s = this.s;
    if (!(await this.c.confirm(CONFIRM_TITLE, confirmText(s), CONFIRM_LABEL))) return;
    await this.run(systemPlan(s), { withoutBackup: false, reinstallPanel: s.reinstall.panel, reinstallModule: s.reinstall.module });
  }

  /** The install the user agreed to, once more without a settings backup. */
  private async continueWithoutBackup(): Promise<void> {
    const last = this.runOpts;
    if (!last) return;
    await this.run(last.system, { ...last.opts, withoutBackup: true });
  }

  private async run(system: boolean, opts: FlashOptions): Promise<void> {
    const c = this.c;
    this.runOpts = { system, opts };
    await this.runKind(system ? "system" : "update", async (show) => {
      const r = system
        ? await c.bridge.call<FlashResult>("FlashSystem", opts)
        : await c.bridge.call<FlashResult>("Flash", opts.withoutBackup);
      await this.afterInstall();
      show(r);
    });
  }

  /**
   * One run of any kind: a fresh stage list and bar, the Firmware update section
   * with the card in view, the call inside the action wrapper, then its result. A
   * failed call ends the run (the banner shows why); the plan is read again either
   * way. `call` hands its answer to `show` once the page state is brought up to
   * date. Resolves true when the call answered.
   */
  async runKind(kind: InstallRun["kind"], call: (show: (r: FlashResult) => void) => Promise<void>): Promise<boolean> {
    const c = this.c;
    const s = this.s;
    const run: InstallRun = { kind, stages: runStages(kind, s), result: null };
    s.flash = run;
    this.stageStates.clear();
    this.barValue = 0;
    this.activityText = "";
    this.differKept = false;
    if (!this.shown()) await c.selectTab("device", "firmware");
    else c.render();
    this.card.scrollIntoView?.({ block: "nearest" });
    const ok = await c.act(() =>
      call((r) => {
        if (s.flash === run) run.result = r;
      }),
    );
    if (!ok && s.flash === run) s.flash = null;
    c.render();
    void this.load();
    return ok;
  }

  /** The install ended the device context: the device is read again and a new context starts. */
  async afterInstall(): Promise<void> {
    const c = this.c;
    const s = this.s;
    const [dev, st] = await Promise.allSettled([
      c.bridge.call<DeviceInfo | null>("Device"),
      c.bridge.call<Status>("GetStatus"),
    ]);
    if (dev.status === "fulfilled") s.device = dev.value;
    if (st.status === "fulfilled") s.status = st.value;
    s.module = null;
    s.moduleError = "";
    s.settings = null;
    s.settingsError = "";
    s.presets = null;
    s.presetsError = "";
    s.ctxGen++;
    s.reinstall = { panel: false, module: false };
  }

  private progress(e: FlashEvent): void {
    const run = this.s.flash;
    if (!run || run.result) return;
    this.stageStates.set(e.stage, e.state);
    this.barValue = barPercent(run.stages, e) ?? this.barValue;
    if (e.message) this.activityText = e.message;
    this.c.render();
  }

  // ---- result

  private async restore(): Promise<void> {
    const c = this.c;
    const s = this.s;
    await c.act(async () => {
      const r = await c.callInContext<SaveResult | null>("RestoreSettings");
      const names = Object.keys(r?.errors ?? {});
      if (names.length) throw new Error("Not restored: " + names.map(fieldName).join(", "));
      this.differKept = true;
      c.toast("Settings restored");
      s.settings = null;
      c.pages.services.settings.read(true);
      c.pages.services.settings.readPresets();
    }, this.restoreBtn);
  }

  private done(): void {
    this.s.flash = null;
    this.c.render();
    void this.load();
  }

  // ---- drawing

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.s;
    const run = s.flash;
    setHidden(this.card, updateMode(s) && !run);
    setHidden(this.ready, !!run);
    setHidden(this.running, !run || !!run.result);
    setHidden(this.result, !run?.result);
    if (!run) this.renderReady();
    else if (!run.result) this.renderRunning(run);
    else this.renderResult(run, run.result);
    setText(this.under, moduleShown(s) ? UNDER_CARD.module : UNDER_CARD.panel);
  }

  private renderReady(): void {
    const c = this.c;
    const s = this.s;
    const b = cardBadge(s);
    setText(this.badge, b.text);
    setClass(this.badge, "lit", b.lit);
    rowList(this.rows, cardRows(s));

    const boards = boardRows(s);
    setHidden(this.boards, boards.length === 0);
    keyed(this.boards, JSON.stringify([boards, s.reinstall]), () => this.buildBoards(boards));
    const busy = (s.status?.busy ?? "") !== "";
    for (const box of Object.values(this.reinstallBoxes)) if (box) setDisabled(box, busy);

    const notes = notesText(s);
    setText(this.notes, notes);
    setHidden(this.notes, notes === "");
    const blocked = blockedText(s);
    setText(this.blocked, blocked);
    setHidden(this.blocked, blocked === "");

    setHidden(this.installBtn, !s.pkg);
    setText(this.installBtn, installLabel(s));
    // Without a plan there is nothing the back end agreed to install.
    setDisabled(this.installBtn, !s.target || !!s.target.blocked || busy || c.acting(this.installBtn));
    setDisabled(this.checkBtn, flashing(s));
    setDisabled(this.chooseBtn, flashing(s) || c.acting(this.chooseBtn));
  }

  private buildBoards(boards: BoardRow[]): void {
    // The switch just flipped is rebuilt with the answer; it keeps the focus.
    const focused = (Object.keys(this.reinstallBoxes) as ("panel" | "module")[]).find(
      (k) => this.reinstallBoxes[k] === document.activeElement,
    );
    this.reinstallBoxes = {};
    this.boards.replaceChildren(
      ...boards.map((b) => {
        const badge = h("span", { class: "badge fw-action" }, b.label);
        setClass(badge, "lit", b.lit);
        setClass(badge, "warn", b.warn);
        const row = h(
          "div",
          { class: "fw-board", role: "listitem", "data-board": b.board },
          h("span", { class: "row-text" }, h("span", { class: "row-title" }, b.name), h("span", { class: "row-note" }, b.line)),
          badge,
        );
        if (b.canReinstall) {
          const id = "fw-reinstall-" + b.board;
          const box = h("input", { type: "checkbox", role: "switch", class: "switch", id, "aria-label": "Reinstall " + b.name });
          box.checked = this.s.reinstall[b.board];
          box.addEventListener("change", () => this.flip(b.board, box.checked));
          this.reinstallBoxes[b.board] = box;
          row.append(h("label", { class: "fw-reinstall", for: id }, "Reinstall"), box);
        }
        return row;
      }),
    );
    if (focused) this.reinstallBoxes[focused]?.focus();
  }

  private renderRunning(run: InstallRun): void {
    keyed(this.stageList, JSON.stringify(run.stages), () => {
      this.stageItems.clear();
      this.stageList.replaceChildren(
        ...run.stages.map((st) => {
          const li = h("li", { class: "fw-stage", "data-stage": st.id }, h("span", { class: "fw-dot", "aria-hidden": "true" }), st.label);
          this.stageItems.set(st.id, li);
          return li;
        }),
      );
    });
    for (const [id, li] of this.stageItems) {
      const look = stageLook(this.stageStates.get(id));
      if (li.dataset.state === look) continue;
      li.dataset.state = look;
      const dot = li.querySelector(".fw-dot")!;
      dot.replaceChildren(...(look === "ok" ? [icon("check")] : look === "fail" ? [icon("alert")] : []));
    }
    if (this.bar.value !== this.barValue) this.bar.value = this.barValue;
    setAttr(this.bar, "aria-valuetext", Math.round(this.barValue) + "%");
    setText(this.activity, this.activityText);
  }

  private renderResult(run: InstallRun, r: FlashResult): void {
    const c = this.c;
    const s = this.s;
    setClass(this.mark, "fail", !r.ok);
    keyed(this.mark, r.ok ? "ok" : "fail", () => this.mark.replaceChildren(icon(r.ok ? "check" : "alert")));
    setText(this.resTitle, resultTitle(run.kind, r));
    setText(this.resSub, resultSub(run, r, s));
    setHidden(this.differ, !r.settingsDiffer || this.differKept);
    setText(this.differText, differencesText(r));
    setDisabled(this.restoreBtn, (s.status?.busy ?? "") !== "" || c.acting(this.restoreBtn));
    setHidden(this.consent, !r.backupConsent);
    setDisabled(this.continueBtn, (s.status?.busy ?? "") !== "");
    setText(this.foot, resultFoot(r));
  }
}
