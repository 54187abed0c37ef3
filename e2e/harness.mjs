// Starts the program in browser mode with the mockup backend and a fresh data
// folder, and launches Debian's chromium through playwright-core.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

/** The program under test. */
export function programPath() {
  const bin = process.env.NX7_BIN;
  if (!bin) throw new Error("set NX7_BIN to the nx7-control-panel program (see scripts/test.sh)");
  return bin;
}

/** Waits until proc exits; resolves with its exit code (or the signal name). */
export function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode ?? proc.signalCode);
  return new Promise((resolve) => proc.once("exit", (code, signal) => resolve(code ?? signal)));
}

/**
 * Starts `$NX7_BIN --serve --sim --listen 127.0.0.1:0 ...extraArgs`.
 * Returns {url, origin, token, proc, configDir, tempDir, stdout(), stderr(), stop()}; stop() ends the program with
 * SIGTERM, removes the data folder and resolves with the exit code.
 */
export async function startServe(extraArgs = [], { env = {}, timeoutMs = 30000 } = {}) {
  const configDir = await mkdtemp(join(tmpdir(), "nx7-e2e-config-"));
  // A temporary folder of its own: the program clears stale private folders there.
  const tempDir = join(configDir, "tmp");
  await mkdir(tempDir);
  const proc = spawn(programPath(), ["--serve", "--sim", "--listen", "127.0.0.1:0", ...extraArgs], {
    env: { ...process.env, XDG_CONFIG_HOME: configDir, TMPDIR: tempDir, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const lines = createInterface({ input: proc.stdout });

  const found = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      reject(new Error(`no address printed within ${timeoutMs} ms\nstdout:\n${out}\nstderr:\n${err}`));
    }, timeoutMs);
    lines.on("line", (line) => {
      out += line + "\n";
      const m = /(http:\/\/\S+?)\/#token=([0-9a-f]{64})\b/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[0], origin: m[1], token: m[2] });
      }
    });
    proc.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the program ended (${code ?? signal}) before printing its address\nstderr:\n${err}`));
    });
  });

  let stopped = null;
  return {
    ...found,
    proc,
    configDir,
    tempDir,
    stdout: () => out,
    stderr: () => err,
    async stop() {
      if (stopped) return stopped;
      stopped = (async () => {
        const done = exited(proc);
        proc.kill("SIGTERM");
        const killer = setTimeout(() => proc.kill("SIGKILL"), 15000);
        const code = await done;
        clearTimeout(killer);
        await rm(configDir, { recursive: true, force: true });
        return code;
      })();
      return stopped;
    },
  };
}

/** Headless chromium with a fresh profile. Returns {context, close()}. */
export async function launchBrowser({ downloads = true } = {}) {
  const profile = await mkdtemp(join(tmpdir(), "nx7-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: downloads,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Everything under test is on loopback; never route it through a proxy.
      "--no-proxy-server",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** POST /api/call with the bearer token; resolves with {status, body}. */
/**
 * A new page that collects script errors and security-policy refusals into the
 * returned lists, for the tests that prove neither happens.
 */
export async function watchedPage(browser) {
  const page = await browser.context.newPage();
  const pageErrors = [];
  const cspViolations = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
  });
  return { page, pageErrors, cspViolations };
}

/** Polls fn until it returns a truthy value, which it answers. */
export async function until(fn, what, ms = 20000, step = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, step));
  }
}

/** The mockup's panel on USB and over its Wi-Fi module, opened from its card (over the network). */
export const DUAL_CARD = "panel:E6614C311B7A6C03";
export async function openDualPanel(page) {
  const card = page.locator(`[data-card-id="${DUAL_CARD}"]`);
  await card.locator(".badge", { hasText: "WiFi vlm-nx.local" }).waitFor({ timeout: 20000 });
  await card.locator(".card-main").click();
  await page.locator(".ctl-live-text", { hasText: /^Panel connected · / }).waitFor({ timeout: 20000 });
}

/** Sets one mockup switch through the page's Simulator panel with real clicks, and closes the panel again. */
export async function setSimSwitch(page, label, on) {
  const panel = page.getByRole("region", { name: "Simulator" });
  if (!(await panel.isVisible())) await page.getByRole("button", { name: "Simulator", exact: true }).click();
  const sw = panel.getByRole("switch", { name: label });
  if ((await sw.getAttribute("aria-checked")) !== String(on)) await sw.click();
  await panel.getByRole("switch", { name: label, checked: on }).waitFor();
  await panel.getByRole("button", { name: "Close the simulator" }).click();
  await panel.waitFor({ state: "hidden" });
}

export async function call(server, method, args = [], headers = {}) {
  const res = await fetch(server.origin + "/api/call", {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json", ...headers },
    body: JSON.stringify({ method, args }),
  });
  const text = await res.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    // keep the text
  }
  return { status: res.status, body };
}

/**
 * Reads GET /api/events with the bearer token. Returns {frames, waitFor(pred, ms), close()};
 * frames are {event, data} in arrival order.
 */
export async function openEvents(server) {
  const ctrl = new AbortController();
  const res = await fetch(server.origin + "/api/events", {
    headers: { Authorization: `Bearer ${server.token}` },
    signal: ctrl.signal,
  });
  if (res.status !== 200) throw new Error(`event stream answered HTTP ${res.status}`);
  const frames = [];
  const waiters = new Set();
  const wake = () => {
    for (const w of waiters) w();
  };
  (async () => {
    const decoder = new TextDecoder();
    let buf = "";
    try {
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buf.indexOf("\n\n")) >= 0) {
          const raw = buf.slice(0, end);
          buf = buf.slice(end + 2);
          let event = "message";
          let data = null;
          for (const line of raw.split("\n")) {
            if (line.startsWith("event: ")) event = line.slice(7);
            if (line.startsWith("data: ")) data = JSON.parse(line.slice(6));
          }
          if (data !== null) frames.push({ event, data });
        }
        wake();
      }
    } catch {
      // aborted or the program ended
    }
    wake();
  })();
  return {
    frames,
    waitFor(pred, ms = 20000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = frames.find(pred);
          if (hit) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve(hit);
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no matching event within ${ms} ms; got ${JSON.stringify(frames.map((f) => f.event))}`));
        }, ms);
        waiters.add(check);
        check();
      });
    },
    close() {
      ctrl.abort();
    },
  };
}
