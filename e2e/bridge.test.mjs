// The program's command line and browser mode, end to end: the real program with
// the mockup backend, driven over HTTP and through chromium.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { call, exited, launchBrowser, openEvents, programPath, startServe } from "./harness.mjs";

describe("command line", () => {
  test("--help lists every option and exits 0", () => {
    const r = spawnSync(programPath(), ["--help"], { encoding: "utf8" });
    assert.equal(r.status, 0);
    for (const opt of ["--sim", "--serve", "--listen HOST:PORT", "--help"]) assert.match(r.stdout, new RegExp(`^  ${opt} `, "m"));
  });

  test("--help shows the --serial identity form on a line of its own", () => {
    const r = spawnSync(programPath(), ["--help"], { encoding: "utf8" });
    assert.match(r.stdout, /^  --serial PATH\[@VID:PID:SERIAL\]\n {23}add a serial device by path/m);
    assert.match(r.stdout, /\/dev\/ttyS5@2E8A:000A:E6614C311B2A9D35/);
  });

  for (const [arg, reason] of [
    ["/dev/ttyS5@2E8A:00A:E661", "the product id must be four hex digits"],
    ["/dev/ttyS5@2E8A:000A:", "the USB serial number after the product id is empty"],
    ["/dev/ttyS5@2E8A:000A", 'the identity after "@" must be VID:PID:SERIAL'],
  ]) {
    test(`--serial ${arg} is refused with its reason and exit 2`, () => {
      const r = spawnSync(programPath(), ["--serial", arg], { encoding: "utf8" });
      assert.equal(r.status, 2, r.stderr);
      assert.ok(r.stderr.startsWith(`nx7-control-panel: --serial ${arg}: ${reason}`), r.stderr);
      assert.equal(r.stdout, "");
    });
  }

  for (const args of [["--bogus"], ["--listen", "nowhere"], ["--listen"], ["--sim=yes"]]) {
    test(`${args.join(" ")} is refused with exit 2`, () => {
      const r = spawnSync(programPath(), args, { encoding: "utf8" });
      assert.equal(r.status, 2, r.stderr);
      assert.match(r.stderr, /^nx7-control-panel: /);
      assert.equal(r.stdout, "");
    });
  }
});

describe("browser mode", () => {
  let server;
  before(async () => {
    server = await startServe();
  });
  after(async () => {
    await server?.stop();
  });

  test("prints one loopback address with a token", () => {
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/);
    assert.equal(server.stdout().match(/token=/g).length, 1);
  });

  test("the page loads without the token; every /api/ request needs it, and no cookie stands in", async () => {
    for (const path of ["/", "/app.js"]) {
      const res = await fetch(server.origin + path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get("set-cookie"), null, path);
    }
    for (const path of ["/api/events", "/api/download/00"]) {
      const res = await fetch(server.origin + path);
      assert.equal(res.status, 401, path);
    }
    const res = await fetch(server.origin + "/api/call", { method: "POST", body: '{"method":"Info"}' });
    assert.equal(res.status, 401);
    const cookie = await fetch(server.origin + "/api/call", {
      method: "POST",
      headers: { Cookie: `nx7_token_${new URL(server.origin).port}=${server.token}` },
      body: '{"method":"Info"}',
    });
    assert.equal(cookie.status, 401);
  });

  test("answers bound calls with a result or an error text", async () => {
    const info = await call(server, "Info");
    assert.equal(info.status, 200);
    assert.equal(info.body.ok, true);
    assert.equal(info.body.result.version, "2.0.0");
    assert.equal(info.body.result.backend, "sim");
    assert.equal(info.body.result.sim, true);
    assert.ok(info.body.result.dataDir.startsWith(server.configDir), info.body.result.dataDir);

    const bad = await call(server, "NoSuchMethod");
    assert.equal(bad.status, 200);
    assert.equal(bad.body.ok, false);
    assert.equal(typeof bad.body.error, "string");
    assert.ok(bad.body.error.length > 0);
  });

  test("a save dialog becomes a one-time download", async () => {
    const events = await openEvents(server);
    try {
      const pending = call(server, "SaveText", ["console.txt", "first\nsecond"]);
      const ask = await events.waitFor((f) => f.event === "dialog" && f.data.kind === "save");
      assert.equal(ask.data.name, "console.txt");
      const yes = await fetch(`${server.origin}/api/dialog/${ask.data.id}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${server.token}` },
      });
      assert.equal(yes.status, 200);
      assert.deepEqual((await pending).body, { ok: true, result: null });

      const ready = await events.waitFor((f) => f.event === "dialog" && f.data.kind === "download");
      assert.equal(ready.data.id, ask.data.id);
      const auth = { headers: { Authorization: `Bearer ${server.token}` } };
      const file = await fetch(server.origin + ready.data.url, auth);
      assert.equal(file.status, 200);
      assert.match(file.headers.get("content-disposition"), /^attachment; filename="console\.txt"/);
      assert.equal(await file.text(), "first\r\nsecond");
      assert.equal((await fetch(server.origin + ready.data.url, auth)).status, 404);
    } finally {
      events.close();
    }
  });

  test("a cancelled save dialog saves nothing and is no error", async () => {
    const events = await openEvents(server);
    try {
      const pending = call(server, "SaveText", ["console.txt", "x"]);
      const ask = await events.waitFor((f) => f.event === "dialog" && f.data.kind === "save");
      const no = await fetch(`${server.origin}/api/dialog/${ask.data.id}/cancel`, {
        method: "POST",
        headers: { Authorization: `Bearer ${server.token}` },
      });
      assert.equal(no.status, 200);
      assert.deepEqual((await pending).body, { ok: true, result: null });
    } finally {
      events.close();
    }
  });

  test("the printed address opens the page in chromium, which keeps the token in its tab, not in a cookie", async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      const refused = [];
      page.on("console", (m) => {
        if (/Content Security Policy|Refused to/i.test(m.text())) refused.push(m.text());
      });
      const res = await page.goto(server.url);
      assert.equal(res.status(), 200);
      const headers = res.headers();
      assert.match(headers["content-security-policy"], /^default-src 'self'; script-src 'self';/);
      assert.equal(headers["x-content-type-options"], "nosniff");
      // The page's calls and event stream work: the mockup's cards appear.
      await page.locator("[data-card-id]").first().waitFor({ timeout: 20000 });
      // The token has left the address bar and lives in the tab's session storage.
      assert.equal(page.url(), server.origin + "/");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("nx7.token")), server.token);
      assert.deepEqual(await browser.context.cookies(server.origin), []);
      assert.equal(await page.evaluate(() => document.cookie), "");
      // Without the header the browser has nothing that opens the calls.
      const bare = await page.evaluate(async () => {
        const r = await fetch("/api/call", { method: "POST", body: JSON.stringify({ method: "Info", args: [] }) });
        return r.status;
      });
      assert.equal(bare, 401);

      // A reload of the tab still finds its token.
      await page.reload();
      await page.locator("[data-card-id]").first().waitFor({ timeout: 20000 });
      assert.equal(page.url(), server.origin + "/");
      assert.deepEqual(refused, []);
    } finally {
      await browser.close();
    }
  });
});

describe("stopping", () => {
  test("SIGTERM ends the program cleanly", async () => {
    const server = await startServe();
    assert.equal(await server.stop(), 0, server.stderr());
  });

  test("Quit from the page ends the program cleanly", async () => {
    const server = await startServe();
    try {
      const r = await call(server, "Quit");
      assert.deepEqual(r.body, { ok: true, result: null });
      assert.equal(await exited(server.proc), 0, server.stderr());
    } finally {
      await server.stop();
    }
  });
});
