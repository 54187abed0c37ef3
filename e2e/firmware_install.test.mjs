// The Firmware update section in chromium against the mockup, with real clicks: a
// package chosen through the browser's file dialog, the plan with the Reinstall switch,
// the confirmation, the live stage list and bar, the result, restoring (or keeping)
// settings that another writer changed during the update, and an install that continues
// without a settings backup. No mockup switch makes the backup alone fail, so the test
// answers the first install with the stop itself; the second install is the program's.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { call, launchBrowser, openDualPanel, startServe, watchedPage } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const MAIN = "panel:E6614C311B7A8F2D";
// The version the mockup's main panel runs: the package offers the same, so only a reinstall writes it.
const RUNNING = "1.1.4.0";
const PACKAGE = "NX7-System-reinstall.vlm";
// Newer than both boards of the mockup's panel with a Wi-Fi module.
const NEWER = "NX7-System-newer.vlm";
const NEWER_RP = "1.2.0.0";
const NEWER_ESP = "2.5.0";
// An install through the simulated panel restarts it and waits for it to come back.
const INSTALL_MS = 120000;

function buildPackage(out, version, more = []) {
  const bin = process.env.NX7_PACK;
  if (!bin) throw new Error("set NX7_PACK to the nx7-pack program (see scripts/test.sh)");
  const r = spawnSync(
    bin,
    ["system", "--key", join(root, "tests/keys/vlm-nx7-test-1.pem"), "--kid", "vlm-nx7-test-1", "--out", out, "--rp-version", version, ...more],
    { encoding: "utf8" },
  );
  assert.equal(r.status, 0, r.stderr);
}

describe("firmware install page", () => {
  let server;
  let browser;
  let dir;
  let page;
  let pageErrors;

  const sec = () => page.locator("#sec-firmware");
  const fwCard = () => sec().locator(".fw-card");
  const dialog = (name) => page.getByRole("dialog", { name, exact: true });
  const toast = (text) => page.locator(".toast-text", { hasText: text });
  const stages = () =>
    sec().locator(".fw-stage").evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.state ?? ""]));
  const barValue = () => sec().locator(".fw-bar").evaluate((e) => e.value);

  async function openFirmware() {
    await page.goto(server.url);
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: "Firmware update" }).click();
    await sec().getByText("Review installed firmware and choose an update.").waitFor();
  }

  /** Chooses the package through the page's button and the browser's file chooser. */
  async function choosePackage(name = PACKAGE) {
    await sec().getByRole("button", { name: "Choose a .vlm file…" }).click();
    const ask = dialog("File");
    await ask.waitFor();
    const chooser = page.waitForEvent("filechooser");
    await ask.locator("input[type=file]").click();
    await (await chooser).setFiles(join(dir, name));
    await ask.getByRole("button", { name: "Open", exact: true }).click();
    await toast(`Package ${name} loaded`).waitFor();
  }

  /** Reinstall switch on, "Update panel", answered yes. */
  async function reinstallPanel() {
    const sw = sec().getByRole("switch", { name: "Reinstall Panel" });
    await sw.click();
    await sec().getByRole("switch", { name: "Reinstall Panel", checked: true }).waitFor();
    const install = sec().getByRole("button", { name: "Update panel", exact: true });
    await install.and(page.locator(":enabled")).waitFor();
    await install.click();
    const ask = page.locator("dialog.confirm[open]");
    await ask.getByRole("heading", { name: "Install firmware?" }).waitFor();
    assert.equal(
      await ask.locator(".modal-text").innerText(),
      `This installs panel firmware ${RUNNING}. The panel must be stationary with its light off; the updated boards restart (the panel first). Keep power and USB connected.`,
    );
    await ask.getByRole("button", { name: "Install", exact: true }).click();
  }

  const resultTitle = () => sec().locator(".fw-result-title");

  /** Once the backup is taken, someone else edits preset 3 on the panel (a mockup switch, set back by itself). */
  async function editPresetAfterBackup() {
    await sec().locator('.fw-stage[data-stage="backup"][data-state="ok"]').waitFor({ timeout: INSTALL_MS });
    await page.getByRole("button", { name: "Simulator", exact: true }).click();
    const sim = page.getByRole("region", { name: "Simulator" });
    await sim.getByRole("switch", { name: "Edit a preset elsewhere (once)" }).click();
    await sim.getByRole("button", { name: "Close the simulator" }).click();
  }

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), "nx7-e2e-install-"));
    buildPackage(join(dir, PACKAGE), RUNNING);
    // Its module firmware asks for a panel firmware the mockup's panels can run.
    buildPackage(join(dir, NEWER), NEWER_RP, ["--esp-version", NEWER_ESP, "--min-rp", "1.1.0.0"]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await rm(dir, { recursive: true, force: true });
  });

  async function freshProgram() {
    await server?.stop();
    server = await startServe();
    ({ page, pageErrors } = await watchedPage(browser));
  }
  after(async () => {
    await server?.stop();
  });

  test("a reinstall of the panel: plan, Reinstall, confirmation, stage list and bar, result", async () => {
    await freshProgram();
    await openFirmware();
    await sec().locator(".fw-badge", { hasText: "No package" }).waitFor();
    await choosePackage();

    // Both versions are equal: nothing to install until Reinstall is chosen.
    await sec().locator(".fw-badge", { hasText: "Up to date" }).waitFor();
    assert.equal(
      await sec().locator(".fw-blocked").innerText(),
      "Already current. Choose Reinstall to install the same version again.",
    );
    assert.equal(await sec().getByRole("button", { name: "Install", exact: true }).isDisabled(), true);
    assert.match(await sec().locator('[data-board="panel"] .row-note').innerText(), new RegExp(`^${RUNNING.replaceAll(".", "\\.")} → `));

    // The stage list and the bar are watched as they change.
    await page.evaluate(() => {
      window.__fwSeen = { bars: [], states: new Set() };
      const seen = window.__fwSeen;
      new MutationObserver(() => {
        const bar = document.querySelector("#sec-firmware .fw-bar");
        if (bar && !bar.closest("[hidden]")) seen.bars.push(bar.value);
        for (const li of document.querySelectorAll("#sec-firmware .fw-stage")) seen.states.add(li.dataset.stage + ":" + (li.dataset.state ?? ""));
      }).observe(document.getElementById("sec-firmware"), { subtree: true, attributes: true, childList: true, characterData: true });
    });
    await reinstallPanel();

    // Running face: the stages with empty circles, then their states.
    await sec().locator(".fw-running").waitFor();
    const first = await stages();
    assert.deepEqual(first.map(([label]) => label), ["Back up settings", "Panel firmware", "Check versions"]);
    await sec().locator('.fw-stage[data-stage="backup"][data-state="ok"]').waitFor({ timeout: INSTALL_MS });
    await sec().locator('.fw-stage[data-stage="panel"][data-state="active"]').waitFor({ timeout: INSTALL_MS });
    assert.ok((await barValue()) >= 100 / 3, "the bar is past the backup stage");
    assert.notEqual(await sec().locator(".fw-activity").innerText(), "");

    await resultTitle().filter({ hasText: "Firmware installed" }).waitFor({ timeout: INSTALL_MS });
    assert.equal(await sec().locator(".fw-result-sub").innerText(), "Panel: Installed and verified");
    assert.match(await sec().locator(".fw-foot").innerText(), /^Settings backup: .+ · After the update: Settings unchanged \(read back\)$/);
    const seen = await page.evaluate(() => ({ bars: window.__fwSeen.bars, states: [...window.__fwSeen.states] }));
    // The bar started at 0, stood within the panel stage while it was sent, and reached the last stage.
    assert.equal(seen.bars[0], 0);
    assert.ok(seen.bars.some((v) => v > 100 / 3 && v < 200 / 3), `a value within the panel stage: ${seen.bars}`);
    assert.ok(Math.max(...seen.bars) >= 200 / 3, `the bar reached the last stage: ${seen.bars}`);
    for (const s of ["backup:", "backup:ok", "panel:active", "verify:"]) assert.ok(seen.states.includes(s), s + " in " + seen.states);

    // Done returns to the ready face; the choice was reset with the install.
    await sec().getByRole("button", { name: "Done" }).click();
    await sec().locator(".fw-badge", { hasText: "Up to date" }).waitFor();
    await sec().getByRole("switch", { name: "Reinstall Panel", checked: false }).waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test("both boards over the network: the module row, its confirmation and both results", async () => {
    await freshProgram();
    await page.goto(server.url);
    await openDualPanel(page);
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: "Firmware update" }).click();
    await sec().getByText("Review installed firmware and choose an update.").waitFor();
    await choosePackage(NEWER);

    await sec().locator(".fw-badge", { hasText: "Update ready" }).waitFor();
    assert.match(await sec().locator('[data-board="module"] .row-note').innerText(), new RegExp(` → ${NEWER_ESP.replaceAll(".", "\\.")} · `));
    assert.equal(await sec().locator('[data-board="module"] .badge').innerText(), "Install");
    assert.equal(await sec().locator(".fw-under").innerText(), "Each board is decided on its own: equal versions are skipped, a newer installed version is kept. You can use a local package without internet access.");
    await sec().getByRole("button", { name: "Update panel and Wi-Fi module", exact: true }).click();
    const ask = page.locator("dialog.confirm[open]");
    assert.equal(
      await ask.locator(".modal-text").innerText(),
      `This installs panel firmware ${NEWER_RP} and Wi-Fi module firmware ${NEWER_ESP}. The panel must be stationary with its light off; the updated boards restart (the panel first). Keep power and the network connected.`,
    );
    await ask.getByRole("button", { name: "Install", exact: true }).click();
    await sec().locator(".fw-running").waitFor();
    assert.deepEqual((await stages()).map(([label]) => label), ["Back up settings", "Panel firmware", "Wi-Fi module firmware", "Check versions"]);
    await resultTitle().waitFor({ timeout: INSTALL_MS });
    assert.equal(await resultTitle().innerText(), "Firmware installed", await sec().locator(".fw-result-sub").innerText());
    assert.match(await sec().locator(".fw-result-sub").innerText(), /^Panel: Installed and verified.* · Wi-Fi module: Installed and verified/);
    await sec().getByRole("button", { name: "Done" }).click();
    await sec().locator(".fw-badge", { hasText: "Up to date" }).waitFor();
    assert.deepEqual(pageErrors, []);
  });

  /** Records the arguments of the page's next call of `method` and the program's answer. */
  async function recordNext(method) {
    const args = [];
    const answers = [];
    let used = false;
    const handler = async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (used || body.method !== method) return route.fallback();
      used = true;
      args.push(body.args);
      const response = await route.fetch();
      const answer = await response.json();
      answers.push(answer);
      await route.fulfill({ response, json: answer });
      await page.unroute("**/api/call", handler);
    };
    await page.route("**/api/call", handler);
    return { args, answers };
  }

  test("settings that changed during the update: Restore my settings writes the backup back", async () => {
    await freshProgram();
    await openFirmware();
    await choosePackage();
    const presetsBefore = (await call(server, "ReadPresets")).body.result.entries;
    await reinstallPanel();
    await editPresetAfterBackup();

    await resultTitle().filter({ hasText: "Firmware installed" }).waitFor({ timeout: INSTALL_MS });
    const notice = sec().locator(".fw-differ");
    const before = presetsBefore.find((p) => p.slot === 2).value;
    assert.equal(
      (await notice.innerText()).split("\n")[0],
      `Settings changed during the update. Button preset 3: ${before} → 1234`,
    );
    // The comparison is in the notice, not beside Done.
    assert.match(await sec().locator(".fw-foot").innerText(), /^Settings backup: \S+$/);
    await notice.getByRole("button", { name: "Restore my settings" }).click();
    await toast("Settings restored").waitFor();
    await notice.waitFor({ state: "hidden" });
    assert.equal(await page.locator(".banner").isVisible(), false);
    const presetsAfter = (await call(server, "ReadPresets")).body.result.entries;
    assert.equal(presetsAfter.find((p) => p.slot === 2).value, before);
    assert.deepEqual(pageErrors, []);
  });

  test("Keep leaves the changed settings as they are", async () => {
    await freshProgram();
    await openFirmware();
    await choosePackage();
    await reinstallPanel();
    await editPresetAfterBackup();
    await resultTitle().filter({ hasText: "Firmware installed" }).waitFor({ timeout: INSTALL_MS });
    const notice = sec().locator(".fw-differ");
    await notice.getByRole("button", { name: "Keep" }).click();
    await notice.waitFor({ state: "hidden" });
    const presets = (await call(server, "ReadPresets")).body.result.entries;
    assert.equal(presets.find((p) => p.slot === 2).value, 1234);
    assert.deepEqual(pageErrors, []);
  });

  test("no settings backup: Update stopped, then Continue without backup installs without asking", async () => {
    await freshProgram();
    await openFirmware();
    await choosePackage();
    // The panel cannot report its settings, so no backup can be made.
    await page.getByRole("button", { name: "Simulator", exact: true }).click();
    const sim = page.getByRole("region", { name: "Simulator" });
    await sim.getByRole("switch", { name: "Panel cannot report its settings (no backup can be made)" }).click();
    await sim.getByRole("switch", { name: "Panel cannot report its settings (no backup can be made)", checked: true }).waitFor();
    await sim.getByRole("button", { name: "Close the simulator" }).click();

    const { args: first } = await recordNext("FlashSystem");
    await reinstallPanel();
    await resultTitle().filter({ hasText: "Update stopped" }).waitFor({ timeout: INSTALL_MS });
    assert.deepEqual(first, [[{ withoutBackup: false, reinstallPanel: true, reinstallModule: false }]]);
    const consent = sec().locator(".fw-consent");
    assert.match(await consent.innerText(), /^No settings backup\. Nothing was written to the panel\. Retry, or continue without a backup of its settings\./);

    const { args: again } = await recordNext("FlashSystem");
    await consent.getByRole("button", { name: "Continue without backup" }).click();
    assert.equal(await page.locator("dialog.confirm[open]").count(), 0);
    await sec().locator(".fw-running").waitFor();
    await resultTitle().filter({ hasText: "Firmware installed" }).waitFor({ timeout: INSTALL_MS });
    // The same reinstall, now without a backup.
    assert.deepEqual(again, [[{ withoutBackup: true, reinstallPanel: true, reinstallModule: false }]]);
    assert.equal(await sec().locator(".fw-result-sub").innerText(), "Panel: Installed and verified");
    assert.equal(await sec().locator(".fw-foot").innerText(), "After the update: No settings backup to compare");
    assert.deepEqual(pageErrors, []);
  });
});
