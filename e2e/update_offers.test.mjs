// Update offers against the mockup's update server, with real clicks and typing: the
// two offers, dismissal, the Firmware update dialog's download into Device → Firmware
// update, the Control Panel update dialog (this run is no AppImage, so the download
// page is offered), and App settings (channel, repository, Check now, logs folder).
// The program's "open externally" goes to a stand-in on PATH that only records what
// it was asked to open: no browser or file manager starts.
import assert from "node:assert/strict";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, setSimSwitch, startServe, until, watchedPage } from "./harness.mjs";

const MAIN = "panel:E6614C311B7A8F2D";

describe("update offers and App settings", () => {
  let server;
  let browser;
  let page;
  let pageErrors;
  let stubDir;
  let opened;

  const dialog = (name) => page.getByRole("dialog", { name, exact: true });
  const offer = (kind) => page.locator(`.offer-${kind}`);
  const openedLines = async () => (await readFile(opened, "utf8").catch(() => "")).split("\n").filter(Boolean);

  before(async () => {
    stubDir = await mkdtemp(join(tmpdir(), "nx7-e2e-open-"));
    opened = join(stubDir, "opened.txt");
    const stub = join(stubDir, "xdg-open");
    await writeFile(stub, '#!/bin/sh\nprintf "%s\\n" "$1" >> "$NX7_E2E_OPENED"\n');
    await chmod(stub, 0o755);
    const env = { PATH: `${stubDir}:${process.env.PATH}`, NX7_E2E_OPENED: opened, APPIMAGE: "" };
    server = await startServe([], { env });
    browser = await launchBrowser();
    ({ page, pageErrors } = await watchedPage(browser));
    await page.goto(server.url);
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await rm(stubDir, { recursive: true, force: true });
  });

  test("the program offer shows at start; the firmware offer once the older panel is open", async () => {
    await offer("app").getByText("Control Panel 2.1.0 is available.").waitFor();
    assert.equal(await offer("firmware").isVisible(), false);
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await page.locator(".devhead .badge", { hasText: "USB" }).waitFor();
    await offer("firmware").getByText("Panel firmware 1.2.0.0 is available (installed 1.1.4.0).").waitFor();
  });

  test("a dismissed firmware offer stays away when the same release is checked again", async () => {
    await offer("firmware").getByRole("button", { name: "Dismiss for this session" }).click();
    await offer("firmware").waitFor({ state: "hidden" });
    // The Firmware update dialog checks again; the same release stays dismissed.
    await page.locator("#tab-device").click();
    await page.locator(".secmenu.side .secitem", { hasText: "Firmware update" }).click();
    await page.locator("#sec-firmware").getByRole("button", { name: "Check for updates" }).click();
    await dialog("Firmware update").locator(".badge", { hasText: "Update available" }).waitFor();
    assert.equal(await offer("firmware").isVisible(), false);
    assert.equal(await offer("app").isVisible(), true);
  });

  test("the Firmware update dialog downloads with progress and opens Device → Firmware update with the package", async () => {
    const dlg = dialog("Firmware update");
    await dlg.getByText("Panel 1.1.4.0 → 1.2.0.0").waitFor();
    await dlg.getByText("Mockup release: steadier cover motion and a quicker Wi-Fi reconnect.").waitFor();
    await dlg.getByRole("button", { name: "Close" }).click();
    await dlg.waitFor({ state: "hidden" });
    const sec = page.locator("#sec-firmware");
    await sec.locator(".info-row", { hasText: "None chosen" }).waitFor();
    await sec.getByRole("button", { name: "Check for updates" }).click();
    // The mockup's package is small and arrives in one piece: note every progress
    // line the dialog shows, as the user would have seen them flash by.
    await dlg.evaluate((el) => {
      const seen = (window.__nx7ProgressSeen = []);
      const line = el.querySelector(".offer-progress-text");
      new MutationObserver(() => seen.push([line.textContent, el.querySelector("progress").value])).observe(line, {
        childList: true, characterData: true, subtree: true,
      });
    });
    const action = dlg.getByRole("button", { name: "Download and review installation" });
    await action.click();
    await page.locator(".toast", { hasText: "Firmware 1.2.0.0 downloaded and loaded" }).waitFor({ timeout: 30000 });
    const seen = await page.evaluate(() => window.__nx7ProgressSeen);
    assert.ok(seen.length >= 1, "no progress line was shown");
    assert.match(seen.at(-1)[0], /^Downloading… (\d+) of \1 KiB$/);
    assert.equal(seen.at(-1)[1], 100);
    await dlg.waitFor({ state: "hidden" });
    await sec.locator(".info-row", { hasText: "NX7-System-1.2.0.0.vlm" }).waitFor();
  });

  test("the Control Panel update dialog: this run cannot replace itself, so it offers the download page", async () => {
    await offer("app").getByRole("button", { name: "Review update" }).click();
    const dlg = dialog("Control Panel update");
    await dlg.getByText("Version 2.1.0 is available").waitFor();
    await dlg.getByText("Installed version 2.0.0").waitFor();
    // Info says so before anything is downloaded: no installer button, the download page instead.
    assert.equal((await call(server, "Info")).body.result.appUpdate, "download");
    await dlg.getByRole("button", { name: "Open download page" }).click();
    assert.equal(await dlg.getByRole("button", { name: "Download and open installer" }).count(), 0);
    const lines = await until(async () => ((await openedLines()).length ? openedLines() : null), "the download page to be opened");
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^https:\/\/127\.0\.0\.1:\d+\/nx7\/control-panel\/production\/NX7-ControlPanel-2\.1\.0\.AppImage$/);
    await dlg.getByRole("button", { name: "Close" }).click();
    await dlg.waitFor({ state: "hidden" });
  });

  test("App settings: Check now, Beta, Apply URL, Restore default and the logs folder", async () => {
    const def = (await call(server, "Info")).body.result.defaultRepository;
    await page.getByRole("button", { name: "App settings" }).click();
    const dlg = dialog("App settings");
    await dlg.getByText("Installed version 2.0.0").waitFor();
    const status = dlg.locator(".app-status");
    await dlg.getByRole("button", { name: "Check now" }).click();
    await status.getByText("Version 2.1.0 is available on Production.").waitFor();

    await dlg.getByRole("button", { name: "Beta" }).click();
    await status.getByText("No release for this platform on Beta.").waitFor();
    assert.equal(await dlg.getByRole("button", { name: "Beta" }).getAttribute("aria-pressed"), "true");
    assert.equal((await call(server, "UpdateSource")).body.result.channel, "beta");
    await dlg.getByRole("button", { name: "Production" }).click();
    await status.getByText("Version 2.1.0 is available on Production.").waitFor();

    const field = dlg.getByRole("textbox", { name: "Repository URL" });
    assert.equal(await field.inputValue(), def);
    assert.equal(await dlg.getByRole("button", { name: "Apply URL" }).isDisabled(), true);
    assert.equal(await dlg.getByRole("button", { name: "Restore default" }).isDisabled(), true);
    // A malformed address is not submitted.
    await field.fill("not an address");
    await dlg.getByRole("button", { name: "Apply URL" }).click();
    assert.equal(await field.evaluate((e) => e.validity.valid), false);
    assert.equal((await call(server, "UpdateSource")).body.result.repository, def);
    // Another loopback address nobody serves: the check fails and says so.
    await field.fill("  https://127.0.0.1:9/mirror  ");
    await dlg.getByRole("button", { name: "Apply URL" }).click();
    await status.getByText(/^Could not check Production\. Control Panel: /).waitFor();
    assert.equal((await call(server, "UpdateSource")).body.result.repository, "https://127.0.0.1:9/mirror");
    assert.equal(await field.inputValue(), "https://127.0.0.1:9/mirror");
    await dlg.getByRole("button", { name: "Restore default" }).click();
    await status.getByText("Version 2.1.0 is available on Production.").waitFor();
    assert.equal(await field.inputValue(), def);
    assert.equal((await call(server, "UpdateSource")).body.result.repository, def);

    await dlg.getByRole("button", { name: "Open logs folder" }).click();
    await until(async () => (await openedLines()).some((l) => l.endsWith("/logs")), "the logs folder to be opened");
    await dlg.getByRole("button", { name: "Close" }).click();
    await dlg.waitFor({ state: "hidden" });
  });

  test("without a Control Panel release the program offer goes and the status line says so", async () => {
    await setSimSwitch(page, "Update server: no Control Panel release", true);
    await page.getByRole("button", { name: "App settings" }).click();
    const dlg = dialog("App settings");
    await dlg.getByRole("button", { name: "Check now" }).click();
    await dlg.locator(".app-status").getByText("No release for this platform on Production.").waitFor();
    await dlg.getByRole("button", { name: "Close" }).click();
    await offer("app").waitFor({ state: "hidden" });
    assert.deepEqual(pageErrors, []);
  });
});
