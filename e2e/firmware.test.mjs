// Firmware packages and the update server, end to end: a package named on the command
// line reaches the page as a toast, and an update check and download run through the
// real client against the mockup's HTTPS update server.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { call, launchBrowser, openEvents, startServe, watchedPage } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

/** The package builder next to the program under test (scripts/test.sh builds both). */
function packTool() {
  const bin = process.env.NX7_PACK;
  if (!bin) throw new Error("set NX7_PACK to the nx7-pack program (see scripts/test.sh)");
  return bin;
}

function buildPackage(out, version) {
  const r = spawnSync(
    packTool(),
    ["system", "--key", join(root, "tests/keys/vlm-nx7-test-1.pem"), "--kid", "vlm-nx7-test-1", "--out", out,
      "--rp-version", version],
    { encoding: "utf8" },
  );
  assert.equal(r.status, 0, r.stderr);
}

describe("firmware packages", () => {
  let server;
  let browser;
  let dir;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), "nx7-e2e-pkg-"));
    buildPackage(join(dir, "NX7-System-e2e.vlm"), "1.3.0.0");
    server = await startServe([join(dir, "NX7-System-e2e.vlm")]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await rm(dir, { recursive: true, force: true });
  });

  test("a package named on the command line is loaded and announced", async () => {
    const { page, pageErrors } = await watchedPage(browser);
    await page.goto(server.url);
    await page.locator(".toast", { hasText: "Firmware package NX7-System-e2e.vlm loaded" }).waitFor();
    const pkg = await call(server, "Package");
    assert.equal(pkg.body.result.name, "NX7-System-e2e.vlm");
    assert.equal(pkg.body.result.version, "1.3.0.0");
    assert.equal((await call(server, "RecoveryImage")).body.result, "1.3.0.0 (NX7-System-e2e.vlm)");
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test("an update check and download go through the update server", async () => {
    const src = await call(server, "UpdateSource");
    assert.match(src.body.result.repository, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(src.body.result.channel, "production");

    const check = await call(server, "CheckUpdates");
    assert.equal(check.body.ok, true, check.body.error);
    assert.equal(check.body.result.fwVersion, "1.2.0.0");
    assert.equal(check.body.result.espVersion, "2.5.0");
    assert.equal(check.body.result.fwLoaded, false);

    const events = await openEvents(server);
    try {
      const dl = await call(server, "DownloadUpdate");
      assert.equal(dl.body.ok, true, dl.body.error);
      assert.equal(dl.body.result.name, "NX7-System-1.2.0.0.vlm");
      const last = await events.waitFor((f) => f.event === "download" && f.data.done === f.data.total);
      assert.ok(last.data.total > 1536);
    } finally {
      events.close();
    }
    assert.equal((await call(server, "Package")).body.result.version, "1.2.0.0");
  });

  test("a broken catalog signature and the beta channel without a release", async () => {
    await call(server, "SetSim", ["badsig", true]);
    const bad = await call(server, "CheckUpdates");
    assert.equal(bad.body.ok, false);
    assert.equal(bad.body.error, "release information signature is invalid or its key is not trusted");
    await call(server, "SetSim", ["badsig", false]);

    const src = (await call(server, "UpdateSource")).body.result;
    const beta = await call(server, "SetUpdateSource", [{ repository: src.repository + "/", channel: "beta" }]);
    assert.deepEqual(beta.body.result, { repository: src.repository, channel: "beta" });
    const none = await call(server, "CheckUpdates");
    assert.equal(none.body.ok, true, none.body.error);
    assert.deepEqual(Object.keys(none.body.result).filter((k) => none.body.result[k] && k !== "current"), []);
    const refused = await call(server, "SetUpdateSource", [{ repository: "http://127.0.0.1", channel: "beta" }]);
    assert.equal(
      refused.body.error,
      "Enter an HTTPS repository root without credentials, query, fragment or relative path segments.",
    );
  });
});
