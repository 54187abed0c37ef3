// The settings pages of the Device tab: Brightness presets, ASIAIR cable and
// Advanced, with the settings cache and save machinery they share.
import type { Controller } from "../controller";
import { AdvancedPage } from "./advanced";
import { CablePage } from "./cable";
import { PresetsPage } from "./presets";
import { SettingsStore } from "./store";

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
}

/** Registers the three sections and the settings service the other pages use. */
export function registerSettings(c: Controller): SettingsPages {
  const p = new SettingsPages(c);
  c.pages.add(p.cable);
  c.pages.add(p.presets);
  c.pages.add(p.advanced);
  c.pages.provide("settings", {
    read: (quiet) => void p.store.readSettings(quiet),
    readPresets: () => void p.store.readPresets(),
    editPreset: (opts) => p.presets.open(opts),
  });
  return p;
}
