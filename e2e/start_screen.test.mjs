// The start screen in chromium against the mockup (browser mode): the panel's
// card, opening it, unplugging and replugging through the Simulator panel, a
// panel whose texts carry markup, and a board in update mode.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, setSimSwitch, startServe, watchedPage } from "./harness.mjs";

const MAIN = "panel:E6614C311B7A8F2D";
const MARKUP = "panel:E6614C311B7A<B>1";
const BOOT = "boot:/media/mockup/RPI-RP2";

describe("start screen", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  const dialogs = [];
  let cspViolations;

  const cardOf = (id) => page.locator(`[data-card-id="${id}"]`);
  const headerBadge = (text) => page.locator(".devhead .badge", { hasText: text });

  const setSwitch = (label, on) => setSimSwitch(page, label, on);

  async function backToStart() {
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  }

  /** Elements made from markup inside the given part of the page. */
  const markupElements = (selector) =>
    page.evaluate((sel) => [...document.querySelectorAll(sel)].reduce((n, el) => n + el.querySelectorAll("img, script, b, i, [onerror], [onload]").length, 0), selector);

  before(async () => {
    server = await startServe();
    browser = await launchBrowser();
    ({ page, pageErrors, cspViolations } = await watchedPage(browser));
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    // An alert that a device text managed to run would leave its mark here.
    await page.addInitScript(() => {
      window.alert = (m) => {
        window.__alerted = String(m);
      };
    });
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("the mockup's panel has a card under Local devices", async () => {
    const card = page.locator("section[aria-labelledby=local-title]").locator(`[data-card-id="${MAIN}"]`);
    await card.waitFor();
    assert.equal(await card.locator(".card-line").textContent(), "…1B7A8F2D");
    assert.deepEqual(await card.locator(".badge").allTextContents(), ["/dev/ttySIM0"]);
    assert.equal(await page.getByRole("button", { name: "Simulator", exact: true }).isVisible(), true);
  });

  test("clicking the card opens the device view with the panel connected", async () => {
    await cardOf(MAIN).locator(".card-main").click();
    await headerBadge("USB").waitFor();
    assert.equal(await page.locator("section.device").isVisible(), true);
    assert.equal(await page.locator(".devline").textContent(), "NX7");
    assert.equal(await page.getByRole("tab", { name: "Control" }).getAttribute("aria-selected"), "true");
    const st = await call(server, "GetStatus");
    assert.equal(st.body.result.connected, true);
    const dev = await call(server, "Device");
    assert.equal(dev.body.result.cardId, MAIN);
  });

  test("unplugging shows Reconnecting…; plugging back reconnects without a banner", async () => {
    await setSwitch("Panel plugged in", false);
    await headerBadge("Reconnecting…").waitFor();
    await setSwitch("Panel plugged in", true);
    await headerBadge("USB").waitFor({ timeout: 25000 });
    assert.equal(await page.locator("section.device").isVisible(), true);
    assert.equal(await page.locator(".banner").isVisible(), false);
  });

  test("texts with markup are shown literally", async () => {
    await backToStart();
    await setSwitch("Panel with markup in its texts", true);
    const card = cardOf(MARKUP);
    await card.waitFor();
    assert.equal(await card.locator(".card-line").textContent(), "…1B7A<B>1");
    assert.equal(await markupElements(".card"), 0);

    // The panel opens; its firmware and status line reach the device view as text.
    await card.locator(".card-main").click();
    await headerBadge("USB").waitFor();
    assert.match(await page.locator(".devsub").textContent(), /firmware <img src=x onerror=window\.nx7Pwned=1>/);
    await page.locator(".general", { hasText: "<script>" }).waitFor();
    assert.equal(await markupElements(".banner, .devhead, .general, .ctl-live"), 0);
    await backToStart();

    assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
    assert.equal(await page.evaluate(() => window.__alerted ?? window.nx7Pwned ?? null), null);
    assert.deepEqual(dialogs, []);
    // Unplugged, it stays listed as a remembered panel that is not connected.
    await setSwitch("Panel with markup in its texts", false);
    await page.locator(`[data-card-id="${MARKUP}"].absent`).waitFor();
  });

  test("a board in update mode has its card and opens update mode", async () => {
    await setSwitch("Board in update mode", true);
    const card = cardOf(BOOT);
    await card.waitFor();
    assert.equal(await card.locator(".card-title").textContent(), "NX7 in update mode");
    assert.deepEqual(await card.locator(".badge").allTextContents(), ["/media/mockup/RPI-RP2", "Recovery install"]);
    await card.locator(".card-main").click();
    await headerBadge("Recovery").waitFor();
    assert.equal(await page.locator(".devline").textContent(), "NX7 · update mode");
    assert.equal(await page.locator(".devsub").textContent(), "/media/mockup/RPI-RP2");
    assert.equal(await page.getByRole("tab", { name: "Control" }).isDisabled(), true);
    assert.equal(await page.locator("#sec-support").isVisible(), true);
    assert.equal(await page.locator(".update-note").isVisible(), true);
  });

  test("no script errors, no alerts and no security-policy violations", async () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(dialogs, []);
    assert.equal(await page.evaluate(() => window.__alerted ?? null), null);
    assert.deepEqual(cspViolations, []);
  });
});
