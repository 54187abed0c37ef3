// The real desktop window under a private Xvfb: the page loads from the app://
// scheme, calls Info through the script message handler and takes the answer
// (NX7_SMOKE=1 makes the window print "SMOKE OK <info>" once that round trip
// completed, then close); a second start hands its package to the first.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { exited, programPath } from "./harness.mjs";

const hasWindow = !/no desktop window/.test(spawnSync(programPath(), ["--help"], { encoding: "utf8" }).stdout);
const hasDbus = existsSync("/usr/bin/dbus-daemon");

const desktopEntry = join(dirname(fileURLToPath(import.meta.url)), "..", "packaging", "linux", "com.velmora.NX7ControlPanel.desktop");

// The X11 windows whose WM_CLASS names this program: [{ id, instance, cls }].
function programWindows(env) {
  const tree = spawnSync("xwininfo", ["-root", "-tree"], { env, encoding: "utf8" });
  assert.equal(tree.status, 0, tree.stderr);
  const found = [];
  for (const m of tree.stdout.matchAll(/^\s*(0x[0-9a-f]+) .*\("([^"]*)" "([^"]*)"\)/gm)) {
    if (m[2].toLowerCase().startsWith("nx7")) found.push({ id: m[1], instance: m[2], cls: m[3] });
  }
  return found;
}

function startupIds(env) {
  return programWindows(env).map((w) => {
    const r = spawnSync("xprop", ["-id", w.id, "_NET_STARTUP_ID"], { env, encoding: "utf8" });
    return /= "(.*)"/.exec(r.stdout)?.[1];
  });
}

// Starts cmd and resolves with its first stdout line.
function firstLine(cmd, args) {
  const proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start`)), 20000);
    rl.once("line", (line) => {
      clearTimeout(timer);
      resolve({ proc, line: line.trim() });
    });
    proc.once("exit", (code) => reject(new Error(`${cmd} ended (${code})`)));
  });
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("desktop window", { skip: hasWindow ? false : "this build has no desktop window" }, () => {
  let xvfb;
  let dbus;
  let home;
  let env;

  before(async () => {
    const x = await firstLine("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"]);
    xvfb = x.proc;
    home = await mkdtemp(join(tmpdir(), "nx7-e2e-window-"));
    env = { ...process.env, DISPLAY: `:${x.line}`, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" };
    delete env.WAYLAND_DISPLAY;
    delete env.XDG_ACTIVATION_TOKEN;
    delete env.DESKTOP_STARTUP_ID;
    for (const [k, dir] of [["XDG_CONFIG_HOME", "config"], ["XDG_DATA_HOME", "data"], ["XDG_CACHE_HOME", "cache"]]) {
      env[k] = join(home, dir);
      await mkdir(env[k]);
    }
    if (hasDbus) {
      const d = await firstLine("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
      dbus = d.proc;
      env.DBUS_SESSION_BUS_ADDRESS = d.line;
    } else {
      // No session bus: the window runs without the single-instance lock.
      env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(home, "no-bus")}`;
    }
  });

  after(async () => {
    for (const p of [dbus, xvfb]) {
      if (!p) continue;
      const done = exited(p);
      p.kill("SIGTERM");
      await done;
    }
    // The web engine's helper processes may still be finishing writes to the cache.
    if (home) await rm(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });

  // The mockup's window with a data folder of its own; `err` gathers what it writes to stderr.
  async function startWindow(name) {
    const config = join(home, name);
    await mkdir(config);
    const w = { config, env: { ...env, XDG_CONFIG_HOME: config }, err: "" };
    w.proc = spawn(programPath(), ["--sim"], { env: w.env, stdio: ["ignore", "ignore", "pipe"] });
    w.proc.stderr.on("data", (d) => (w.err += d));
    return w;
  }

  test("the page answers through the bridge", async () => {
    const proc = spawn(programPath(), ["--sim"], { env: { ...env, NX7_SMOKE: "1" }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    proc.stdout.on("data", (d) => (out += d));
    proc.stderr.on("data", (d) => (err += d));
    const killer = setTimeout(() => proc.kill("SIGKILL"), 90000);
    const code = await exited(proc);
    clearTimeout(killer);
    const line = out.split("\n").find((l) => l.startsWith("SMOKE "));
    assert.ok(line, `no smoke marker\nstdout:\n${out}\nstderr:\n${err}`);
    assert.match(line, /^SMOKE OK \{/, err);
    const info = JSON.parse(line.slice("SMOKE OK ".length));
    assert.equal(info.version, "2.0.0");
    assert.equal(info.backend, "sim");
    assert.equal(info.sim, true);
    assert.equal(code, 0, err);
  });

  test("a second start hands its package to the first", { skip: hasDbus ? false : "no dbus-daemon" }, async () => {
    // Its own data folder, so the log read below is this first start's alone.
    const w = await startWindow("config-second-start");
    const { config, env: env2, proc: first } = w;
    try {
      const logs = join(config, "Velmora", "NX7-ControlPanel-mockup", "logs");
      const logText = async () => {
        const names = existsSync(logs) ? await readdir(logs) : [];
        const texts = await Promise.all(names.map((n) => readFile(join(logs, n), "utf8")));
        return texts.join("");
      };
      await waitFor(async () => (await logText()).includes("started (sim backend)"), 60000, "the first start");

      const work = join(home, "second start");
      await mkdir(work);
      await writeFile(join(work, "Not A Package.VLM"), "not a package");
      const second = spawnSync(programPath(), ["--sim", "Not A Package.VLM"], { env: env2, cwd: work, timeout: 30000 });
      assert.equal(second.error, undefined, "the second start must hand over and end");
      assert.equal(second.status, 0, String(second.stderr));

      // The first instance opened it relative to the second start's folder (and
      // refused it: it is not a package).
      const line = await waitFor(
        async () => (await logText()).split("\n").find((l) => l.includes(" ERROR opening ")),
        30000,
        "the handed-over package",
      );
      assert.ok(line.includes(`ERROR opening ${join(work, "Not A Package.VLM")}: `), line);
      assert.equal(first.exitCode, null, "the first instance must keep running");
    } finally {
      const done = exited(first);
      first.kill("SIGTERM");
      assert.equal(await done, 0, w.err);
    }
  });

  test("--call reaches the window; a --serve start beside it keeps serving", async () => {
    const w = await startWindow("config-call");
    const { config, env: env2, proc: first } = w;
    const socket = join(config, "Velmora", "NX7-ControlPanel-mockup", "control.sock");
    let serve;
    try {
      await waitFor(async () => existsSync(socket), 60000, "the window's channel");
      const info = spawnSync(programPath(), ["--sim", "--call", "Info"], { env: env2, encoding: "utf8", timeout: 30000 });
      assert.equal(info.status, 0, info.stderr);
      assert.equal(JSON.parse(info.stdout).backend, "sim");

      // Browser mode beside the window: not handed over, it serves (without the channel).
      serve = spawn(programPath(), ["--serve", "--sim", "--listen", "127.0.0.1:0"], {
        env: env2,
        stdio: ["ignore", "pipe", "pipe"],
      });
      let serveErr = "";
      serve.stderr.on("data", (d) => (serveErr += d));
      const address = await new Promise((resolve, reject) => {
        const rl = createInterface({ input: serve.stdout });
        rl.on("line", (l) => /#token=/.test(l) && resolve(l));
        serve.once("exit", (code) => reject(new Error(`--serve ended (${code}): ${serveErr}`)));
      });
      assert.match(address, /^NX7 Control Panel: http:\/\/127\.0\.0\.1:\d+\/#token=/);
      await waitFor(async () => serveErr.includes("cannot reach this run"), 30000, "the warning");
      // The window still answers.
      const again = spawnSync(programPath(), ["--sim", "--call", "GetStatus"], { env: env2, encoding: "utf8", timeout: 30000 });
      assert.equal(again.status, 0, again.stderr);
    } finally {
      if (serve) {
        const done = exited(serve);
        serve.kill("SIGTERM");
        await done;
      }
      const done = exited(first);
      first.kill("SIGTERM");
      assert.equal(await done, 0, w.err);
    }
    assert.equal(existsSync(socket), false, "the window removes its channel when it ends");
  });

  test("the window's class is the desktop entry's StartupWMClass", async () => {
    const wmClass = /^StartupWMClass=(.*)$/m.exec(await readFile(desktopEntry, "utf8"))?.[1];
    assert.ok(wmClass, "the desktop entry names no StartupWMClass");
    const config = join(home, "config-class");
    await mkdir(config);
    const proc = spawn(programPath(), ["--sim"], { env: { ...env, XDG_CONFIG_HOME: config }, stdio: "ignore" });
    try {
      const windows = await waitFor(async () => {
        const w = programWindows(env);
        return w.length ? w : null;
      }, 60000, "the window");
      // Desktops match either half of WM_CLASS against the entry, so both must be the same name.
      for (const w of windows) assert.deepEqual([w.instance, w.cls], [wmClass, wmClass], w.id);
    } finally {
      const done = exited(proc);
      proc.kill("SIGTERM");
      await done;
    }
  });

  test("a second start passes its activation token to the first window", { skip: hasDbus ? false : "no dbus-daemon" }, async () => {
    const w = await startWindow("config-activation");
    const { config, env: env2, proc: first } = w;
    try {
      await waitFor(async () => programWindows(env).length > 1, 60000, "the first window");
      // Wayland launchers pass XDG_ACTIVATION_TOKEN, X11 launchers DESKTOP_STARTUP_ID; on X11
      // the startup id wins when both are there.
      const cases = [
        [{ DESKTOP_STARTUP_ID: "nx7-launch-x11_TIME1234" }, "nx7-launch-x11_TIME1234"],
        [{ XDG_ACTIVATION_TOKEN: "nx7-token-wayland" }, "nx7-token-wayland"],
        [{ XDG_ACTIVATION_TOKEN: "nx7-token-both", DESKTOP_STARTUP_ID: "nx7-id-both_TIME99" }, "nx7-id-both_TIME99"],
      ];
      for (const [vars, want] of cases) {
        const second = spawnSync(programPath(), ["--sim"], { env: { ...env2, ...vars }, timeout: 30000 });
        assert.equal(second.error, undefined, "the second start must hand over and end");
        assert.equal(second.status, 0, String(second.stderr));
        await waitFor(async () => startupIds(env).includes(want), 30000, `startup id ${want}`);
      }
      assert.equal(first.exitCode, null, "the first instance must keep running");
    } finally {
      const done = exited(first);
      first.kill("SIGTERM");
      assert.equal(await done, 0, w.err);
    }
  });

  // The program's top-level window as xwininfo lists it: title, class and geometry. The window
  // is mapped before it takes its size and place, so this waits (a while) for the members of
  // `want` and then gives what it last saw, for the test to compare.
  async function windowOnScreen(display, want) {
    let last = null;
    await waitFor(
      () => {
        const tree = spawnSync("xwininfo", ["-display", display, "-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
        const line = tree.split("\n").find((l) => l.includes('("nx7-control-panel" ') && l.includes("NX7 Control Panel") && / \d+x\d+\+-?\d+\+-?\d+/.test(l));
        if (!line) return null;
        const [, w, h, x, y] = / (\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
        last = { id: line.trim().split(" ")[0], width: +w, height: +h, x: +x, y: +y };
        return Object.entries(want).every(([k, v]) => last[k] === v);
      },
      60000,
      "the window",
    ).catch((e) => {
      if (!last) throw e;
    });
    return last;
  }

  test("the window keeps its size and place between runs, with its icon and title", { skip: existsSync("/usr/bin/xwininfo") ? false : "no xwininfo" }, async () => {
    const config = join(home, "config-placement");
    const data = join(config, "Velmora", "NX7-ControlPanel-mockup");
    await mkdir(data, { recursive: true, mode: 0o700 });
    const kept = join(data, "window.json");
    const run = async (placement, want) => {
      await writeFile(kept, JSON.stringify(placement), { mode: 0o600 });
      const proc = spawn(programPath(), ["--sim"], { env: { ...env, XDG_CONFIG_HOME: config }, stdio: ["ignore", "ignore", "pipe"] });
      let err = "";
      proc.stderr.on("data", (d) => (err += d));
      try {
        const win = await windowOnScreen(env.DISPLAY, want);
        const props = spawnSync("xprop", ["-display", env.DISPLAY, "-id", win.id, "_NET_WM_ICON", "_NET_WM_NAME"], { encoding: "utf8" }).stdout;
        return { win, props };
      } finally {
        const done = exited(proc);
        proc.kill("SIGTERM");
        assert.equal(await done, 0, err);
      }
    };

    // Xvfb's screen is 1280x1024 and there is no window manager to move anything.
    const first = await run({ width: 1000, height: 700, x: 40, y: 30 }, { width: 1000, height: 700, x: 40, y: 30 });
    assert.deepEqual([first.win.width, first.win.height, first.win.x, first.win.y], [1000, 700, 40, 30]);
    assert.match(first.props, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(\d+ x \d+\)/);
    assert.match(first.props, /_NET_WM_NAME\(UTF8_STRING\) = "Velmora · NX7 Control Panel v2\.0\.0 \(mockup\)"/);
    const saved = JSON.parse(await readFile(kept, "utf8"));
    assert.deepEqual([saved.width, saved.height, saved.x, saved.y], [1000, 700, 40, 30]);

    // A place off every monitor (one unplugged since) is not restored; the size is.
    const second = await run({ width: 1010, height: 710, x: 3000, y: 40 }, { width: 1010, height: 710 });
    assert.deepEqual([second.win.width, second.win.height], [1010, 710]);
    assert.ok(second.win.x + 96 <= 1280, `placed at ${second.win.x},${second.win.y}`);
  });

  test("the window module is found in the installed layout, and its absence is explained", async () => {
    const root = await mkdtemp(join(tmpdir(), "nx7-e2e-layout-"));
    try {
      await mkdir(join(root, "bin"));
      await mkdir(join(root, "lib", "nx7-control-panel"), { recursive: true });
      const bin = join(root, "bin", "nx7-control-panel");
      await copyFile(programPath(), bin);
      await chmod(bin, 0o755);
      const run = () => spawnSync(bin, ["--sim"], { env: { ...env, NX7_SMOKE: "1" }, encoding: "utf8", timeout: 90000 });

      const alone = run();
      assert.equal(alone.status, 1);
      assert.match(alone.stderr, /the desktop window cannot be loaded \(not found\); start with --serve/);

      await copyFile(join(dirname(programPath()), "nx7-window.so"), join(root, "lib", "nx7-control-panel", "nx7-window.so"));
      const installed = run();
      assert.match(installed.stdout, /^SMOKE OK \{/m, installed.stderr);
      assert.equal(installed.status, 0, installed.stderr);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });
});
