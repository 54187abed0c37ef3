// Device → Firmware update, registered with the page shell.
import type { Controller } from "../controller";
import { FirmwarePage } from "./page";

export function registerFirmware(c: Controller): FirmwarePage {
  const page = new FirmwarePage(c);
  c.pages.add(page);
  return page;
}
