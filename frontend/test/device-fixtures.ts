// A page with the Information section, the module tabs and the settings pages over
// the fake bridge, plus the DOM helpers the device tests share.
import { vi } from "vitest";
import type { Controller } from "../src/controller";
import { registerDevice, type DevicePages } from "../src/device";
import { registerModule, type ModulePages } from "../src/module";
import { registerSettings } from "../src/settings";
import type { ModuleSnapshot } from "../src/state";
import type { DeviceCard, DeviceInfo } from "../src/types";
import type { PageUi } from "../src/ui/page";
import { button, device, FakeBridge, flush, hiddenUp, pageShell, status } from "./fakes";

export { bridgedUsb, button, hasButton, hiddenUp, openDialog, type, wifiDev } from "./fakes";

export interface Harness {
  bridge: FakeBridge;
  c: Controller;
  ui: PageUi;
  dev: DevicePages;
  mod: ModulePages;
}

/** Builds the page; the test's fake timers drive the section's own timers. */
export function harness(): Harness {
  vi.useFakeTimers();
  const { bridge, c, ui } = pageShell();
  registerSettings(c);
  const mod = registerModule(c, { clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), setInterval: () => 0 }, tick: false });
  const dev = registerDevice(c);
  return { bridge, c, ui, dev, mod };
}

export function snapshot(over: Partial<ModuleSnapshot> = {}): ModuleSnapshot {
  return {
    identity: "MOD1",
    boot_id: "b1",
    version: "1.4.0",
    maintenance: false,
    settings: { name: "Roof", hostname: "roofpanel", ssid: "Home" },
    ...over,
  };
}

export function cardOf(d: DeviceInfo, routes: DeviceCard["routes"]): DeviceCard {
  return {
    id: d.cardId, conn: d.conn, label: d.label, product: d.product, address: d.address, identity: "", panelSerial: d.panelSerial,
    firmware: d.firmware, name: d.name, routes, module: d.module, note: "", present: true, saved: true, open: true,
    openRoute: d.conn, possible: true, wifiToo: false,
  };
}

/** Opens the device on Device → Information. */
export async function openInfo(h: Harness, d: DeviceInfo, section = "info"): Promise<void> {
  h.c.state.device = d;
  h.c.state.status = status();
  await h.c.showDevice("device");
  if (section !== "info") await h.c.selectSection(section);
  await flush();
}

/** The visible rows of a card as label → value. */
export function rows(within: ParentNode): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of within.querySelectorAll(".info-row")) {
    if (hiddenUp(r)) continue;
    out[r.querySelector(".info-label")?.textContent ?? ""] = r.querySelector(".info-value")?.textContent ?? "";
  }
  return out;
}


export async function answerConfirm(label: string): Promise<void> {
  await flush();
  button(label, document.querySelector("dialog.confirm[open]")!).click();
  await flush();
}

/** Escape as the browser delivers it to an open dialog. */
export function escape(dlg: HTMLDialogElement): void {
  const key = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  dlg.dispatchEvent(key);
  if (!key.defaultPrevented) dlg.dispatchEvent(new Event("cancel", { cancelable: true }));
}
