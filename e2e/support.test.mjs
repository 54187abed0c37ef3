// The Support section in chromium against the mockup: a support file saved through the
// browser's file dialog (and one cancelled), the command console with typed commands,
// Enter, ↑ and ↓, its filter and Save, and the Wi-Fi module recording card.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openDualPanel, startServe, watchedPage } from "./harness.mjs";

const MAIN = "panel:E6614C311B7A8F2D";
const WIFI_PASSWORD = "clear-skies";

describe("support section", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  let downloads;

  const fileDialog = () => page.getByRole("dialog", { name: "File", exact: true });
  const support = () => page.locator("#sec-support");
  const status = () => support().locator(".support-status");
  const consoleView = () => support().locator(".console-view");
  const field = () => support().getByRole("textbox", { name: "Command" });
  const banner = () => page.locator(".banner");
  const toast = (text) => page.locator(".toast-text", { hasText: text });

  async function openSupport() {
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: "Support" }).click();
    await support().getByRole("button", { name: "Download support information" }).waitFor();
  }

  /** Clicks button, accepts the save question and keeps the download; resolves with {name, text}. */
  async function download(button) {
    const started = page.waitForEvent("download");
    await button.click();
    await fileDialog().getByText(/^Save .+\? Your browser downloads it\.$/).waitFor();
    await fileDialog().getByRole("button", { name: "Save", exact: true }).click();
    const d = await started;
    const name = d.suggestedFilename();
    const path = join(downloads, name);
    await d.saveAs(path);
    return { name, text: await readFile(path, "utf8") };
  }

  async function typeCommand(text) {
    await field().click();
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  }

  before(async () => {
    downloads = await mkdtemp(join(tmpdir(), "nx7-e2e-support-"));
    server = await startServe();
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    await openSupport();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    if (downloads) await rm(downloads, { recursive: true, force: true });
  });

  test("a support file is saved through the browser and names what it could not take", async () => {
    const { name, text } = await download(support().getByRole("button", { name: "Download support information" }));
    assert.match(name, /^NX7-support-\d{8}-\d{6}\.json$/);
    const doc = JSON.parse(text);
    assert.equal(doc.format, "nx7-support-v2");
    assert.equal(doc.connection.route, "usb");
    assert.equal(doc.connection.panel_serial, "E6614C311B7A8F2D");
    assert.ok(doc.panel_reports["diagnostics.read"].output.length > 0);
    assert.deepEqual(Object.keys(doc), [...Object.keys(doc)].sort());
    const missing = doc.unavailable.map((u) => u.source);
    await status().filter({ hasText: /^Support file saved/ }).waitFor();
    // The browser's copy keeps the program's name; the page reports the name it was given.
    const shown = await status().innerText();
    const want = missing.length
      ? new RegExp(`^Support file saved \\(.+\\.json\\) with unavailable sources identified: ${missing.join(", ")}\\.$`)
      : /^Support file saved \(.+\.json\)\.$/;
    assert.match(shown, want);
    assert.equal(await banner().isVisible(), false);
  });

  test("a cancelled save clears the status and shows no error", async () => {
    await support().getByRole("button", { name: "Download support information" }).click();
    await fileDialog().getByText(/^Save NX7-support-.+\? Your browser downloads it\.$/).waitFor();
    await fileDialog().getByRole("button", { name: "Cancel", exact: true }).click();
    await page.waitForFunction(() => document.querySelector("#sec-support .support-status")?.textContent === "");
    assert.equal(await banner().isVisible(), false);
  });

  test("commands typed and sent with Enter show with their replies; a refused one is a red line without the banner", async () => {
    // The console lives in the Recovery disclosure, closed until the user opens it.
    await support().locator("details.recovery > summary").click();
    // The program's own exchanges show here too: start from an empty view.
    await support().getByRole("button", { name: "Clear", exact: true }).click();
    await typeCommand("gpos");
    await consoleView().locator(".console-row.kind-tx", { hasText: "→ [GPOS]" }).first().waitFor();
    await consoleView().locator(".console-row.kind-rx", { hasText: "← " }).first().waitFor();
    assert.equal(await field().inputValue(), "");
    await typeCommand("gacc");
    await consoleView().locator(".console-row.kind-tx", { hasText: "→ [GACC]" }).first().waitFor();
    await typeCommand("ab");
    const refused = consoleView().locator(".console-row.kind-error", { hasText: "commands have 4 letters, e.g. GPOS or STRG270" });
    await refused.waitFor();
    assert.equal(await banner().isVisible(), false);

    // ↑ walks back newest first, ↓ past the newest empties the field.
    await field().click();
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("ArrowUp");
      seen.push(await field().inputValue());
    }
    assert.deepEqual(seen, ["ab", "gacc", "gpos"]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await field().inputValue(), "ab");
    await page.keyboard.press("ArrowDown");
    assert.equal(await field().inputValue(), "");
  });

  test("the filter hides and shows lines, and Save writes the visible ones", async () => {
    await support().getByRole("button", { name: "Errors", exact: true }).click();
    await consoleView().locator(".console-row.kind-tx").first().waitFor({ state: "detached" });
    await consoleView().locator(".console-row.kind-error", { hasText: "commands have 4 letters" }).waitFor();
    await support().getByRole("button", { name: "All", exact: true }).click();
    await consoleView().locator(".console-row.kind-tx", { hasText: "→ [GPOS]" }).first().waitFor();

    await support().getByRole("button", { name: "Commands", exact: true }).click();
    const { name, text } = await download(support().getByRole("button", { name: "Save", exact: true }));
    assert.equal(name, "NX7-console.txt");
    const lines = text.split("\r\n");
    assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d\.\d{3} TX \[GPOS\]$/.test(l)), text);
    // Only sent and received lines (a multi-line reply goes on in lines of its own).
    assert.equal(lines.some((l) => /^\d\d:\d\d:\d\d\.\d{3} (INFO|WARN|ERROR) /.test(l)), false, text);
    await support().getByRole("button", { name: "All", exact: true }).click();

    await support().getByRole("button", { name: "Clear", exact: true }).click();
    assert.equal(await consoleView().locator(".console-row").count(), 0);
  });

  test("the module recording card starts a recording and the support file carries it without a password", async () => {
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
    await openDualPanel(page);
    await openSupport();
    const card = support().locator(".recording-card");
    // Over the network: no console, the recording card instead.
    assert.equal(await consoleView().isVisible(), false);
    const toggle = card.getByRole("button", { name: /^(Start|Stop) recording$/, disabled: false });
    await card.locator(".badge", { hasText: /^(Recording|Off|Stopped · kept)$/ }).waitFor();
    if ((await toggle.innerText()) === "Stop recording") {
      // The mockup's module may be recording already: a new recording starts from a stop.
      await toggle.click();
      await toast("Recording stopped").waitFor();
      await card.getByRole("button", { name: "Start recording", disabled: false }).waitFor();
      await page.locator(".toast-text").first().waitFor({ state: "detached", timeout: 10000 });
    }
    await card.getByRole("button", { name: "Start recording", disabled: false }).click();
    await toast("Recording started").waitFor();
    await card.locator(".badge", { hasText: /^Recording$/ }).waitFor();
    await card.getByText("Recording now").waitFor();
    const { text } = await download(support().getByRole("button", { name: "Download support information" }));
    const doc = JSON.parse(text);
    assert.equal(doc.connection.route, "wifi");
    assert.equal(doc.recording.format, "nx7-module-recording-v1");
    assert.equal(text.includes(WIFI_PASSWORD), false);
    assert.equal(/password|token|secret/i.test(JSON.stringify(Object.keys(flatten(doc)))), false);
    await page.locator(".toast-text").first().waitFor({ state: "detached", timeout: 10000 });
    await card.getByRole("button", { name: "Stop recording" }).click();
    await toast("Recording stopped").waitFor();
    await card.locator(".badge", { hasText: "Stopped · kept" }).waitFor();
    assert.deepEqual(pageErrors, []);
  });
});

/** Every member name at any depth, as keys of one object. */
function flatten(v, out = {}) {
  if (v && typeof v === "object") {
    for (const [k, x] of Object.entries(v)) {
      if (!Array.isArray(v)) out[k] = true;
      flatten(x, out);
    }
  }
  return out;
}
