// The Wi-Fi module tabs (ASIAIR, Alpaca and Wi-Fi), the module snapshot they
// share and the form dialog, registered with the page shell.
import type { Controller } from "../controller";
import { AlpacaTab } from "./alpaca";
import { AsiairTab } from "./asiair";
import { FormDialog } from "./form";
import { ModuleStore, type ModuleClock } from "./store";
import { WifiTab } from "./wifi";

export { ModuleStore, type ModuleClock } from "./store";

export interface ModulePages {
  store: ModuleStore;
  asiair: AsiairTab;
  alpaca: AlpacaTab;
  wifi: WifiTab;
  form: FormDialog;
}

export function registerModule(c: Controller, opts: { clock?: ModuleClock; tick?: boolean } = {}): ModulePages {
  const store = new ModuleStore(c, opts.clock);
  const asiair = new AsiairTab(c, store);
  const alpaca = new AlpacaTab(c, store);
  const wifi = new WifiTab(c, store);
  c.pages.add(asiair);
  c.pages.add(alpaca);
  c.pages.add(wifi);
  c.pages.provide("module", { read: (quiet) => store.read(quiet) });
  if (opts.tick !== false) store.start();
  return { store, asiair, alpaca, wifi, form: new FormDialog(c) };
}
