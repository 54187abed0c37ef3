// Recovery in chromium against the mockup, with real clicks: a panel open over USB
// recovered through its boot drive, a board waiting in update mode opened from its card
// and recovered (which leaves update mode), the Wi-Fi module recovered through its own
// simulated USB port, the banner when that port is missing, and a failure of each kind.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, setSimSwitch, startServe, watchedPage } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const MAIN = "panel:E6614C311B7A8F2D";
const PACKAGE = "NX7-System-recovery.vlm";
const RP = "1.1.6.0";
const ESP = "2.4.1";
// The boot drive wait of a failed recovery, the restart and the module's ROM loader.
const RUN_MS = 90000;

function buildPackage(out) {
  const bin = process.env.NX7_PACK;
  if (!bin) throw new Error("set NX7_PACK to the nx7-pack program (see scripts/test.sh)");
  // Without --panel-uf2 the package's recovery image is made from its panel application.
  const r = spawnSync(
    bin,
    ["system", "--key", join(root, "tests/keys/vlm-nx7-test-1.pem"), "--kid", "vlm-nx7-test-1", "--out", out,
      "--rp-version", RP, "--esp-version", ESP, "--min-rp", "1.1.0.0"],
    { encoding: "utf8" },
  );
  assert.equal(r.status, 0, r.stderr);
}

describe("recovery", () => {
  let server;
  let browser;
  let dir;
  let page;
  let pageErrors;

  const support = () => page.locator("#sec-support");
  const disclosure = () => support().locator("details.recovery");
  const fw = () => page.locator("#sec-firmware");
  const confirm = () => page.locator("dialog.confirm[open]");
  const banner = () => page.locator(".banner");
  const stages = () => fw().locator(".fw-stage").evaluateAll((els) => els.map((e) => e.textContent));
  const rowValue = (label) =>
    disclosure().locator(".info-row", { has: page.locator(".info-label", { hasText: label }) }).locator(".info-value").innerText();

  async function freshProgram() {
    await server?.stop();
    server = await startServe();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  }

  /** The mockup's USB panel, Device → Support, the Recovery disclosure opened by its summary. */
  async function openSupportOverUsb() {
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: "Support" }).click();
    await disclosure().locator("summary", { hasText: "USB recovery and command console" }).click();
    await disclosure().getByRole("button", { name: "Panel recovery" }).waitFor();
  }

  /** The package chosen with the disclosure's own button and the browser's file chooser. */
  async function choosePackage() {
    assert.equal(await rowValue("Firmware"), "Choose a .vlm file");
    await disclosure().getByRole("button", { name: "Choose a .vlm file…" }).click();
    const ask = page.getByRole("dialog", { name: "File", exact: true });
    await ask.waitFor();
    const chooser = page.waitForEvent("filechooser");
    await ask.locator("input[type=file]").click();
    await (await chooser).setFiles(join(dir, PACKAGE));
    await ask.getByRole("button", { name: "Open", exact: true }).click();
    await page.locator(".toast-text", { hasText: `Package ${PACKAGE} loaded` }).waitFor();
    await disclosure().locator(".info-value", { hasText: `${RP} (${PACKAGE})` }).waitFor();
  }

  async function startPanelRecovery(text) {
    await disclosure().getByRole("button", { name: "Panel recovery" }).click();
    await confirm().getByRole("heading", { name: "Start recovery?" }).waitFor();
    assert.equal(await confirm().locator(".modal-text").innerText(), text);
    await confirm().getByRole("button", { name: "Start recovery", exact: true }).click();
    await fw().locator(".fw-running").waitFor();
    assert.deepEqual(await stages(), ["Update mode", "Write image", "Restart", "Verify"]);
  }

  /** The module port chosen in the form (manual boot off), the question answered yes. */
  async function startModuleRecovery() {
    await disclosure().getByRole("button", { name: "Wi-Fi module recovery" }).click();
    const form = page.locator("dialog.form-dialog[open]");
    await form.getByRole("heading", { name: "Wi-Fi module recovery" }).waitFor();
    const port = form.getByLabel("Module USB port");
    assert.match(await port.locator("option").first().innerText(), /^\/dev\/\S+/);
    assert.equal(await form.getByRole("switch", { name: "Manual boot mode (hold BOOT, pulse EN or cycle power, release BOOT)" }).isChecked(), false);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await confirm().getByRole("heading", { name: "Recover the Wi-Fi module?" }).waitFor();
    assert.equal(
      await confirm().locator(".modal-text").innerText(),
      `Wi-Fi module firmware ${ESP} is written through the module's USB port. Its settings are backed up and kept. Keep the panel powered and the cable connected.`,
    );
    await confirm().getByRole("button", { name: "Start recovery", exact: true }).click();
    await fw().locator(".fw-running").waitFor();
    assert.deepEqual(await stages(), ["Connect to the module", "Back up settings, write and verify", "Restart", "Check version"]);
  }

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), "nx7-e2e-recovery-"));
    buildPackage(join(dir, PACKAGE));
    browser = await launchBrowser();
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test("a panel open over USB is recovered through its boot drive and opened again", async () => {
    await freshProgram();
    await openSupportOverUsb();
    assert.equal(await rowValue("Panel"), "NX7 on /dev/ttySIM0");
    assert.equal(await disclosure().getByRole("button", { name: "Panel recovery" }).isDisabled(), true);
    await choosePackage();
    await startPanelRecovery(
      `Firmware ${RP} (${PACKAGE}) is written through the RP2040 bootloader (the panel restarts into update mode). Settings are kept. Keep USB connected.`,
    );
    await fw().locator(".fw-result-title", { hasText: "Recovery finished" }).waitFor({ timeout: RUN_MS });
    assert.equal(await fw().locator(".fw-result-sub").innerText(), `Recovery finished: firmware ${RP} is running.`);
    await page.locator(".devhead .devsub", { hasText: `firmware ${RP}` }).waitFor();
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test("a board in update mode opens from its card, is recovered and leaves update mode", async () => {
    await freshProgram();
    await setSimSwitch(page, "Board in update mode", true);
    const card = page.locator(".card.boot");
    await card.locator(".badge", { hasText: "Recovery install" }).waitFor({ timeout: 20000 });
    await card.locator(".card-main").click();

    await page.locator(".devhead .devline", { hasText: "NX7 · update mode" }).waitFor();
    assert.equal(await page.locator(".devhead .badge").innerText(), "Recovery");
    assert.equal(await page.locator("#tab-control").isDisabled(), true);
    assert.deepEqual(await page.locator(".secmenu.side .secitem").allInnerTexts(), ["Firmware update", "Support"]);
    // Support opened with the disclosure open; no console without a USB session.
    assert.equal(await disclosure().evaluate((d) => d.open), true);
    assert.match(await disclosure().locator("summary").innerText(), /^Recovery\s+Recover a board over USB$/);
    assert.equal(await support().locator(".console-card").isVisible(), false);
    const drive = await page.locator(".devhead .devsub").innerText();
    assert.equal(await rowValue("Panel"), `In update mode (${drive})`);
    // The firmware card stays hidden until a run is shown.
    await page.locator(".secmenu.side .secitem", { hasText: "Firmware update" }).click();
    assert.equal(await fw().locator(".fw-card").isVisible(), false);
    await page.locator(".secmenu.side .secitem", { hasText: "Support" }).click();

    await choosePackage();
    await startPanelRecovery(`Firmware ${RP} (${PACKAGE}) is written through the RP2040 bootloader. Settings are kept. Keep USB connected.`);
    await fw().locator(".fw-result-title", { hasText: "Recovery finished" }).waitFor({ timeout: RUN_MS });

    // Out of update mode: the recovered panel is open and the Control tab is back.
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    assert.notEqual(await page.locator(".devhead .devline").innerText(), "NX7 · update mode");
    assert.equal(await page.locator("#tab-control").isDisabled(), false);
    await page.locator(".secmenu.side .secitem", { hasText: "Information" }).waitFor();
    assert.equal(await page.locator(".update-note").isVisible(), false);
    await page.locator("#tab-control").click();
    await page.locator("#panel-control").waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test("without a module USB port the module recovery stops at once with the banner", async () => {
    await freshProgram();
    await openSupportOverUsb();
    const mod = disclosure().getByRole("button", { name: "Wi-Fi module recovery" });
    assert.equal(await mod.isDisabled(), true);
    assert.equal(await mod.getAttribute("title"), "Choose a combined .vlm package first");
    await choosePackage();
    await mod.click();
    await banner().getByText("Connect the Wi-Fi module's own USB port (ESP32-C3) to this computer first. Keep the panel powered.").waitFor();
    assert.equal(await page.locator("dialog.form-dialog[open]").count(), 0);
  });

  test("the Wi-Fi module is recovered through its own USB port", async () => {
    await freshProgram();
    await setSimSwitch(page, "WiFi module on its own USB port (ROM loader)", true);
    await openSupportOverUsb();
    await choosePackage();
    await startModuleRecovery();
    await fw().locator(".fw-result-title", { hasText: "Recovery finished" }).waitFor({ timeout: RUN_MS });
    assert.match(await fw().locator(".fw-result-sub").innerText(), /^Panel: Not attempted · Wi-Fi module: Installed and verified$/);
    assert.equal(await fw().locator('.fw-stage[data-state="fail"]').count(), 0);
    assert.deepEqual(pageErrors, []);
  });

  // One failure of each recovery: the stage that failed and the result face.
  const failures = [
    { what: "no boot drive appears", sw: "Update mode: no drive appears", run: (p) => startPanelRecovery(p), stage: "boot" },
    { what: "the module's ROM loader ignores SYNC", sw: "WiFi module ROM loader ignores SYNC", port: true, run: () => startModuleRecovery(), stage: "connect" },
  ];
  for (const f of failures) {
    test(`a failed recovery: ${f.what}`, async () => {
      await freshProgram();
      if (f.port) await setSimSwitch(page, "WiFi module on its own USB port (ROM loader)", true);
      await setSimSwitch(page, f.sw, true);
      await openSupportOverUsb();
      await choosePackage();
      await f.run(
        `Firmware ${RP} (${PACKAGE}) is written through the RP2040 bootloader (the panel restarts into update mode). Settings are kept. Keep USB connected.`,
      );
      await fw().locator(".fw-result-title", { hasText: "Not finished" }).waitFor({ timeout: RUN_MS });
      // The stage list stays behind the result face with its last states.
      await fw().locator(`.fw-stage[data-stage="${f.stage}"][data-state="fail"]`).waitFor({ state: "attached" });
      assert.notEqual(await fw().locator(".fw-result-sub").innerText(), "");
      // Done returns to the ready face; a new attempt can start from Support.
      await fw().getByRole("button", { name: "Done" }).click();
      await fw().locator(".fw-ready").waitFor();
      assert.deepEqual(pageErrors, []);
    });
  }
});
