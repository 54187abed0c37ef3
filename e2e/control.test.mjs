// The Control tab in chromium against the real back end and the mockup's panel
// (browser mode): the brightness editor's pending mark, typing and slider drags
// with the mouse, the light-on question with the cover open, Stop during the
// close-first phase, Escape with and without a dialog or the Simulator panel, and the
// heater button keeping the keyboard focus.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { call, launchBrowser, openEvents, startServe, watchedPage, until } from "./harness.mjs";

const MAIN = "panel:E6614C311B7A8F2D";

describe("control tab", () => {
  let server;
  let browser;
  let page;
  let events;
  let pageErrors;
  let cspViolations;

  const field = () => page.locator(".ctl-bright-field");
  const coverState = (text) => page.locator(".ctl-cover-state", { hasText: new RegExp(`^${text}$`) });
  const lightLine = () => page.locator(".ctl-light-line");
  const state = () => page.evaluate(() => window.__nx7test.state());
  const stopsSent = () => events.frames.filter((f) => f.event === "log" && f.data.kind === "tx" && f.data.text === "[STOP]").length;

  async function coverAt(text) {
    await coverState(text).waitFor({ timeout: 20000 });
  }

  /** Waits until the page has taken n more status events. */
  async function statusEvents(n) {
    const first = (await state()).status.sampleMs;
    let seen = 0;
    let last = first;
    await until(async () => {
      const now = (await state()).status.sampleMs;
      if (now !== last) {
        seen++;
        last = now;
      }
      return seen >= n;
    }, `${n} status events`);
  }

  async function openCover() {
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await coverAt("Open");
  }

  before(async () => {
    server = await startServe();
    events = await openEvents(server);
    browser = await launchBrowser();
    ({ page, pageErrors, cspViolations } = await watchedPage(browser));
    // Answer times of SetBrightness, and how often a confirmation opens.
    await page.addInitScript(() => {
      window.__answers = [];
      const fetch0 = window.fetch.bind(window);
      window.fetch = async (url, init) => {
        const res = await fetch0(url, init);
        try {
          const body = JSON.parse(init?.body ?? "null");
          if (body?.method === "SetBrightness") window.__answers.push({ v: body.args[0], t: performance.now() });
        } catch {
          // not a call
        }
        return res;
      };
      window.__confirms = 0;
      new MutationObserver((list) => {
        for (const m of list) if (m.target.matches?.('dialog[aria-label="Confirm"]') && m.target.hasAttribute("open")) window.__confirms++;
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["open"] });
    });
    await page.goto(server.url);
    await page.locator(`[data-card-id="${MAIN}"] .card-main`).click();
    await page.locator(".ctl-live-text", { hasText: /^Panel connected · NX7, v/ }).waitFor();
    await coverAt("Closed");
  });

  after(async () => {
    events?.close();
    await browser?.close();
    await server?.stop();
  });

  test("commits of 500 then 600: the answer for 500 leaves 600 pending", async () => {
    // Slow answers give the first write time to come back while the second is out.
    await call(server, "SetSim", ["slow", true]);
    try {
      await page.evaluate(() => {
        window.__samples = [];
        window.__sampler = setInterval(() => {
          const s = window.__nx7test.state();
          window.__samples.push({ t: performance.now(), pending: s.bright?.pending ?? null, field: document.querySelector(".ctl-bright-field").value });
        }, 20);
      });
      await field().fill("500");
      await field().press("Enter");
      await field().fill("600");
      await field().press("Enter");
      await until(async () => (await page.evaluate(() => window.__answers.length)) >= 2, "both answers");
      await until(async () => (await state()).status.selected === 600, "the panel to report 600");
      const { answers, samples } = await page.evaluate(() => {
        clearInterval(window.__sampler);
        return { answers: window.__answers, samples: window.__samples };
      });
      assert.deepEqual(answers.map((a) => a.v), [500, 600]);
      const between = samples.filter((x) => x.t > answers[0].t && x.t < answers[1].t);
      assert.ok(between.length >= 3, `samples between the answers: ${between.length}`);
      for (const x of between) assert.deepEqual([x.pending, x.field], [600, "600"]);
      assert.equal(await field().inputValue(), "600");
    } finally {
      await call(server, "SetSim", ["slow", false]);
    }
  });

  test("typing 12 while status arrives keeps 12", async () => {
    await field().fill("12");
    await statusEvents(2);
    assert.equal(await field().inputValue(), "12");
    assert.equal(await page.locator(".ctl-bright-slider").inputValue(), "12");
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("ctl-bright-field")), true);
    // Escape gives the confirmed value back and sends nothing.
    await field().press("Escape");
    assert.equal(await field().inputValue(), "600");
    await coverAt("Closed");
  });

  test("light on with the cover open asks once, then closes the cover and lights the panel", async () => {
    await openCover();
    await page.getByRole("button", { name: "On", exact: true }).click();
    const dialog = page.locator('dialog[aria-label="Confirm"]');
    await dialog.getByRole("heading", { name: "Close the cover first?" }).waitFor();
    await dialog.getByRole("button", { name: "Close & turn on" }).click();
    await coverAt("Closed");
    await lightLine().filter({ hasText: /^Light on · 15% \(600\)$/ }).waitFor();
    assert.equal(await page.evaluate(() => window.__confirms), 1);
    assert.equal(await page.locator(".banner").isVisible(), false);
    const st = await call(server, "GetStatus");
    assert.equal(st.body.result.light, true);

    await page.getByRole("button", { name: "Off", exact: true }).click();
    await lightLine().filter({ hasText: /^Light off$/ }).waitFor();
  });

  test("Stop during the close-first phase stops the cover and leaves the light off, without a banner", async () => {
    await openCover();
    await page.getByRole("button", { name: "On", exact: true }).click();
    await page.locator('dialog[aria-label="Confirm"]').getByRole("button", { name: "Close & turn on" }).click();
    await coverAt("Closing");
    await page.locator(".ctl-cover-btns").getByRole("button", { name: "Stop" }).click();
    await coverAt("Stopped");
    // The light-on has answered once its button is usable again.
    await until(() => page.getByRole("button", { name: "On", exact: true }).isEnabled(), "the light-on to end");
    const st = (await call(server, "GetStatus")).body.result;
    assert.equal(st.light, false);
    assert.equal(st.moving, false);
    assert.ok(st.position > 0 && st.position < 270, `position ${st.position}`);
    assert.equal(await lightLine().textContent(), "Light off");
    assert.equal(await page.locator(".banner").isVisible(), false);
  });

  test("Escape with a dialog open only closes the dialog; without one it stops the cover", async () => {
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await coverAt("Closed");
    await openCover();

    // Closing, and the light asked for meanwhile: the question opens over a moving cover.
    const stops = stopsSent();
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await coverAt("Closing");
    await page.getByRole("button", { name: "On", exact: true }).click();
    const dialog = page.locator('dialog[aria-label="Confirm"]');
    await dialog.getByRole("heading", { name: "Close the cover first?" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await coverAt("Closed");
    assert.equal(stopsSent(), stops);
    assert.equal((await call(server, "GetStatus")).body.result.light, false);

    await page.getByRole("button", { name: "Open", exact: true }).click();
    await coverAt("Opening");
    await page.keyboard.press("Escape");
    await coverAt("Stopped");
    await until(() => stopsSent() === stops + 1, "one STOP sent");
    const st = (await call(server, "GetStatus")).body.result;
    assert.ok(st.position > 0 && st.position < 270, `position ${st.position}`);
  });

  test("Escape that closes the Simulator panel leaves the moving cover alone", async () => {
    const stops = stopsSent();
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await coverAt("Closing");
    await page.getByRole("button", { name: "Simulator", exact: true }).click();
    const sim = page.getByRole("region", { name: "Simulator" });
    await sim.waitFor();
    await page.keyboard.press("Escape");
    await sim.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Simulator");
    await coverAt("Closed");
    assert.equal(stopsSent(), stops);
  });

  test("an uncalibrated cover blocks Open and Close and says why; an obstacle stops it", async () => {
    const open = page.getByRole("button", { name: "Open", exact: true });
    const close = page.getByRole("button", { name: "Close", exact: true });
    const note = page.locator(".ctl-cover .ctl-note.warn");
    await call(server, "SetSim", ["uncalibrated", true]);
    try {
      await note.filter({ hasText: "Open and Close need a calibrated cover" }).waitFor();
      assert.equal(await open.isDisabled(), true);
      assert.equal(await close.isDisabled(), true);
      assert.equal(await page.locator(".ctl-cover-btns").getByRole("button", { name: "Stop" }).isEnabled(), true);
    } finally {
      await call(server, "SetSim", ["uncalibrated", false]);
    }
    await note.waitFor({ state: "hidden" });

    await openCover();
    await call(server, "SetSim", ["obstacle", true]);
    try {
      await close.click();
      await coverAt("Stopped");
      await page.locator(".general-text", { hasText: /^Obstacle detected/ }).waitFor();
      assert.equal(await open.isEnabled(), true);
      assert.equal(await close.isEnabled(), true);
      assert.match(await page.locator(".ctl-disc-pct").textContent(), /^\d+% closed$/);
    } finally {
      await call(server, "SetSim", ["obstacle", false]);
    }
    await close.click();
    await coverAt("Closed");
  });

  for (const [how, releaseBelow] of [
    ["released on the slider", 0],
    ["released below the slider", 120],
  ]) {
    test(`dragging the brightness slider with the mouse sends the value it was ${how} at`, async () => {
      const slider = page.locator(".ctl-bright-slider");
      const before = (await state()).status.selected;
      const box = await slider.boundingBox();
      const y = box.y + box.height / 2;
      // The thumb (18 px) travels between the ends of the track.
      const xOf = (v) => box.x + 9 + ((v - 1) / 4095) * (box.width - 18);
      const target = before > 2048 ? 1000 : 3000;
      await page.mouse.move(xOf(before), y);
      await page.mouse.down();
      for (let i = 1; i <= 10; i++) await page.mouse.move(xOf(before + ((target - before) * i) / 10), y);
      await page.mouse.move(xOf(target), y + releaseBelow);
      const dragged = Number(await slider.inputValue());
      assert.ok(Math.abs(dragged - target) < 100, `the slider follows the mouse: ${dragged}`);
      assert.equal(await field().inputValue(), String(dragged));
      await page.mouse.up();

      // The value stays where it was let go, and the panel is told once.
      assert.equal(await slider.inputValue(), String(dragged));
      assert.equal(await field().inputValue(), String(dragged));
      await until(async () => (await state()).status.selected === dragged, `the panel to report ${dragged}`);
      const sent = await page.evaluate(() => window.__answers.map((a) => a.v));
      assert.equal(sent.filter((v) => v === dragged).length, 1, `writes: ${sent}`);
      assert.equal(await field().inputValue(), String(dragged));
      assert.equal(await page.locator(".banner").isVisible(), false);
    });
  }

  test("the heater button keeps the keyboard focus while it works and after its question", async () => {
    const button = page.locator(".ctl-heater-actions button");
    const focused = () => page.evaluate(() => !!document.activeElement?.parentElement?.classList.contains("ctl-heater-actions"));
    await button.filter({ hasText: /^(Enable|Disable) heater$/ }).waitFor();
    await button.focus();
    if ((await button.textContent()) === "Enable heater") {
      await page.keyboard.press("Enter");
      assert.equal(await focused(), true, "focus while enabling");
      await button.filter({ hasText: /^Disable heater$/ }).waitFor();
      assert.equal(await focused(), true, "focus after enabling");
      await until(() => button.isEnabled(), "the heater button to be usable");
    }
    await page.keyboard.press("Enter");
    const dialog = page.locator('dialog[aria-label="Confirm"]');
    await dialog.getByRole("heading", { name: "Disable cover heater?" }).waitFor();
    await dialog.getByRole("button", { name: "Disable heater" }).focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await focused(), true, "focus when the question closed");
    await button.filter({ hasText: /^Enable heater$/ }).waitFor();
    assert.equal(await focused(), true, "focus after disabling");
    // Once the panel reports the mode again it works from the keyboard, the focus still there.
    await until(() => button.isEnabled(), "the heater button to be usable");
    await page.keyboard.press("Enter");
    await button.filter({ hasText: /^Disable heater$/ }).waitFor();
    assert.equal(await focused(), true);
  });

  test("no script errors and no security-policy violations", async () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(cspViolations, []);
  });
});
