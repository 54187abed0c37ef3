// The settings pages in chromium against the mockup (browser mode): late settings
// answers after Disconnect and after a reconnect, a preset conflict caused by a
// second writer, and the ASIAIR cable editor's leave guard and save.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, startServe } from "./harness.mjs";

const MAIN = "panel:E6614C311B7A8F2D";
const SENTINEL = 1999; // a settle time no real read of the mockup reports

describe("settings pages", () => {
  let server;
  let browser;
  let page;
  const pageErrors = [];

  const state = () => page.evaluate(() => window.__nx7test.state());
  const banner = () => page.locator(".banner");
  const headerBadge = (text) => page.locator(".devhead .badge", { hasText: text });

  async function openPanel() {
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await headerBadge("USB").waitFor();
  }

  async function disconnect() {
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  }

  async function openSection(label) {
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: label }).click();
  }

  /**
   * Holds the answer of the next ReadSettings until release(transform) is called;
   * transform turns the program's answer into the one the page receives.
   * Later calls pass untouched.
   */
  async function holdNextSettingsRead() {
    let used = false;
    let arrived;
    const held = new Promise((r) => (arrived = r));
    let release;
    const gate = new Promise((r) => (release = r));
    const handler = async (route) => {
      const req = route.request();
      if (used || !String(req.postData()).includes('"ReadSettings"')) return route.fallback();
      used = true;
      const response = await route.fetch();
      const answer = await response.json();
      arrived(answer);
      const transform = await gate;
      await route.fulfill({ response, json: transform(answer) });
      await page.unroute("**/api/call", handler);
    };
    await page.route("**/api/call", handler);
    return { held, release: (transform) => release(transform) };
  }

  /** Waits until the page has taken in the answer of every call it made, then one more task. */
  async function answersTakenIn() {
    await page.waitForFunction(() => window.__calls.sent === window.__calls.answered);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  before(async () => {
    server = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (e) => pageErrors.push(e.message));
    // Counts calls and their answers as the page's code reads them.
    await page.addInitScript(() => {
      window.__calls = { sent: 0, answered: 0 };
      const fetch0 = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        if (!String(input).endsWith("/api/call")) return fetch0(input, init);
        window.__calls.sent++;
        let res;
        try {
          res = await fetch0(input, init);
        } catch (e) {
          window.__calls.answered++;
          throw e;
        }
        const json = res.json.bind(res);
        res.json = async () => {
          try {
            return await json();
          } finally {
            window.__calls.answered++;
          }
        };
        return res;
      };
    });
    await page.goto(server.url);
    await page.waitForFunction(() => !!window.__nx7test);
    await openPanel();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("a settings read answered after Disconnect changes nothing and shows no banner", async () => {
    await disconnect();
    const hold = await holdNextSettingsRead();
    await openPanel();
    await openSection("Advanced"); // nothing cached: reads the settings
    const answer = await hold.held;
    assert.equal(answer.ok, true);
    assert.equal((await state()).loadingSettings, true);
    await disconnect();
    hold.release(() => ({ ok: false, error: "Error: the late answer must not be shown" }));
    await answersTakenIn();
    const s = await state();
    assert.equal(s.settings, null);
    assert.equal(s.settingsError, "");
    assert.equal(await banner().isVisible(), false);
  });

  test("a settings read answered after a reconnect changes nothing", async () => {
    const hold = await holdNextSettingsRead();
    await openPanel();
    await openSection("Advanced");
    await hold.held;
    const cover = page.locator(".setrow", { hasText: "Cover motor" });
    assert.equal(await cover.isDisabled(), true); // no settings yet

    await call(server, "SetSim", ["plugged", false]);
    await headerBadge("Reconnecting…").waitFor();
    await call(server, "SetSim", ["plugged", true]);
    await headerBadge("USB").waitFor();
    // The reconnect reads the settings again, in the new context.
    await page.waitForFunction(() => window.__nx7test.state().settings !== null);
    const fresh = (await state()).settings;
    assert.notEqual(fresh.settleMs, SENTINEL);

    hold.release((a) => ({ ...a, result: { ...a.result, settleMs: SENTINEL } }));
    await answersTakenIn();
    const s = await state();
    assert.deepEqual(s.settings, fresh);
    assert.equal(s.settingsError, "");
    assert.equal(await banner().isVisible(), false);
    assert.doesNotMatch(await cover.textContent(), new RegExp(String(SENTINEL)));
    assert.equal(await cover.isEnabled(), true);
  });

  test("a preset changed by another writer meanwhile is a conflict: dialog closes, banner and fresh presets show", async () => {
    await openSection("Brightness presets");
    await page.locator(".preset-row").first().waitFor();
    const before = await call(server, "ReadPresets");
    assert.equal(before.body.ok, true);
    const slot2 = before.body.result.entries.find((e) => e.slot === 2);
    assert.equal(slot2.active, true);

    await page.getByRole("button", { name: "Edit preset 3" }).click();
    const dialog = page.locator("dialog.preset-editor");
    await dialog.waitFor();
    assert.equal(await dialog.locator(".modal-title").textContent(), "Edit preset 3");
    await dialog.getByLabel("Name").fill("Mine");

    // Someone else edits preset 3 now: the editor's revision is out of date.
    await call(server, "SetSim", ["presetwriter", true]);
    await dialog.getByRole("button", { name: "Save", exact: true }).click();

    await dialog.waitFor({ state: "hidden" });
    await banner().waitFor();
    assert.equal(await banner().locator(".banner-text").textContent(), "the presets were changed elsewhere — review them and edit again");
    const row = page.locator(".preset-row", { hasText: "Elsewhere" });
    await row.waitFor();
    assert.equal(await row.locator(".preset-value").textContent(), "1234 / 4096");
    assert.equal(await page.locator(".preset-row", { hasText: "Mine" }).count(), 0);

    const afterRead = await call(server, "ReadPresets");
    const now = afterRead.body.result.entries.find((e) => e.slot === 2);
    assert.equal(now.name, "Elsewhere");
    assert.ok(afterRead.body.result.revision !== before.body.result.revision);
    await banner().getByRole("button", { name: "Dismiss" }).click();
  });

  test("the cable editor asks before unsaved changes are left: Keep editing keeps them, Discard drops them", async () => {
    await openSection("ASIAIR cable");
    const field = page.getByLabel("30 %", { exact: true });
    await field.waitFor();
    const stored = await field.inputValue();
    await field.fill("777");

    const leave = page.getByRole("dialog", { name: "Discard unsaved cable changes?" });
    await page.locator(".secmenu.side .secitem", { hasText: "Information" }).click();
    await leave.waitFor();
    assert.equal(await leave.getByText("Settings already saved to the panel will be kept.").isVisible(), true);
    await leave.getByRole("button", { name: "Keep editing" }).click();
    await leave.waitFor({ state: "hidden" });
    assert.equal(await page.locator("#sec-cable").isVisible(), true);
    assert.equal(await field.inputValue(), "777");

    // Escape is "Keep editing" too.
    await page.locator(".secmenu.side .secitem", { hasText: "Information" }).click();
    await leave.waitFor();
    await page.keyboard.press("Escape");
    await leave.waitFor({ state: "hidden" });
    assert.equal(await field.inputValue(), "777");

    await page.locator(".secmenu.side .secitem", { hasText: "Information" }).click();
    await leave.waitFor();
    await leave.getByRole("button", { name: "Discard changes" }).click();
    await page.locator("#sec-info").waitFor();
    assert.equal(await page.locator("#sec-cable").isVisible(), false);

    await page.locator(".secmenu.side .secitem", { hasText: "ASIAIR cable" }).click();
    await field.waitFor();
    assert.equal(await field.inputValue(), stored);
  });

  test("the cable editor saves the mapping and the steps, and the read-back becomes the draft", async () => {
    await openSection("ASIAIR cable");
    const field = page.getByLabel("30 %", { exact: true });
    await field.waitFor();
    await page.getByRole("button", { name: "Normal", exact: true }).click();
    assert.equal(await page.locator(".map-line").textContent(), "Port off: Open · 5 %: Closed, light off.");
    await field.fill("1500");
    await page.getByRole("button", { name: "Save changes" }).click();
    await page.locator(".saved-line", { hasText: "Cable settings saved" }).waitFor();
    const read = await call(server, "ReadSettings");
    assert.equal(read.body.result.asiairOff, 4097);
    assert.equal(read.body.result.asiairPresets[0], 0);
    assert.equal(read.body.result.asiairPresets[5], 1500);
    assert.equal(await page.getByRole("button", { name: "Save changes" }).isDisabled(), true);
    // Nothing unsaved: leaving does not ask.
    await page.locator(".secmenu.side .secitem", { hasText: "Information" }).click();
    await page.locator("#sec-info").waitFor();
  });

  test("no script errors", () => {
    assert.deepEqual(pageErrors, []);
  });
});
