// The App settings dialog turns the local Alpaca server on with real clicks; an
// Alpaca client on loopback is then answered, and the dialog names the client.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServe, watchedPage } from "./harness.mjs";

// A port nobody listens on now (the default 11111 may be taken on a shared machine).
async function freePort() {
  return await new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

describe("app settings: the Alpaca server", () => {
  let server;
  let browser;
  let page;
  let port;

  before(async () => {
    port = await freePort();
    const config = await mkdtemp(join(tmpdir(), "nx7-e2e-config-"));
    const data = join(config, "Velmora", "NX7-ControlPanel-mockup");
    await mkdir(data, { recursive: true, mode: 0o700 });
    // Off, as on a first start; only the port is the test's.
    await writeFile(join(data, "alpaca.json"), JSON.stringify({ format: "nx7-alpaca-v1", enabled: false, port }), { mode: 0o600 });
    server = await startServe([], { env: { XDG_CONFIG_HOME: config } });
    browser = await launchBrowser();
    ({ page } = await watchedPage(browser));
    await page.goto(server.url);
    await page.getByRole("heading", { level: 1, name: "Devices" }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const alpaca = (path) => fetch(`http://127.0.0.1:${port}${path}`);

  test("the server is off until the switch is turned on", async () => {
    await assert.rejects(alpaca("/management/apiversions"));
    await page.getByRole("button", { name: "App settings" }).click();
    const dialog = page.getByRole("dialog", { name: "App settings" });
    await dialog.waitFor();
    const serve = dialog.getByLabel("Serve the open panel to astronomy software (ASCOM Alpaca)");
    assert.equal(await serve.isChecked(), false);
    assert.equal(await dialog.getByLabel("Also serve on the local network").isDisabled(), true);
    await dialog.getByText("Off.").waitFor();

    await serve.click();
    await dialog.getByText(`Serving at http://127.0.0.1:${port} (this computer only).`).waitFor();
    assert.equal(await serve.isChecked(), true);
    // The second, explicit choice comes with its warning.
    await dialog.getByText(/Anyone on that network can then move the cover/).waitFor();
    assert.equal(await dialog.getByLabel("Also serve on the local network").isChecked(), false);

    const r = await alpaca("/management/apiversions?ClientTransactionID=12");
    assert.equal(r.status, 200);
    const body = await r.json();
    assert.deepEqual(body.Value, [1]);
    assert.equal(body.ClientTransactionID, 12);
    assert.equal(body.ErrorNumber, 0);
    const name = await (await alpaca("/api/v1/covercalibrator/0/interfaceversion")).json();
    assert.equal(name.Value, 2);

    // The dialog names the last client and what it did.
    await dialog.getByText(/^Last client: 127\.0\.0\.1 — interfaceversion at /).waitFor();
  });

  test("Escape closes the dialog and the switch turns the server off again", async () => {
    const dialog = page.getByRole("dialog", { name: "App settings" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "App settings" }).click();
    await dialog.waitFor();
    await dialog.getByLabel("Serve the open panel to astronomy software (ASCOM Alpaca)").click();
    await dialog.getByText("Off.").waitFor();
    await assert.rejects(alpaca("/management/apiversions"));
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "hidden" });
  });
});
