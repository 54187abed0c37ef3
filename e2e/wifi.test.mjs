// The network route in chromium against the real back end and the mockup: the panel
// that is on USB and on the network opens over its Wi-Fi module by default, the cover
// and the light work over it, a module that leaves the network ends the connection,
// and the network-only panel opens too.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, openEvents, setSimSwitch, startServe, watchedPage } from "./harness.mjs";

const DUAL = "panel:E6614C311B7A6C03";
const DOME = "panel:E6614C311B7A5E21";

describe("wifi route", () => {
  let server;
  let browser;
  let page;
  let events;
  let pageErrors;

  const cardOf = (id) => page.locator(`[data-card-id="${id}"]`);
  const headerBadge = (text) => page.locator(".devhead .badge", { hasText: text });
  const coverState = (text) => page.locator(".ctl-cover-state", { hasText: new RegExp(`^${text}$`) });
  const lightLine = () => page.locator(".ctl-light-line");

  const setSwitch = (label, on) => setSimSwitch(page, label, on);

  async function openCard(id) {
    await cardOf(id).locator(".card-main").click();
    await page.locator(".ctl-live-text", { hasText: /^Panel connected · / }).waitFor({ timeout: 20000 });
  }

  before(async () => {
    server = await startServe();
    events = await openEvents(server);
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
  });

  after(async () => {
    events?.close();
    await browser?.close();
    await server?.stop();
  });

  test("the panel on both routes is one card with a USB and a WiFi badge and opens over the network", async () => {
    const card = cardOf(DUAL);
    await card.locator(".badge", { hasText: "WiFi vlm-nx.local" }).waitFor({ timeout: 20000 });
    const badges = await card.locator(".badge").allTextContents();
    assert.ok(badges.includes("/dev/ttySIM3"), `badges: ${badges}`);
    await openCard(DUAL);
    await headerBadge("WiFi").waitFor();
    const d = await call(server, "Device");
    assert.equal(d.body.result.conn, "wifi");
    assert.equal(d.body.result.address, "vlm-nx.local");
  });

  test("open, close and the light work over the module", async () => {
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await coverState("Open").waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await coverState("Closed").waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: "On", exact: true }).click();
    await lightLine().filter({ hasText: /^Light on · / }).waitFor({ timeout: 20000 });
    assert.equal((await call(server, "GetStatus")).body.result.light, true);
    await page.getByRole("button", { name: "Off", exact: true }).click();
    await lightLine().filter({ hasText: /^Light off$/ }).waitFor({ timeout: 20000 });
    // Every action went out as a module request, none over the panel's USB link.
    const tx = events.frames.filter((f) => f.event === "log" && f.data.kind === "tx").map((f) => f.data.text);
    assert.ok(!tx.some((t) => t.startsWith("[")), `USB frames sent: ${tx}`);
  });

  test("a module that leaves the network ends the connection with a lost report", async () => {
    await setSwitch("Its WiFi module on the network", false);
    await events.waitFor((f) => f.event === "lost", 30000);
    await page.locator(".banner", { hasText: /^Connection lost: / }).waitFor({ timeout: 20000 });
    // Back on the start screen.
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    assert.equal((await call(server, "Device")).body.result, null);
    // No reconnect over USB either: a lost network link goes straight to idle.
    assert.equal((await call(server, "GetStatus")).body.result.busy ?? "", "");
    await setSwitch("Its WiFi module on the network", true);
  });

  test("the network-only panel opens over its module", async () => {
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    // Nobody named it: it is listed under the address it answered the broadcast from.
    const card = cardOf(DOME);
    await card.locator(".badge", { hasText: "WiFi 192.168.4.23" }).waitFor({ timeout: 20000 });
    await openCard(DOME);
    await headerBadge("WiFi").waitFor();
    assert.equal((await call(server, "Device")).body.result.label, "RQ5");
    assert.deepEqual(pageErrors, []);
  });
});
