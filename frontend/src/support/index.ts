// Device → Support, registered with the page shell.
import type { Controller } from "../controller";
import type { FirmwarePage } from "../firmware/page";
import type { FormDialog } from "../module/form";
import type { ModuleStore } from "../module/store";
import { SupportPage } from "./page";

export function registerSupport(c: Controller, store: ModuleStore, firmware: FirmwarePage, form: FormDialog): SupportPage {
  const page = new SupportPage(c, store, firmware, form);
  c.pages.add(page);
  return page;
}
