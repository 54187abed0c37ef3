// The settings pages of the Device tab: Brightness presets, ASIAIR cable and
// Advanced, with the settings cache and save machinery they share.
import type { Controller } from "../controller";
import type { PageUi } from "../ui/page";
import { AdvancedPage, type AdvancedActions } from "./advanced";
import { CablePage } from "./cable";
import { PresetsPage, type OpenPresetOptions } from "./presets";
import { SettingsStore } from "./store";

export type { AdvancedActions } from "./advanced";
export type { OpenPresetOptions, PresetEditor } from "./presets";

export class SettingsPages {
  readonly store: SettingsStore;
  readonly presets: PresetsPage;
  readonly cable: CablePage;
  readonly advanced: AdvancedPage;

  constructor(readonly c: Controller) {
    this.store = new SettingsStore(c);
    this.presets = new PresetsPage(c, this.store);
    this.cable = new CablePage(c, this.store);
    this.advanced = new AdvancedPage(c, this.store);
    this.store.cable = this.cable;
  }

  /** Runs on every render: dialogs of an older context close, open ones follow the state. */
  sync(): void {
    this.presets.sync();
    this.advanced.sync();
  }
}

const installed = new WeakMap<Controller, SettingsPages>();

/** Plugs the settings pages into the shell's hooks and section renderers. */
export function installSettings(c: Controller, ui: PageUi): SettingsPages {
  const p = new SettingsPages(c);
  installed.set(c, p);
  c.ext.readSettings = (quiet) => void p.store.readSettings(quiet);
  c.ext.readPresets = () => void p.store.readPresets();
  c.ext.dropCableDraft = () => p.cable.drop();
  c.ext.cableMayLeave = () => p.cable.mayLeave();
  c.ext.startCableEditor = () => p.cable.startIfNone();
  c.ext.closePresetEditor = () => p.presets.close();

  const section = ui.pages.section;
  ui.pages.section = (sec, el) => {
    if (sec === "presets") p.presets.render(el);
    else if (sec === "cable") p.cable.render(el);
    else if (sec === "advanced") p.advanced.render(el);
    else section?.(sec, el);
  };
  const notices = ui.pages.notices;
  ui.pages.notices = (el) => {
    notices?.(el);
    p.sync();
  };
  return p;
}

/**
 * Opens the brightness preset editor: `{slot}` edits that slot, `{value, then}`
 * adds a preset in the first free slot starting at that brightness and calls
 * `then(slot)` after its own successful save.
 */
export function openPresetEditor(c: Controller, opts: OpenPresetOptions = {}): void {
  installed.get(c)?.presets.open(opts);
}

/** Lets the backup and reset dialogs of another page appear as rows of Advanced. */
export function setAdvancedActions(c: Controller, actions: AdvancedActions): void {
  const p = installed.get(c);
  if (!p) return;
  Object.assign(p.advanced.actions, actions);
  c.render();
}
