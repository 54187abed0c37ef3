// Device → Brightness presets: the list of the seven slots and the preset editor,
// which the Control tab's "Save preset" opens too.
import type { Controller } from "../controller";
import type { Page, PresetEditOptions } from "../pages";
import { busyText, connected, connKey, errorText } from "../state";
import type { Preset } from "../types";
import { h, isDisabled, keyed, setDisabled, setHidden, setText } from "../ui/dom";
import type { PresetEdit, PresetResult } from "./records";
import {
  activePresets, addValue, BRIGHTNESS_MAX, firstFreeSlot, parseWhole, PRESET_SLOTS, presetNameError, type PresetEditor,
} from "./rules";
import type { SettingsStore } from "./store";
import { numberField, SettingsDialog, textField } from "./widgets";

export class PresetsPage implements Page {
  readonly key = "presets";
  readonly events = {
    // Editors of the old connection end; a write already sent may still finish.
    reconnect: () => this.close(),
    sync: () => this.sync(),
  };
  private root = h("div", { class: "settings-page presets-page" });
  private badge = h("span", { class: "badge lit slots-badge" });
  private card = h("div", { class: "empty state-card" });
  private list = h("div", { class: "preset-list", role: "list" });
  private addBtn = h("button", { type: "button", class: "btn primary" }, "Add preset");
  private hint = h("p", { class: "sec-hint" });
  private editButtons: HTMLButtonElement[] = [];

  readonly dialog = new SettingsDialog("preset", "preset-editor", "Preset");
  private name = textField("Name", 40, "Up to 10 characters");
  private value = numberField("Brightness (1–4096)", 1, BRIGHTNESS_MAX, "Off is not a preset: use the light switch.", "pv");
  private deleteBtn: HTMLButtonElement;
  private saveBtn: HTMLButtonElement;
  private gen = 0;

  constructor(private c: Controller, private store: SettingsStore) {
    this.root.append(
      h("div", { class: "sec-head" }, h("p", { class: "sec-note" }, "Shared by the panel button, Control Panel and web."), this.badge),
      this.card,
      this.list,
      h("div", { class: "sec-actions" }, this.addBtn),
      this.hint,
    );
    this.addBtn.addEventListener("click", () => this.open({}));

    const d = this.dialog;
    const cancel = d.button("Cancel", "", () => d.close(), true);
    this.deleteBtn = d.button("Delete", "danger push-left", () => void this.submit(false));
    this.saveBtn = d.button("Save", "primary", () => void this.submit(true));
    d.body.append(this.name.wrap, this.value.wrap);
    d.actions.append(this.deleteBtn, cancel, this.saveBtn);
    d.modal.el.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.target instanceof HTMLInputElement && !isDisabled(this.saveBtn)) {
        e.preventDefault();
        void this.submit(true);
      }
    });
    d.modal.onClose(() => {
      // Whoever closes the dialog ends this editor; a write already sent may still finish.
      const ed = this.editor;
      if (ed && ed.gen === this.gen) this.c.state.presetEdit = null;
    });
  }

  get editor(): PresetEditor | null {
    return this.c.state.presetEdit;
  }

  // ---- section

  enter(): void {
    if (connected(this.c.state)) void this.store.readPresets();
  }

  render(el: HTMLElement): void {
    if (this.root.parentElement !== el) el.replaceChildren(this.root);
    const s = this.c.state;
    const p = s.presets;
    const on = connected(s);
    const busy = busyText(s) !== "";
    const available = !!p?.available;
    const active = activePresets(p);

    setHidden(this.badge, !available);
    setText(this.badge, active.length + " / 7 slots");

    let cardText = "";
    if (!p) cardText = s.presetsError ? "Presets could not be read: " + s.presetsError : "Reading presets…";
    else if (!available) cardText = p.reason || "Presets are not available";
    setHidden(this.card, cardText === "");
    setText(this.card, cardText);

    const key = JSON.stringify([available ? active : null, on]);
    keyed(this.list, key, () => this.buildList(available ? active : []));
    setHidden(this.list, !available);
    for (const b of this.editButtons) setDisabled(b, !on || busy);

    const named = !!p?.named;
    setHidden(this.addBtn, !(available && named));
    setDisabled(this.addBtn, active.length >= PRESET_SLOTS || !on || busy);
    setHidden(this.hint, !available);
    setText(
      this.hint,
      named
        ? "Names up to 10 characters. Selecting a preset does not switch the light on."
        : "This panel firmware stores preset values only; names and deleting need newer firmware.",
    );
  }

  private buildList(rows: Preset[]): void {
    this.editButtons = [];
    this.list.replaceChildren(
      ...rows.map((p) => {
        const edit = h("button", { type: "button", class: "btn small", "aria-label": `Edit preset ${p.slot + 1}` }, "Edit");
        edit.addEventListener("click", () => this.open({ slot: p.slot }));
        this.editButtons.push(edit);
        return h(
          "div",
          { class: "preset-row", role: "listitem" },
          h("span", { class: "preset-slot" }, String(p.slot + 1)),
          h("span", { class: "preset-name" }, p.name),
          h("progress", { class: "preset-bar", max: BRIGHTNESS_MAX, value: p.value, "aria-label": `Brightness of preset ${p.slot + 1}` }),
          h("span", { class: "preset-value" }, p.value + " / 4096"),
          edit,
        );
      }),
    );
  }

  // ---- editor

  /** Opens the editor for a slot, or to add a preset in the first free slot. */
  open(opts: PresetEditOptions): void {
    const s = this.c.state;
    const p = s.presets;
    if (!p || !p.available) {
      this.c.toast(p?.reason || "Presets are not available", "err");
      return;
    }
    const add = opts.slot === undefined;
    const slot = add ? firstFreeSlot(p) : opts.slot!;
    if (slot === null) {
      this.c.toast("All 7 preset slots are in use", "err");
      return;
    }
    const entry = (p.entries ?? []).find((e) => e.slot === slot);
    const ed: PresetEditor = {
      slot,
      revision: p.revision,
      add,
      conn: connKey(s),
      gen: ++this.gen,
      then: opts.then,
      saving: false,
    };
    s.presetEdit = ed;

    const d = this.dialog;
    setText(d.title, add ? "Add preset" : "Edit preset " + (slot + 1));
    d.modal.el.setAttribute("aria-label", d.title.textContent ?? "Preset");
    this.name.input.value = add ? "" : entry?.name ?? "";
    setDisabled(this.name.input, !p.named);
    this.value.input.value = String(add ? addValue(opts.value) : entry?.value ?? 1024);
    setDisabled(this.value.input, false);
    setHidden(this.deleteBtn, add || !p.named);
    setDisabled(this.deleteBtn, false);
    setDisabled(this.saveBtn, false);
    d.err.set("");
    d.show();
    (p.named ? this.name.input : this.value.input).focus();
  }

  /** Closes the editor and forgets it; an answer still on its way is ignored. */
  close(): void {
    this.c.state.presetEdit = null;
    this.dialog.modal.forceClose();
  }

  /** The editor belongs to an older connection: close it. */
  sync(): void {
    const ed = this.editor;
    if (ed && ed.conn !== connKey(this.c.state)) this.close();
    else if (!ed && this.dialog.isOpen) this.dialog.modal.forceClose();
  }

  private isOpen(ed: PresetEditor): boolean {
    return this.editor === ed && this.dialog.isOpen;
  }

  private lock(on: boolean): void {
    const p = this.c.state.presets;
    setDisabled(this.saveBtn, on);
    setDisabled(this.deleteBtn, on);
    setDisabled(this.value.input, on);
    setDisabled(this.name.input, on || !p?.named);
  }

  /** Save (active) or Delete (inactive). */
  async submit(active: boolean): Promise<void> {
    const c = this.c;
    const s = c.state;
    const ed = this.editor;
    const p = s.presets;
    const entry = ed && p?.available ? (p.entries ?? []).find((e) => e.slot === ed.slot) : undefined;
    if (!ed || !this.dialog.isOpen || ed.conn !== connKey(s) || !entry) {
      this.close();
      c.toast("The panel connection changed; open the preset again", "err");
      return;
    }
    if (ed.saving) return;
    const err = this.dialog.err;
    let name = entry.name;
    let value = entry.value;
    if (active) {
      if (p!.named) {
        const bad = presetNameError(this.name.input.value);
        if (bad) {
          err.set(bad);
          return;
        }
        name = this.name.input.value.trim();
      }
      const v = parseWhole(this.value.input.value);
      if (v === null) {
        err.set("Enter a number for brightness");
        return;
      }
      if (v < 1 || v > BRIGHTNESS_MAX) {
        err.set("A preset needs a brightness of 1–4096");
        return;
      }
      value = v;
    } else {
      const yes = await c.confirm(
        "Delete preset?",
        "Preset " + (ed.slot + 1) + " “" + entry.name + "” is removed. The other presets keep their numbers.",
        "Delete",
        true,
      );
      if (!yes) return;
    }
    if (this.editor !== ed || ed.conn !== connKey(s) || ed.saving || !this.dialog.isOpen) return;

    ed.saving = true;
    this.lock(true);
    err.set("");
    const edit: PresetEdit = { revision: ed.revision, slot: ed.slot, active, name, value };
    let answer: PresetResult | null = null;
    let failure: unknown = null;
    try {
      answer = await c.bridge.call<PresetResult>("SavePreset", edit);
    } catch (e) {
      failure = e;
    }
    // The write may have completed on the old panel; its answer is not ours to show.
    if (connKey(s) !== ed.conn) return;
    if (answer?.presets) s.presets = answer.presets;
    if (this.isOpen(ed)) {
      ed.saving = false;
      this.lock(false);
      if (failure !== null || !answer) {
        err.set(failure !== null ? errorText(failure) : "The panel gave no answer");
      } else if (answer.conflict) {
        // Nothing is overwritten silently: the user sees the fresh presets and the service's reason.
        this.close();
        if (answer.error) c.showError(answer.error);
      } else if (answer.error) {
        err.set(answer.error);
      } else {
        this.close();
        c.toast(active ? "Preset saved" : "Preset deleted", "ok");
        if (active) ed.then?.(ed.slot);
      }
    }
    c.render();
  }
}
