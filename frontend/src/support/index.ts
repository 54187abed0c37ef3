// Device → Support, registered with the page shell.
import type { Controller } from "../controller";
import type { ModuleStore } from "../module/store";
import { SupportPage } from "./page";

export function registerSupport(c: Controller, store: ModuleStore): SupportPage {
  const page = new SupportPage(c, store);
  c.pages.add(page);
  return page;
}
