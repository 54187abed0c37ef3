// A program killed in the middle of a firmware install leaves the begin record of the
// install journal without its end. The next start tells the page which board was being
// written and what to check, once; the start after that says nothing.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServe } from "./harness.mjs";

// Absent, so each start sends "Could not open …" after the journal's notices: once
// that toast shows, every notice sent before it has reached the page.
const MARKER = "/nonexistent-nx7-e2e/nx7-e2e-marker.vlm";
const NOTICE =
  "An install of the panel firmware (package NX7-System-1.2.0.0.vlm, panel 1.1.4.0, serial E6614C311B7A6C03) did " +
  "not finish: the program closed during it. Open the panel and read its version; if it does not start, use Recovery.";

describe("an install the program was killed in", () => {
  let config;
  let data;
  let browser;

  before(async () => {
    config = await mkdtemp(join(tmpdir(), "nx7-e2e-journal-"));
    data = join(config, "Velmora", "NX7-ControlPanel-mockup");
    await mkdir(data, { recursive: true, mode: 0o700 });
    const begin = {
      record: "begin",
      id: "1767372000000-1",
      time: "2027-01-02T17:20:00Z",
      package: "NX7-System-1.2.0.0.vlm",
      board: "panel",
      panel_before: "1.1.4.0",
      module_before: "2.0.1",
      route: "usb",
      card: "panel:E6614C311B7A6C03",
      serial: "E6614C311B7A6C03",
    };
    await writeFile(join(data, "install-journal.jsonl"), JSON.stringify(begin) + "\n", { mode: 0o600 });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await rm(config, { recursive: true, force: true });
  });

  // One start of the program on the shared data folder; the toasts its page shows by
  // the time the marker's toast is there.
  async function startAndRead() {
    const server = await startServe([MARKER], { env: { XDG_CONFIG_HOME: config } });
    const page = await browser.context.newPage();
    try {
      await page.goto(server.url);
      await page.locator(".toast.err", { hasText: "Could not open nx7-e2e-marker.vlm" }).waitFor();
      return await page.locator(".toast-text").allTextContents();
    } finally {
      await page.close();
      assert.equal(await server.stop(), 0);
    }
  }

  test("the next start shows which board was being written, and marks the record seen", async () => {
    const shown = await startAndRead();
    assert.deepEqual(
      shown.filter((t) => t.startsWith("An install")),
      [NOTICE],
    );
    const records = (await readFile(join(data, "install-journal.jsonl"), "utf8"))
      .split("\n")
      .filter((l) => l !== "")
      .map((l) => JSON.parse(l));
    assert.deepEqual(
      records.map((r) => [r.record, r.id]),
      [
        ["begin", "1767372000000-1"],
        ["seen", "1767372000000-1"],
      ],
    );
    const logs = join(data, "logs");
    const log = (await Promise.all((await readdir(logs)).map((f) => readFile(join(logs, f), "utf8")))).join("");
    assert.equal(log.split(" WARN " + NOTICE).length - 1, 1);
  });

  test("the start after that says nothing about it", async () => {
    const shown = await startAndRead();
    assert.deepEqual(
      shown.filter((t) => t.startsWith("An install")),
      [],
    );
  });
});
