// The Wi-Fi module's tabs in chromium against the mockup, on the panel opened over its
// module: the Alpaca switch round-trips through the module, a typed Wi-Fi password
// survives refreshes and is gone after Cancel, a new direct-access password reaches the
// module, and no password ever shows up in the event stream, the activity log or the
// page's state; the ASIAIR tab finds the simulated ASIAIR.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, openEvents, startServe, watchedPage, until, openDualPanel } from "./harness.mjs";

const TYPED = "typed-Secret-4711";
const NEW_AP = "fresh-AP-pass-0815";

describe("module tabs", () => {
  let server;
  let browser;
  let page;
  let events;
  let pageErrors;

  const panel = (tab) => page.locator(`#panel-${tab}`);
  const moduleState = async (sections) => (await call(server, "ModuleState", [sections])).body;

  /** Every text of the activity log files of this run. */
  async function activityLog() {
    const dir = join(server.configDir, "Velmora", "NX7-ControlPanel-mockup", "logs");
    let text = "";
    for (const f of await readdir(dir)) text += await readFile(join(dir, f), "utf8");
    return text;
  }

  async function assertNoPassword(secret) {
    assert.ok(!JSON.stringify(events.frames).includes(secret), "a password reached the event stream");
    assert.ok(!(await activityLog()).includes(secret), "a password reached the activity log");
    const state = await page.evaluate(() => JSON.stringify(window.__nx7test.state()));
    assert.ok(!state.includes(secret), "a password is kept in the page's state");
  }

  before(async () => {
    server = await startServe();
    events = await openEvents(server);
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
    await openDualPanel(page);
  });

  after(async () => {
    events?.close();
    await browser?.close();
    await server?.stop();
  });

  test("the Alpaca switch changes the module's setting and back", async () => {
    await page.locator("#tab-alpaca").click();
    const sw = panel("alpaca").getByRole("switch", { name: "Enable Alpaca service" });
    await sw.waitFor({ timeout: 20000 });
    const before = (await moduleState(["settings"])).result.settings.alpaca;
    await sw.click();
    await until(async () => (await moduleState(["settings"])).result.settings.alpaca === !before, "the module's alpaca setting");
    await until(async () => (await sw.isChecked()) === !before, "the switch to follow");
    await panel("alpaca").getByText("CoverCalibrator", { exact: true }).waitFor();
    await sw.click();
    await until(async () => (await moduleState(["settings"])).result.settings.alpaca === before, "the setting back");
  });

  test("a typed Wi-Fi password survives refreshes and is gone after Cancel", async () => {
    await page.locator("#tab-wifi").click();
    const wifi = panel("wifi");
    await wifi.getByRole("button", { name: "Change network" }).click();
    const row = wifi.getByRole("listitem").filter({ has: page.locator(".mod-netrow-name", { hasText: /^Guest$/ }) });
    await row.getByRole("button", { name: "Select" }).click();
    const password = wifi.getByLabel("Wi-Fi password");
    await password.click();
    await page.keyboard.type(TYPED);
    // The tab reads the module every few seconds; the field lives through those reads.
    await new Promise((r) => setTimeout(r, 6000));
    assert.equal(await password.inputValue(), TYPED);
    assert.equal(await password.getAttribute("autocomplete"), "new-password");
    await wifi.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await password.inputValue(), "");
    await assertNoPassword(TYPED);
  });

  test("buttons side by side do not touch", async () => {
    const wifi = panel("wifi");
    const gap = async (left, right) => {
      const a = await left.boundingBox();
      const b = await right.boundingBox();
      return Math.round(b.x - (a.x + a.width));
    };
    assert.ok((await gap(wifi.getByRole("button", { name: "Change network" }), wifi.getByRole("button", { name: "Forget" }))) >= 6);
    await wifi.getByRole("button", { name: "Change network" }).click();
    const row = wifi.getByRole("listitem").filter({ has: page.locator(".mod-netrow-name", { hasText: /^Guest$/ }) });
    await row.getByRole("button", { name: "Select" }).click();
    assert.ok((await gap(wifi.getByRole("button", { name: "Connect", exact: true }), wifi.getByRole("button", { name: "Cancel" }))) >= 6);
    await wifi.getByRole("button", { name: "Cancel" }).click();
  });

  test("a new direct-access password reaches the module and nowhere else", async () => {
    const wifi = panel("wifi");
    await wifi.getByRole("button", { name: "Change password" }).click();
    const field = wifi.getByLabel("New direct-access password");
    await field.click();
    await page.keyboard.type(NEW_AP);
    await wifi.getByRole("button", { name: "Save password" }).click();
    await page.getByText("Password saved. Reconnect using the new password if direct access is active.").waitFor();
    assert.equal((await call(server, "RevealAPPassword")).body.result, NEW_AP);
    // Saved, the form is gone and so is the value; the module's state shows it redacted only.
    assert.ok(!JSON.stringify(await moduleState(["settings", "network"])).includes(NEW_AP));
    await assertNoPassword(NEW_AP);
  });

  test("the ASIAIR tab shows its cards and searches for an ASIAIR", async () => {
    await page.locator("#tab-asiair").click();
    const asiair = panel("asiair");
    await asiair.getByText("ASIAIR connection", { exact: true }).waitFor({ timeout: 20000 });
    await asiair.getByText("Plan settings", { exact: true }).waitFor();
    await asiair.getByText("Current activity", { exact: true }).waitFor();
    await asiair.getByRole("button", { name: "Find devices" }).click();
    await asiair.getByText("ASIAIR Plus", { exact: true }).waitFor({ timeout: 20000 });
    assert.deepEqual(pageErrors, []);
  });
});
