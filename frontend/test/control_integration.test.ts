// @vitest-environment jsdom
import { beforeEach, expect, test } from "vitest";
import { registerControl, type ControlTab } from "../src/control";
import { integrationItems } from "../src/control/integration";
import type { Controller } from "../src/controller";
import { registerModule } from "../src/module";
import { newState, type ModuleSnapshot } from "../src/state";
import type { DeviceInfo } from "../src/types";
import { device, flush, pageShell, status } from "./fakes";

const wifi = device({ conn: "wifi", address: "vlm-nx.local" });
const usbNoBridge = device({ accessory: "WIFI" });
const usbBridge = device({ accessory: "WIFI", features: { ...device().features, moduleBridge: true } });

test.each<[string, DeviceInfo, ModuleSnapshot | null, [string, string, string][] | null]>([
  [
    "automation on, connected, Alpaca on", wifi,
    { settings: { air_enabled: true, alpaca: true }, asiair: { connection: "Connected" } },
    [["ASIAIR automation", "Connected · plan automation enabled", "Enabled"], ["Alpaca", "Available to astronomy software", "Enabled"]],
  ],
  [
    "both off, no connection text", usbBridge,
    { settings: { air_enabled: false }, asiair: {} },
    [["ASIAIR automation", "plan automation off", "Off"], ["Alpaca", "Service disabled", "Disabled"]],
  ],
  ["nothing read yet", wifi, null, null],
  ["a snapshot without settings", wifi, { asiair: { connection: "Connected" } }, null],
  ["no module route", usbNoBridge, { settings: { alpaca: true } }, null],
  ["no module tabs", device(), { settings: { alpaca: true } }, null],
])("integration row: %s", (_what, dev, snap, want) => {
  const s = newState();
  s.device = dev;
  s.status = status();
  s.module = snap;
  const items = integrationItems(s);
  expect(items && items.map((i) => [i.title, i.caption, i.badge])).toEqual(want);
});

let c: Controller;
let tab: ControlTab;
beforeEach(() => {
  const shell = pageShell();
  const bridge = shell.bridge;
  c = shell.c;
  tab = registerControl(c, { painter: () => null });
  registerModule(c, { tick: false });
  bridge.answers.ModuleState = () => ({ identity: "M", boot_id: "1", settings: { alpaca: true, air_enabled: false }, asiair: {}, network: {} });
});

test("the row follows the module read on entering Control and opens the tabs", async () => {
  c.state.device = wifi;
  c.state.status = status();
  await c.showDevice("control");
  await flush();
  const row = tab.integrations.el;
  expect(row.hidden).toBe(false);
  expect([...row.querySelectorAll(".badge")].map((b) => [b.textContent, b.classList.contains("lit")])).toEqual([
    ["Off", false],
    ["Enabled", true],
  ]);
  const alpaca = [...row.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Alpaca"))!;
  alpaca.click();
  await flush();
  expect(c.state.tab).toBe("alpaca");
});
