// What browser mode costs a headless machine: resident memory and threads of
// `--serve --sim` (the mockup, its simulated peers in the same process) and of the
// real backend with a simulated panel on a pseudo-terminal, idle and with the panel
// open. Read from /proc; the real backend searches the network when it starts, so the
// whole run happens inside a network namespace of its own (`unshare --net`, as root or
// with user namespaces), where only loopback exists.
//
//   NX7_BIN=build/release/src/shell/nx7-control-panel NX7_SIM_PANEL=build/release/sim/programs/nx7-sim-panel \
//     node bench/resources_bench.mjs
import { spawn, spawnSync } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { call, DUAL_CARD, programPath, startServe, until } from "../e2e/harness.mjs";

if (!process.env.NX7_BENCH_NETNS) {
  const self = fileURLToPath(import.meta.url);
  const r = spawnSync("unshare", ["--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, self], {
    stdio: "inherit",
    env: { ...process.env, NX7_BENCH_NETNS: "1" },
  });
  process.exit(r.status ?? 1);
}

const SETTLE_MS = 3000;
const settle = () => new Promise((r) => setTimeout(r, SETTLE_MS));

async function sample(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const rssKiB = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const names = [];
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    names.push(await readFile(`/proc/${pid}/task/${tid}/comm`, "utf8").then((s) => s.trim(), () => null));
  }
  const live = names.filter((n) => n !== null);
  const peers = live.filter((n) => n.startsWith("sim-")).length;
  return { rssMiB: (rssKiB / 1024).toFixed(1), threads: live.length, own: live.length - peers, peers };
}

async function openCard(server, match) {
  const card = await until(async () => {
    const r = await call(server, "Devices");
    return r.body?.ok ? (r.body.result ?? []).find((c) => match(c)) : null;
  }, "the panel's card", 30000);
  const r = await call(server, "ConnectDevice", [card.id]);
  if (!r.body?.ok) throw new Error(`ConnectDevice ${card.id}: ${JSON.stringify(r.body)}`);
}

// The real backend, with one simulated panel on a pseudo-terminal named by --serial.
async function startReal() {
  const simPath = process.env.NX7_SIM_PANEL;
  if (!simPath) throw new Error("set NX7_SIM_PANEL to the nx7-sim-panel program");
  const panel = spawn(simPath, ["--pty"], { stdio: ["pipe", "pipe", "inherit"] });
  const pty = await new Promise((resolve, reject) => {
    createInterface({ input: panel.stdout }).once("line", (l) => resolve(l.trim()));
    panel.once("exit", (c) => reject(new Error(`nx7-sim-panel ended (${c})`)));
  });
  const configDir = await mkdtemp(join(tmpdir(), "nx7-bench-config-"));
  const proc = spawn(programPath(), ["--serve", "--listen", "127.0.0.1:0", "--serial", pty], {
    env: { ...process.env, XDG_CONFIG_HOME: configDir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const found = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).on("line", (line) => {
      const m = /(http:\/\/\S+?)\/#token=([0-9a-f]{64})\b/.exec(line);
      if (m) resolve({ origin: m[1], token: m[2] });
    });
    proc.once("exit", (c) => reject(new Error(`the program ended (${c})`)));
  });
  return {
    ...found,
    proc,
    pty,
    async stop() {
      proc.kill("SIGTERM");
      await new Promise((r) => proc.once("exit", r));
      panel.stdin.end();
      await new Promise((r) => panel.once("exit", r));
      await rm(configDir, { recursive: true, force: true });
    },
  };
}

const rows = [];
async function measure(label, server, match) {
  await settle();
  rows.push([label, "idle", await sample(server.proc.pid)]);
  await openCard(server, match);
  await settle();
  rows.push([label, "panel open", await sample(server.proc.pid)]);
  await server.stop();
}

await measure("`--serve --sim`", await startServe(), (c) => c.id === DUAL_CARD);
const real = await startReal();
await measure("`--serve` (real backend)", real, (c) => JSON.stringify(c).includes(real.pty));

console.log(`${availableParallelism()} processors\n`);
console.log("| Program | State | Resident | Threads (the program's own + simulated peers) |");
console.log("|---|---|---|---|");
for (const [label, state, s] of rows) {
  console.log(`| ${label} | ${state} | ${s.rssMiB} MiB | ${s.threads} (${s.own} + ${s.peers}) |`);
}
