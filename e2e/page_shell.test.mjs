// The page shell in chromium against the real program (browser mode, mockup
// backend): start screen, the error banner of a failed call, and a "notice" event
// shown as an error toast.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, startServe, watchedPage } from "./harness.mjs";

// Named on the command line but absent: the program sends the notice
// "Could not open nx7-e2e-missing.vlm: ..." at start, before any page is open;
// the event stream keeps it for the first page that connects.
const MISSING = "/nonexistent-nx7-e2e/nx7-e2e-missing.vlm";

describe("page shell", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  let cspViolations;

  before(async () => {
    server = await startServe([MISSING]);
    browser = await launchBrowser();
    ({ page, pageErrors, cspViolations } = await watchedPage(browser));
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // First: an error toast lives 6000 ms.
  test("a notice at start shows as an error toast", async () => {
    const toast = page.locator(".toast.err", { hasText: "Could not open nx7-e2e-missing.vlm" });
    await toast.waitFor();
    assert.match(await toast.textContent(), /^Could not open nx7-e2e-missing\.vlm: \S/);
    assert.equal(await toast.locator("svg").count(), 1);
  });

  test("loads and shows the start screen", async () => {
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    assert.equal(await page.locator(".brand-name").textContent(), "Velmora");
    assert.equal(await page.locator(".brand-app").textContent(), "NX7 Control Panel");
    assert.equal(await page.getByRole("button", { name: "Close" }).isVisible(), true);
    assert.equal(await page.getByRole("button", { name: "Disconnect" }).isVisible(), false);
    assert.equal(await page.locator("section.device").isVisible(), false);
    // The card list answers in the mockup: the plugged-in panel's card.
    const title = page.locator(".home-body .card-title").first();
    await title.waitFor();
    assert.notEqual((await title.textContent()).trim(), "");
    assert.equal(await page.locator(".banner").isVisible(), false);
  });

  test("a failed call shows its text in the banner without a leading Error:", async () => {
    // No user path on the start screen fails yet, so the call goes through the
    // action wrapper by the hook the page offers only in the mockup.
    const direct = await call(server, "ConnectDevice", ["panel:NOT-THERE"]);
    assert.equal(direct.body.ok, false);
    const want = direct.body.error.replace(/^Error: /, "");
    assert.notEqual(want, "");

    const ok = await page.evaluate(() => window.__nx7test.act("ConnectDevice", ["panel:NOT-THERE"]));
    assert.equal(ok, false);
    const banner = page.getByRole("alert");
    await banner.waitFor();
    const shown = await banner.locator(".banner-text").textContent();
    assert.equal(shown, want);
    assert.doesNotMatch(shown, /^Error: /);

    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "hidden" });
  });

  test("no script errors and no security-policy violations", async () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(cspViolations, []);
    assert.equal(await page.locator("[style]").count(), 0);
  });
});
