// The start screen's network section in chromium against the mockup: the panel on
// USB and on the network as one local card, the search line's counts as modules come
// and go, adding a panel by its address, and cancelling the search that starts with
// the program.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, setSimSwitch, startServe, watchedPage } from "./harness.mjs";

const DUAL = "panel:E6614C311B7A6C03";
const DOME = "panel:E6614C311B7A5E21";

const exactly = (text) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");

function sectionHelpers(getPage) {
  const page = () => getPage();
  const local = () => page().locator("section[aria-labelledby=local-title]");
  const net = () => page().locator("section[aria-labelledby=net-title]");
  return {
    local,
    net,
    cardOf: (id) => page().locator(`[data-card-id="${id}"]`),
    line: (text) => net().locator(".search-line").filter({ hasText: exactly(text) }),
    searchButton: (name) => net().getByRole("button", { name, exact: true }),
  };
}

describe("start screen network section", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  const { local, net, cardOf, line, searchButton } = sectionHelpers(() => page);

  const setSwitch = (label, on) => setSimSwitch(page, label, on);

  /** Starts a search with the button and waits until the line shows its result. */
  async function search(result) {
    await searchButton("Search network").click();
    await searchButton("Search network").waitFor({ timeout: 30000 });
    await line(result).waitFor({ timeout: 20000 });
  }

  before(async () => {
    server = await startServe();
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("a panel on USB that the search found too is one local card with both route badges", async () => {
    const card = local().locator(`[data-card-id="${DUAL}"]`);
    await card.locator(".badge", { hasText: "WiFi vlm-nx.local" }).waitFor({ timeout: 20000 });
    const badges = await card.locator(".badge").allTextContents();
    assert.deepEqual(badges.slice(0, 2), ["/dev/ttySIM3", "WiFi vlm-nx.local"]);
    assert.equal(await net().locator(`[data-card-id="${DUAL}"]`).count(), 0);

    // Both modules answered: the network-only panel has its card, the other is counted on USB.
    await line("2 WiFi panels found · 1 on USB").waitFor({ timeout: 20000 });
    await net().locator(`[data-card-id="${DOME}"]`).waitFor();
    const note = net().locator(".also-usb");
    assert.equal(await note.locator(".empty-title").textContent(), "Found on the network — also connected by USB");
    assert.equal(
      await note.locator(".empty-text").textContent(),
      "Shown on the USB card above with its network badge. Use its More menu to connect over the network.",
    );

    // Its More menu offers both routes.
    await card.getByRole("button", { name: "More actions" }).click();
    const items = await page.getByRole("menuitem").allTextContents();
    assert.deepEqual(items, ["Connect over USB", "Connect over the network"]);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "hidden" });

    // The jump button brings the card into view, focused and highlighted for a moment.
    const jumps = note.locator(".jumps button");
    assert.equal(await jumps.count(), 1);
    const label = await jumps.textContent();
    assert.match(label, /^NX7\+ “.+”$/);
    await jumps.click();
    await card.locator(".card-main:focus").waitFor();
    await page.locator(`[data-card-id="${DUAL}"].highlight`).waitFor();
    await page.locator(`[data-card-id="${DUAL}"].highlight`).waitFor({ state: "detached", timeout: 10000 });
  });

  test("the search line counts the finds as modules come and go", async () => {
    await setSwitch("Network-only panel", false);
    await search("1 WiFi panel found · also on USB");
    await cardOf(DOME).waitFor({ state: "detached" });
    assert.equal(await net().locator(".also-usb").isVisible(), true);
    assert.equal(await net().getByText("No panel found on the network").count(), 0);

    await setSwitch("Network panel whose module has old firmware", true);
    await search("2 WiFi panels found · 1 on USB · 1 need a module update");
    const old = net().locator(".card", { hasText: "Module update needed" });
    await old.waitFor();
    assert.equal(await old.locator(".card-main").getAttribute("aria-disabled"), "true");

    // A module that does not answer is asked four times; the search shows as running meanwhile.
    await setSwitch("Network panel whose module has old firmware", false);
    await setSwitch("Its WiFi module on the network", false);
    await searchButton("Search network").click();
    await searchButton("Cancel search").waitFor();
    await line("Searching…").waitFor();
    await searchButton("Search network").waitFor({ timeout: 30000 });
    await line("No WiFi panel found").waitFor({ timeout: 20000 });
    const empty = net().locator(".cards-empty");
    await empty.locator(".empty-title", { hasText: "No panel found on the network" }).waitFor({ timeout: 20000 });
    assert.equal(
      await empty.locator(".empty-text").textContent(),
      "Panels with the WiFi module appear here. Use Search network or Add by address.",
    );
    const left = await cardOf(DUAL).locator(".badge").allTextContents();
    assert.equal(left[0], "/dev/ttySIM3");
    assert.ok(!left.some((b) => b.startsWith("WiFi")), `badges: ${left}`);

    await setSwitch("Its WiFi module on the network", true);
    await setSwitch("Network-only panel", true);
    await search("2 WiFi panels found · 1 on USB");
    await cardOf(DOME).waitFor();
  });

  test("Add by address finds a panel the broadcast misses, and a panel by its name", async () => {
    await setSwitch("Network panel found only by its address (192.168.4.40)", true);
    await search("2 WiFi panels found · 1 on USB");

    await net().getByRole("button", { name: "Add by address…" }).click();
    const dlg = page.getByRole("dialog", { name: "Add a WiFi panel" });
    await dlg.waitFor();
    assert.equal(
      await dlg.locator(".modal-text").textContent(),
      "Enter the host name or IP address of the panel's WiFi controller (factory name vlm-nx.local).",
    );
    assert.equal(await dlg.locator(".modal-text code").textContent(), "vlm-nx.local");
    const field = dlg.getByPlaceholder("vlm-nx.local or 192.168.1.40");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);

    await page.keyboard.type("192.168.4.40");
    await page.keyboard.press("Enter");
    await page.locator(".toast .toast-text", { hasText: exactly("Found SNX7 “Roof NX7” at 192.168.4.40") }).waitFor({ timeout: 20000 });
    await dlg.waitFor({ state: "hidden" });
    await net().locator(".card", { hasText: "Roof NX7" }).locator(".badge", { hasText: exactly("WiFi 192.168.4.40") }).waitFor();
    // Every later search asks the added host too.
    await search("3 WiFi panels found · 1 on USB");

    await net().getByRole("button", { name: "Add by address…" }).click();
    await dlg.waitFor();
    assert.equal(await dlg.locator(".modal-status").textContent(), "");
    await field.press("Control+A");
    await field.pressSequentially("nx7-dome.local");
    await dlg.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".toast .toast-text", { hasText: exactly("Found RQ5 “Dome NX7” at nx7-dome.local") }).waitFor({ timeout: 20000 });
    await dlg.waitFor({ state: "hidden" });
    await cardOf(DOME).waitFor();
  });

  test("Add by address of a host nobody answers keeps the dialog open with the reason", async () => {
    await net().getByRole("button", { name: "Add by address…" }).click();
    const dlg = page.getByRole("dialog", { name: "Add a WiFi panel" });
    await dlg.waitFor();
    const field = dlg.getByPlaceholder("vlm-nx.local or 192.168.1.40");
    await field.press("Control+A");
    await field.pressSequentially("192.168.4.99");
    const add = dlg.getByRole("button", { name: "Add", exact: true });
    await add.click();
    await dlg.locator(".modal-status", { hasText: exactly("Contacting 192.168.4.99…") }).waitFor();
    assert.equal(await add.isDisabled(), true);
    // Four probe attempts with waits of 1, 2 and 3 s between them.
    await dlg.locator(".modal-status", { hasText: exactly("no NX7 WiFi module answers at 192.168.4.99") }).waitFor({ timeout: 30000 });
    assert.equal(await dlg.isVisible(), true);
    assert.equal(await add.isEnabled(), true);
    await dlg.getByRole("button", { name: "Close" }).click();
    await dlg.waitFor({ state: "hidden" });
    assert.equal(await page.locator(".banner").isVisible(), false);
    assert.deepEqual(pageErrors, []);
  });
});

describe("the search that starts with the program", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  let configDir;
  const { net, line, searchButton } = sectionHelpers(() => page);

  before(async () => {
    // A remembered panel whose module is gone: the first search asks its host four
    // times, which leaves time to cancel it.
    configDir = await mkdtemp(join(tmpdir(), "nx7-e2e-net-"));
    const data = join(configDir, "Velmora", "NX7-ControlPanel-mockup");
    await mkdir(data, { recursive: true, mode: 0o700 });
    const known = {
      version: 2,
      devices: [
        {
          id: "panel:E6614C311B7A0D0D", serial: "E6614C311B7A0D0D", label: "NX7", product: 1, firmware: "2.1.0",
          name: "Shed", last: "2026-12-14T14:05:09+01:00", host: "192.168.4.99", module: "expected", route: "wifi",
        },
      ],
    };
    await writeFile(join(data, "devices.json"), JSON.stringify(known, null, 2), { mode: 0o600 });
    server = await startServe([], { env: { XDG_CONFIG_HOME: configDir } });
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (configDir) await rm(configDir, { recursive: true, force: true });
  });

  test("reads Searching… with Cancel search, and Cancel search ends it", async () => {
    await page.goto(server.url);
    await line("Searching…").waitFor();
    await searchButton("Cancel search").click();
    await line("Search cancelled").waitFor({ timeout: 10000 });
    await searchButton("Search network").waitFor();
    // The modules that answered before the cancel stay listed, under the cancelled title.
    await net().locator(".also-usb .empty-title", { hasText: exactly("Network search cancelled — last found on the network:") }).waitFor();
    const st = (await call(server, "NetSearchState")).body.result;
    assert.equal(st.state, "cancelled");
    assert.equal(st.manual, false);
    assert.deepEqual(pageErrors, []);
  });
});
