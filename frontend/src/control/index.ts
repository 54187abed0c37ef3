// The Control tab plugged into the page shell.
import type { Controller } from "../controller";
import type { PageUi } from "../ui/page";
import { ControlTab, type ControlOptions } from "./view";

export { ControlTab } from "./view";

/** Registers the Control tab's renderer and the cover predictor's hooks. */
export function installControl(c: Controller, ui: PageUi, opts: ControlOptions = {}): ControlTab {
  const tab = new ControlTab(c, opts);
  const next = ui.pages.tab;
  ui.pages.tab = (t, el) => {
    if (t === "control") tab.render(el);
    else next?.(t, el);
  };
  c.ext.clearPredictor = () => tab.clearPredictor();
  c.ext.stopPredictor = () => tab.stopPredictor();
  return tab;
}
