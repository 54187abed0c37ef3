// The Control tab, registered with the page shell.
import type { Controller } from "../controller";
import { ControlTab, type ControlOptions } from "./tab";

export { ControlTab, type ControlOptions } from "./tab";

export function registerControl(c: Controller, opts: ControlOptions = {}): ControlTab {
  const tab = new ControlTab(c, opts);
  c.pages.add(tab);
  return tab;
}
