// @vitest-environment jsdom
import { expect, test } from "vitest";
import { registerModule } from "../src/module";
import { registerSettings } from "../src/settings";
import type { ModuleSnapshot } from "../src/state";
import { deferred, device, flush, pageShell, status } from "./fakes";
import { settings } from "./settings-fixtures";

test("the module LED feedback clears once the module was read again, showing the module's value", async () => {
  const { bridge, c } = pageShell();
  registerSettings(c);
  registerModule(c, { tick: false });
  let autoHide = true;
  const reads: ReturnType<typeof deferred<ModuleSnapshot>>[] = [];
  bridge.answers.ReadSettings = () => settings();
  bridge.answers.ModuleState = () => {
    const d = deferred<ModuleSnapshot>();
    reads.push(d);
    return d.promise;
  };
  bridge.answers.ModuleSettings = (p) => {
    autoHide = (p as { led_auto_hide: boolean }).led_auto_hide;
    return null;
  };
  const answer = () => reads.shift()!.resolve({ identity: "M", boot_id: "a", settings: { led_auto_hide: autoHide } });
  c.state.device = device({ conn: "wifi", address: "vlm-nx.local" });
  c.state.status = status();
  c.state.settings = settings();
  await c.showDevice("device");
  await c.selectSection("advanced");
  answer();
  await flush();
  const row = [...document.querySelectorAll<HTMLButtonElement>("#sec-advanced .setrow")].find((b) => b.textContent?.includes("Status LEDs"))!;
  row.click();
  const dlg = document.querySelector<HTMLDialogElement>("dialog.led-dialog[open]")!;
  const sw = dlg.querySelectorAll<HTMLInputElement>("input[role=switch]")[1];
  const feedback = () => dlg.querySelectorAll(".feedback")[1].textContent;
  expect(sw.checked).toBe(true);
  sw.click();
  await flush();
  expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ led_auto_hide: false }]]);
  expect(feedback()).toBe("Saving…");
  answer();
  await flush();
  expect(feedback()).toBe("");
  expect(sw.checked).toBe(false);
  expect(c.state.module!.settings!.led_auto_hide).toBe(false);
});
