// What one "status" event costs the page on the Control tab while the cover moves.
// Runs the program in browser mode with the mockup (`$NX7_BIN --serve --sim`) and
// drives chromium: synthetic status events go through the page's own event path
// (the EventSource the bridge listens on), one per task (and ten per task for a
// finer clock), and are timed in the page
// against a handler that only parses the same payload. Mutation observers count
// what a status rebuilt in lists whose data did not change.
//
//   NX7_BIN=build/release/src/shell/nx7-control-panel node bench/page_status_bench.mjs [events]
import { call, launchBrowser, startServe } from "../e2e/harness.mjs";

const N = Number(process.argv[2] ?? 2000);
const MAIN = "panel:E6614C311B7A8F2D";

const server = await startServe();
const browser = await launchBrowser({ downloads: false });
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 900 });
  await page.addInitScript(() => {
    // Keep hold of the bridge's event source, and give it a listener that only
    // parses, as the baseline.
    const ES = window.EventSource;
    window.EventSource = class extends ES {
      constructor(...args) {
        super(...args);
        window.__es = this;
        this.addEventListener("nx7-bench-empty", (e) => {
          window.__sink = JSON.parse(e.data);
        });
      }
    };
  });
  await page.goto(server.url);
  await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
  await page.locator(".ctl-live-text", { hasText: /^Panel connected/ }).waitFor();
  await page.locator(".ctl-chips .ctl-chip").first().waitFor({ timeout: 10000 }).catch(() => {});
  // The cover moves for real while the synthetic samples run.
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await page.locator(".ctl-cover-state", { hasText: /^Opening$/ }).waitFor();

  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  /** Dispatches n events of one name, `batch` per task; returns the per-event times and what mutated. */
  const run = (name, n, withLayout, batch = 1) =>
    page.evaluate(
      async ({ name, n, withLayout, batch }) => {
        const base = window.__nx7test.state().status;
        const counts = { chips: 0, structure: 0, tabbar: 0 };
        const watch = (sel, key, opts, filter = () => true) => {
          const el = document.querySelector(sel);
          if (!el) return null;
          const mo = new MutationObserver((list) => (counts[key] += list.filter(filter).length));
          mo.observe(el, opts);
          return mo;
        };
        const all = { childList: true, subtree: true, attributes: true, characterData: true };
        const observers = [
          watch(".ctl-chips", "chips", all),
          watch(".tabbar", "tabbar", all),
          watch(".ctl", "structure", { childList: true, subtree: true }, (r) =>
            [...r.addedNodes, ...r.removedNodes].some((x) => x.nodeType === 1)),
        ];
        // The page's clock is coarse (0.1 ms); a batch of events per task times finer.
        const B = batch;
        const times = [];
        for (let i = 0; i < n; i += B) {
          const evs = [];
          for (let j = i; j < i + B; j++) {
            const st = { ...base, moving: true, direction: 1, cover: "Closing", position: 10 + ((j * 3) % 250), sampleMs: base.sampleMs + 1 + j * 250 };
            evs.push(new MessageEvent(name, { data: JSON.stringify(st) }));
          }
          const t0 = performance.now();
          for (const ev of evs) {
            window.__es.dispatchEvent(ev);
            if (withLayout) void document.body.offsetHeight;
          }
          times.push((performance.now() - t0) / B);
          await new Promise((r) => setTimeout(r, 0));
        }
        for (const o of observers) o?.disconnect();
        times.sort((a, b) => a - b);
        const mean = times.reduce((a, b) => a + b, 0) / times.length;
        return { mean, median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)], counts };
      },
      { name, n, withLayout, batch },
    );

  const warm = await run("status", 200, false);
  void warm;
  const m0 = await metrics();
  const status = await run("status", N, false);
  const m1 = await metrics();
  const empty = await run("nx7-bench-empty", N, false);
  const m2 = await metrics();
  const statusLayout = await run("status", N, true);
  const status10 = await run("status", N, false, 10);
  const empty10 = await run("nx7-bench-empty", N, false, 10);

  const sum = (k) => status.counts[k] + statusLayout.counts[k] + status10.counts[k];
  const per = (a, b, key) => ((b[key] - a[key]) / N) * 1000;
  const chips = await page.locator(".ctl-chips .ctl-chip").count();
  const fmt = (v) => v.toFixed(4);
  console.log(`page status bench: ${N} events per run, Control tab, cover moving, ${chips} preset chips`);
  console.log("");
  const row = (label, r) => console.log(`${label.padEnd(38)} ${fmt(r.mean)}    ${fmt(r.median)}    ${fmt(r.p95)}`);
  console.log(`${"".padEnd(38)} mean ms   median ms  p95 ms`);
  row("status, one per task", status);
  row("status, one per task, + forced layout", statusLayout);
  row("empty handler, one per task", empty);
  row("status, ten per task", status10);
  row("empty handler, ten per task", empty10);
  console.log("");
  console.log(`ratio status / empty handler, one per task (mean): ${(status.mean / empty.mean).toFixed(1)}`);
  console.log(`ratio status / empty handler, ten per task (mean): ${(status10.mean / empty10.mean).toFixed(1)}`);
  console.log("");
  console.log("CDP Performance, per event (ms), status run vs empty run (both include the page's own frames):");
  for (const key of ["ScriptDuration", "TaskDuration", "RecalcStyleDuration", "LayoutDuration"]) {
    console.log(`  ${key.padEnd(20)} ${fmt(per(m0, m1, key))}   ${fmt(per(m1, m2, key))}`);
  }
  for (const key of ["RecalcStyleCount", "LayoutCount"]) {
    console.log(`  ${key.padEnd(20)} ${((m1[key] - m0[key]) / N).toFixed(3)}   ${((m2[key] - m1[key]) / N).toFixed(3)}   (per event)`);
  }
  console.log("");
  console.log(
    `mutations during the status runs: preset chips ${sum("chips")}, tab bar ${sum("tabbar")}, ` +
      `elements added or removed in the Control tab ${sum("structure")}`,
  );
  const ok = sum("chips") + sum("tabbar") + sum("structure") === 0 && status.mean < 1 && statusLayout.mean < 1;
  console.log(ok ? "goal met: under 1 ms per event, unchanged lists untouched" : "goal NOT met");
  await call(server, "Stop");
} finally {
  await browser.close();
  await server.stop();
}
