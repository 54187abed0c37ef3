// The Information section and the backup, restore and reset dialogs in chromium
// against the mockup, on the panel with a Wi-Fi module: the three cards and the
// route switch, renaming the module, a combined backup downloaded and restored
// through the browser's file dialogs, the panel-only file after a failed combined
// export, restores that stop half-way, a cancelled file dialog and the panel reset.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, setSimSwitch, startServe, watchedPage, until, openDualPanel } from "./harness.mjs";

const SERIAL = "E6614C311B7A6C03";
const MODULE_ID = "nx7w-3c71bf0a12e4";
// The mockup module's saved Wi-Fi password and its direct-access password.
const WIFI_PASSWORD = "clear-skies";
const AP_PASSWORD = "nx7-direct";
// Restore note of the NX7+.
const NOTE =
  "The physical button’s preset cursor stays at its current position. After a panel factory reset, run motor calibration in Advanced before moving the cover.";
const SYSTEM_NOTE = "Keep the panel stationary with its light off. Network settings are applied last. " + NOTE;
const PANEL_NOTE = "Panel settings only (this file has no Wi-Fi module settings). " + NOTE;

describe("device information, backup, restore and reset", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  let downloads;
  /** The combined file downloaded by the round trip, reused by the later restores. */
  let combined;

  const dialog = (name) => page.getByRole("dialog", { name, exact: true });
  const fileDialog = () => dialog("File");
  const backupDialog = () => page.locator("dialog.backup-dialog");
  const restoreDialog = () => dialog("Restore configuration");
  const backupStatus = () => backupDialog().locator(".backup-status");
  const toast = (text) => page.locator(".toast-text").filter({ hasText: new RegExp("^" + escape(text) + "$") });
  const infoCard = (cls) => page.locator(`.info-page .${cls}`);

  function escape(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  }

  async function openSection(label) {
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: label }).click();
  }

  /** The label → value rows of an Information card. */
  async function rows(card) {
    const out = {};
    for (const row of await card.locator(".info-rows .info-row").all()) {
      if (!(await row.isVisible())) continue;
      out[await row.locator(".info-label").innerText()] = await row.locator(".info-value").innerText();
    }
    return out;
  }

  async function openBackup() {
    await openSection("Advanced");
    await page.getByRole("button", { name: /^Backup configuration/ }).click();
    await backupDialog().waitFor();
  }

  async function closeBackup() {
    await backupDialog().getByRole("button", { name: "Close", exact: true }).click();
    await backupDialog().waitFor({ state: "hidden" });
  }

  /** Clicks button, accepts the page's save question and keeps the download; resolves with {name, text}. */
  async function download(button) {
    const started = page.waitForEvent("download");
    await button.click();
    await fileDialog().getByText(/^Save .+\? Your browser downloads it\.$/).waitFor();
    await fileDialog().getByRole("button", { name: "Save", exact: true }).click();
    const d = await started;
    const name = d.suggestedFilename();
    const path = join(downloads, name);
    await d.saveAs(path);
    return { name, path, text: await readFile(path, "utf8") };
  }

  /** Restore from file… with the given file chosen in the page's open question. */
  async function restoreFrom(path) {
    await backupDialog().getByRole("button", { name: "Restore from file…" }).click();
    const ask = fileDialog();
    await ask.getByRole("heading", { name: "Restore configuration" }).waitFor();
    const chooser = page.waitForEvent("filechooser");
    await ask.locator("input[type=file]").click();
    await (await chooser).setFiles(path);
    await ask.getByRole("button", { name: "Open", exact: true }).click();
    await restoreDialog().waitFor();
  }

  /** Types both passwords into the open restore dialog and submits it; resolves with the backup dialog's status. */
  async function restoreWithPasswords() {
    const r = restoreDialog();
    await r.getByLabel("Direct-access password").click();
    await page.keyboard.type(AP_PASSWORD);
    await r.getByLabel("Password for Observatory").click();
    await page.keyboard.type(WIFI_PASSWORD);
    await r.getByRole("button", { name: "Restore configuration" }).click();
    return settledStatus(r);
  }

  /** Waits until the restore dialog closed and the backup dialog reports the outcome. */
  async function settledStatus(r) {
    await r.waitFor({ state: "hidden", timeout: 60000 });
    await page.waitForFunction(() => document.querySelector("dialog.backup-dialog .backup-status")?.textContent !== "");
    return backupStatus().innerText();
  }

  // ---- what the user changes and reads back through the page

  async function setCircuitLed(on) {
    await openSection("Advanced");
    await page.getByRole("button", { name: /^Status LEDs/ }).click();
    const leds = page.locator("dialog.led-dialog");
    const sw = leds.getByRole("switch", { name: /Circuit-board LED/ });
    await leds.getByRole("switch", { name: /Circuit-board LED/, disabled: false }).waitFor();
    if ((await sw.isChecked()) !== on) await sw.click();
    await leds.getByRole("switch", { name: /Circuit-board LED/, checked: on, disabled: false }).waitFor();
    assert.equal(await leds.locator(".feedback").first().innerText(), "");
    await leds.getByRole("button", { name: "Close", exact: true }).click();
    await leds.waitFor({ state: "hidden" });
  }

  async function circuitLed() {
    await openSection("Advanced");
    await page.getByRole("button", { name: /^Status LEDs/ }).click();
    const leds = page.locator("dialog.led-dialog");
    const sw = leds.getByRole("switch", { name: /Circuit-board LED/, disabled: false });
    await sw.waitFor();
    const on = await sw.isChecked();
    await leds.getByRole("button", { name: "Close", exact: true }).click();
    return on;
  }

  async function presetValue(slot) {
    await openSection("Brightness presets");
    const row = page.locator(".preset-row", { has: page.getByRole("button", { name: `Edit preset ${slot}` }) });
    const v = row.locator(".preset-value");
    await v.waitFor();
    return v.innerText();
  }

  async function setPresetValue(slot, value) {
    await openSection("Brightness presets");
    await page.getByRole("button", { name: `Edit preset ${slot}` }).click();
    const ed = page.locator("dialog.preset-editor");
    const field = ed.getByLabel("Brightness (1–4096)");
    await field.click();
    await field.press("Control+A");
    await page.keyboard.type(String(value));
    await ed.getByRole("button", { name: "Save", exact: true }).click();
    await ed.waitFor({ state: "hidden" });
    await page.locator(".preset-value", { hasText: `${value} / 4096` }).waitFor();
  }

  async function renameModule(name) {
    await openSection("Information");
    const card = infoCard("module-card");
    const edit = card.locator(".info-row", { hasText: "Device name" }).getByRole("button", { name: "Edit" });
    await card.getByRole("button", { name: "Edit", disabled: false }).first().waitFor({ timeout: 20000 });
    await edit.click();
    const ed = page.locator("dialog.identity-dialog");
    const field = ed.getByLabel("Device name");
    await field.waitFor();
    // Opened with the stored name selected: typing replaces it.
    await page.keyboard.type(name);
    await ed.locator(".identity-preview", { hasText: "vlmnx-" + name }).waitFor();
    await page.keyboard.press("Enter");
    await toast("Device name saved. Direct Wi-Fi network: vlmnx-" + name).waitFor();
    await ed.waitFor({ state: "hidden" });
    await moduleName(name);
  }

  /** Waits until the module card shows this device name. */
  async function moduleName(name) {
    await openSection("Information");
    await infoCard("module-card")
      .locator(".info-row", { hasText: "Device name" })
      .locator(".info-value", { hasText: new RegExp("^" + escape(name) + "$") })
      .waitFor({ timeout: 20000 });
  }

  before(async () => {
    downloads = await mkdtemp(join(tmpdir(), "nx7-e2e-backup-"));
    server = await startServe();
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
    await openDualPanel(page);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (downloads) await rm(downloads, { recursive: true, force: true });
  });

  test("Information shows the panel, its module and the route, and switches to USB", async () => {
    await openSection("Information");
    const info = page.locator(".info-page");
    await info.getByText("Connected device details.", { exact: true }).waitFor();
    const panel = infoCard("panel-card");
    assert.equal(await panel.locator(".info-title").innerText(), "NX7+ panel");
    assert.equal(await panel.locator(".badge").innerText(), "Connected");
    const p = await rows(panel);
    assert.equal(p.Product, "NX7+");
    assert.equal(p.Serial, SERIAL);
    assert.equal(p.Communication, "Connected");
    assert.equal(p.Firmware, "1.1.4.0");
    assert.equal(p.Protocol, undefined);

    const mod = infoCard("module-card");
    assert.equal(await mod.locator(".info-head .badge").innerText(), "Connected");
    await mod.locator(".info-row", { hasText: "Identity" }).waitFor({ timeout: 20000 });
    const m = await rows(mod);
    assert.equal(m["Device name"], "Observatory NX7");
    assert.equal(m["Local hostname"], "vlm-nx.local");
    assert.equal(m.Identity, MODULE_ID);
    assert.equal(m.Firmware, "2.4.1");
    assert.equal(m.Network, "Observatory");

    const conn = infoCard("conn-card");
    assert.equal(await conn.locator(".info-title").innerText(), "Connected over Wi-Fi (vlm-nx.local)");
    assert.equal(await conn.locator(".badge").innerText(), "Wi-Fi");
    await conn
      .getByText("The same panel and settings are available on either route.", { exact: true })
      .waitFor({ timeout: 20000 });

    await conn.getByRole("button", { name: "Use USB" }).click();
    const ask = dialog("Confirm");
    await ask.getByText("Use the USB connection?", { exact: true }).waitFor();
    await ask
      .getByText("The current connection is closed and the panel is opened again over USB. Nothing running is resumed.", {
        exact: true,
      })
      .waitFor();
    await ask.getByRole("button", { name: "Switch" }).click();
    await toast("Connected over USB").waitFor({ timeout: 30000 });
    await conn.locator(".info-title", { hasText: "Connected over USB (/dev/ttySIM3)" }).waitFor();
    assert.equal(await conn.locator(".badge").innerText(), "USB");
    await conn.getByText("Wi-Fi is also connected. USB commands take precedence.", { exact: true }).waitFor();
    await conn.getByRole("button", { name: "Use Wi-Fi" }).waitFor();
    // Over USB the module is reached through the panel.
    await mod.locator(".info-head .badge", { hasText: /^Connected to the panel$/ }).waitFor();
    await mod.locator(".info-row", { hasText: "Identity" }).waitFor({ timeout: 20000 });
    assert.equal((await rows(mod))["Device name"], "Observatory NX7");
    assert.equal((await call(server, "Device")).body.result.conn, "usb");
  });

  test("the identity editor renames the module through the panel", async () => {
    await renameModule("Backyard NX7");
  });

  test("a combined backup downloads without passwords and restores what changed on both boards", async () => {
    await openBackup();
    const intro = "Save settings for this panel and Wi-Fi module. You will enter network passwords when restoring.";
    await backupDialog().getByText(intro, { exact: true }).waitFor();
    combined = await download(backupDialog().getByRole("button", { name: "Download backup" }));
    assert.equal(combined.name, `NX7-${SERIAL}-configuration.json`);
    const file = JSON.parse(combined.text);
    assert.equal(file.format, "nx7-system-configuration-v1");
    assert.equal(file.module_id, MODULE_ID);
    assert.equal(file.module.name, "Backyard NX7");
    assert.equal(file.panel.serial, SERIAL);
    assert.ok(!combined.text.includes(WIFI_PASSWORD), "the Wi-Fi password is in the file");
    assert.ok(!combined.text.includes(AP_PASSWORD), "the direct-access password is in the file");
    assert.ok(!/password"\s*:\s*"/.test(combined.text), "a password member is in the file");
    await backupStatus().filter({ hasText: `Configuration downloaded (${combined.name}). ${NOTE}` }).waitFor();
    await closeBackup();

    // Change both boards through the page.
    const led = await circuitLed();
    const preset = await presetValue(1);
    await setCircuitLed(!led);
    await setPresetValue(1, 1717);
    await renameModule("Roof Cam");

    await openBackup();
    await restoreFrom(combined.path);
    const r = restoreDialog();
    assert.equal(
      await r.locator(".restore-desc").innerText(),
      `Restore settings to panel ${SERIAL} and Wi-Fi module ${MODULE_ID}. ${SYSTEM_NOTE}`,
    );
    assert.equal(await r.locator(".restore-changes").innerText(), "Changes: Status LED, Brightness presets, module name.");
    for (const label of ["Direct-access password", "Password for Observatory"]) {
      const f = r.getByLabel(label);
      assert.equal(await f.getAttribute("type"), "password", label);
      assert.equal(await f.getAttribute("autocomplete"), "new-password", label);
      assert.equal(await f.inputValue(), "", label);
    }
    // The focus starts in the first password field. A pasted password that is too long
    // stays whole and is refused, never cut to one the module would store instead.
    const pasted = "p".repeat(70);
    await page.keyboard.insertText(pasted);
    assert.equal(await r.getByLabel("Direct-access password").inputValue(), pasted);
    await r.getByRole("button", { name: "Restore configuration" }).click();
    await r.getByRole("alert").filter({ hasText: /^Enter the direct-access password \(8–63 characters\)\.$/ }).waitFor();
    assert.equal(await r.getByLabel("Direct-access password").evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press("Control+a");
    await page.keyboard.type(AP_PASSWORD);
    assert.equal(await r.getByLabel("Direct-access password").inputValue(), AP_PASSWORD);
    await r.getByRole("button", { name: "Restore configuration" }).click();
    await r.getByRole("alert").filter({ hasText: /^Enter the Wi-Fi password \(8–63 characters\)\.$/ }).waitFor();
    assert.equal(await r.getByLabel("Password for Observatory").evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type(WIFI_PASSWORD);
    await r.getByRole("button", { name: "Restore configuration" }).click();
    assert.equal(await settledStatus(r), "Configuration restored and verified. " + SYSTEM_NOTE);
    // Closed, the dialog holds no password.
    const closed = page.locator("dialog.restore-dialog input[type=password]");
    assert.deepEqual(await closed.evaluateAll((els) => els.map((el) => el.value)), ["", ""]);
    await closeBackup();

    await moduleName("Backyard NX7");
    assert.equal(await circuitLed(), led);
    assert.equal(await presetValue(1), preset);
  });

  test("a restore stops at the panel's refused preset write, and at a module restart after the validation", async () => {
    assert.ok(combined, "needs the file of the round trip");
    const led = await circuitLed();
    await setCircuitLed(!led);
    await setPresetValue(1, 1234);
    await setSimSwitch(page, "Panel refuses preset writes", true);
    try {
      await openBackup();
      await restoreFrom(combined.path);
      const changes = await restoreDialog().locator(".restore-changes").innerText();
      assert.equal(changes, "Changes: Status LED, Brightness presets.");
      const status = await restoreWithPasswords();
      // The LED change went in and was verified; the first preset write was refused.
      assert.match(status, /^Restore stopped at panel settings after 1 verified panel changes\. preset\.0: /);
      // ...and says what it wrote before it stopped.
      assert.match(status, /\. Written before it stopped: circuitLed\.$/);
      await closeBackup();
    } finally {
      await setSimSwitch(page, "Panel refuses preset writes", false);
    }
    // Written before the refusal: the LED is back; the preset is not.
    assert.equal(await circuitLed(), led);
    assert.equal(await presetValue(1), "1234 / 4096");

    await setSimSwitch(page, "WiFi module restarts during a restore (once)", true);
    await openBackup();
    await restoreFrom(combined.path);
    const status = await restoreWithPasswords();
    assert.match(status, /^Restore stopped at /);
    assert.doesNotMatch(status, /restored/i);
    await closeBackup();
    assert.equal(await presetValue(1), "1234 / 4096");
    // Back from its restart, the module answers again.
    await until(async () => (await call(server, "ModuleState", [["settings"]])).body.ok, "the module back", 30000);
  });

  test("after a failed combined export the panel settings download alone and restore without passwords", async () => {
    const led = await circuitLed();
    await setSimSwitch(page, "WiFi module refuses operations", true);
    let panelFile;
    try {
      await openBackup();
      const only = backupDialog().getByRole("button", { name: "Download panel settings only" });
      assert.equal(await only.isVisible(), false);
      await backupDialog().getByRole("button", { name: "Download backup" }).click();
      await only.waitFor({ timeout: 30000 });
      const failed = await backupStatus().innerText();
      assert.match(failed, /the module is busy/);
      // Nothing was offered for saving: the choice is the user's.
      assert.equal(await fileDialog().isVisible(), false);
      panelFile = await download(only);
      const saved = new RegExp(`^Panel settings downloaded \\(${escape(panelFile.name)}\\)\\.$`);
      await backupStatus().filter({ hasText: saved }).waitFor();
      await only.waitFor({ state: "hidden" });
      await closeBackup();
    } finally {
      await setSimSwitch(page, "WiFi module refuses operations", false);
    }
    assert.match(panelFile.name, new RegExp(`^nx7-panel-settings-${SERIAL}-\\d{8}-\\d{6}\\.json$`));
    const file = JSON.parse(panelFile.text);
    assert.equal(file.format, "nx7-panel-settings-v2");
    assert.equal(file.serial, SERIAL);

    await setCircuitLed(!led);
    await openBackup();
    await restoreFrom(panelFile.path);
    const r = restoreDialog();
    assert.equal(await r.locator(".restore-desc").innerText(), `Restore panel settings to panel ${SERIAL}. ${PANEL_NOTE}`);
    // A panel file's plan names what differs, as a combined file's does.
    assert.equal(await r.locator(".restore-changes").innerText(), "Changes: Status LED.");
    assert.equal(await r.getByLabel("Direct-access password").isVisible(), false);
    assert.equal(await r.getByLabel(/^Password for /).isVisible(), false);
    // The focus is on the restore button: Enter restores.
    await r.getByRole("button", { name: "Restore configuration" }).and(page.locator(":focus")).waitFor();
    await page.keyboard.press("Enter");
    assert.equal(await settledStatus(r), "Configuration restored and verified. " + PANEL_NOTE);
    await closeBackup();
    assert.equal(await circuitLed(), led);
  });

  test("cancelling the file question of Restore from file… shows nothing", async () => {
    await openBackup();
    await backupDialog().getByRole("button", { name: "Restore from file…" }).click();
    await fileDialog().getByRole("heading", { name: "Restore configuration" }).waitFor();
    await fileDialog().getByRole("button", { name: "Cancel", exact: true }).click();
    await fileDialog().waitFor({ state: "hidden" });
    // The call has come back when the button is usable again.
    await backupDialog().getByRole("button", { name: "Restore from file…", disabled: false }).waitFor();
    assert.equal(await backupStatus().innerText(), "");
    assert.equal(await restoreDialog().isVisible(), false);
    assert.equal(await page.locator(".toast.err").count(), 0);
    await closeBackup();
  });

  test("Reset panel settings asks first and reports the reset", async () => {
    await openSection("Advanced");
    await page.getByRole("button", { name: /^Reset settings/ }).click();
    const reset = page.locator("dialog.reset-dialog");
    await reset.getByRole("button", { name: "Reset panel settings" }).click();
    const ask = dialog("Confirm");
    await ask.getByText("Reset panel settings?", { exact: true }).waitFor();
    await ask.getByRole("button", { name: "Reset panel" }).click();
    await toast("Panel settings reset").waitFor({ timeout: 20000 });
    assert.deepEqual(pageErrors, []);
  });
});
