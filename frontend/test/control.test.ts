// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from "vitest";
import { registerControl, type ControlTab } from "../src/control";
import { registerHome } from "../src/home";
import type { DiscFrame } from "../src/control/disc";
import type { Controller } from "../src/controller";
import type { Presets, Status } from "../src/types";
import type { PageUi } from "../src/ui/page";
import { deferred, type Deferred, device, FakeBridge, FakeClock, flush, pageShell, status } from "./fakes";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let tab: ControlTab;
let clock: FakeClock;
let painted: DiscFrame[];


function presets(active: number, over: Partial<Presets> = {}): Presets {
  return {
    available: true, named: true, revision: 3,
    entries: Array.from({ length: 7 }, (_, i) => ({ slot: i, active: i < active, name: "P" + (i + 1), value: (i + 1) * 500 })),
    reason: "",
    ...over,
  };
}

async function open(st: Partial<Status> = {}, dev = device()): Promise<void> {
  c.state.device = dev;
  c.state.status = status(st);
  c.state.presets = presets(2);
  await c.showDevice();
}

const emit = (over: Partial<Status>) => bridge.emit("status", status(over));
const field = () => tab.light.field;
const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

function typeInto(value: string): void {
  const f = field();
  f.focus();
  f.value = value;
  f.dispatchEvent(new Event("input"));
}
function press(key: string, el: Element = field()): void {
  el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
}

beforeEach(() => {
  clock = new FakeClock(10_000);
  painted = [];
  ({ bridge, c, ui } = pageShell());
  tab = registerControl(c, { clock, painter: () => ({ draw: (f) => painted.push(f) }) });
});

describe("brightness editor", () => {
  test.each(["succeeds", "fails"])("the answer for 500 does not clear the pending 600 (it %s)", async (how) => {
    const answers: Deferred<null>[] = [];
    bridge.answers.SetBrightness = () => {
      const d = deferred<null>();
      answers.push(d);
      return d.promise;
    };
    await open({ selected: 1024 });
    typeInto("500");
    press("Enter");
    typeInto("600");
    press("Enter");
    expect(bridge.called("SetBrightness").map((x) => x.args)).toEqual([[500], [600]]);

    if (how === "fails") answers[0].reject(new Error("the panel did not answer"));
    else answers[0].resolve(null);
    await flush();
    expect((c.state.bright as { pending: number | null }).pending).toBe(600);
    expect(ui.bannerShown).toBeNull();
    emit({ selected: 500 });
    expect(field().value).toBe("600");

    answers[1].resolve(null);
    await flush();
    expect((c.state.bright as { pending: number | null }).pending).toBeNull();
    // Held for 2.5 s: a late status still saying 500 does not pull the field back.
    emit({ selected: 500 });
    expect(field().value).toBe("600");
    emit({ selected: 600 });
    expect(c.state.brightUntil).toBe(0);
    emit({ selected: 700 });
    expect(field().value).toBe("700");
  });

  test.each(["succeeds", "fails"])("commits of 500, 600, 500: the first answer leaves the third pending (it %s)", async (how) => {
    const answers: Deferred<null>[] = [];
    bridge.answers.SetBrightness = () => {
      const d = deferred<null>();
      answers.push(d);
      return d.promise;
    };
    await open({ selected: 1024 });
    for (const v of ["500", "600", "500"]) {
      typeInto(v);
      press("Enter");
    }
    expect(bridge.called("SetBrightness").map((x) => x.args)).toEqual([[500], [600], [500]]);
    const pending = () => (c.state.bright as { pending: number | null }).pending;

    if (how === "fails") answers[0].reject(new Error("the panel did not answer"));
    else answers[0].resolve(null);
    await flush();
    expect(pending()).toBe(500);
    expect(c.state.brightUntil).toBe(0);
    expect(ui.bannerShown).toBeNull();
    // The panel still reports the value of the second write: the field keeps the third.
    emit({ selected: 600 });
    expect(field().value).toBe("500");

    answers[1].resolve(null);
    await flush();
    expect(pending()).toBe(500);
    answers[2].resolve(null);
    await flush();
    expect(pending()).toBeNull();
    expect(c.state.brightUntil).toBe(clock.t + 2500);
  });

  test("typing 12 while status arrives keeps 12; the slider follows", async () => {
    await open({ selected: 1024 });
    typeInto("12");
    emit({ selected: 2048, brightness: 2048, light: true });
    emit({ selected: 3000 });
    expect(field().value).toBe("12");
    expect(tab.light.slider.value).toBe("12");
    expect(text(".ctl-scale-pct")).toBe("<1%");
    expect(bridge.called("SetBrightness")).toHaveLength(0);
  });

  test.each([
    ["0", "1024"],
    ["", "1024"],
    ["12x", "1024"],
    ["1024", "1024"],
  ])("committing %j sends nothing and shows %s", async (typed, shown) => {
    await open({ selected: 1024 });
    typeInto(typed);
    press("Enter");
    expect(bridge.called("SetBrightness")).toHaveLength(0);
    expect(field().value).toBe(shown);
  });

  test("Escape shows the confirmed brightness and leaves the field", async () => {
    await open({ selected: 800 });
    typeInto("1500");
    press("Escape");
    expect(document.activeElement).not.toBe(field());
    expect(field().value).toBe("800");
    expect(bridge.called("SetBrightness")).toHaveLength(0);
  });

  test("a failed write clears the hold and shows the confirmed brightness with the banner", async () => {
    bridge.answers.SetBrightness = () => {
      throw new Error("Error: the panel did not answer");
    };
    await open({ selected: 1024 });
    typeInto("3000");
    press("Enter");
    await flush();
    expect(ui.bannerShown).toBe("the panel did not answer");
    expect(field().value).toBe("1024");
    expect(c.state.brightUntil).toBe(0);
  });

  test("a dark panel without a selected brightness keeps the last field value", async () => {
    await open({ selected: 900 });
    emit({ selected: -1, brightness: 0, light: false });
    expect(field().value).toBe("900");
  });

  test("dragging the slider holds the field and commits once on release", async () => {
    await open({ selected: 1024 });
    tab.light.slider.dispatchEvent(new Event("pointerdown"));
    tab.light.slider.value = "2048";
    tab.light.slider.dispatchEvent(new Event("input"));
    emit({ selected: 1024 });
    expect(field().value).toBe("2048");
    expect(text(".ctl-scale-pct")).toBe("50%");
    tab.light.slider.dispatchEvent(new Event("change"));
    expect(bridge.called("SetBrightness").map((x) => x.args)).toEqual([[2048]]);
  });

  test.each([
    ["on the slider", () => tab.light.slider],
    ["elsewhere on the page", () => document.body],
  ])("letting go %s before the browser's change event commits the dragged value", async (_n, where) => {
    await open({ selected: 1024 });
    tab.light.slider.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    tab.light.slider.value = "2048";
    tab.light.slider.dispatchEvent(new Event("input", { bubbles: true }));
    where().dispatchEvent(new Event("pointerup", { bubbles: true }));
    expect(bridge.called("SetBrightness").map((x) => x.args)).toEqual([[2048]]);
    emit({ selected: 1024 });
    expect([field().value, tab.light.slider.value]).toEqual(["2048", "2048"]);
    tab.light.slider.dispatchEvent(new Event("change", { bubbles: true }));
    expect(bridge.called("SetBrightness")).toHaveLength(1);
  });

  test("a preset chip shows its value, holds it and sets the brightness", async () => {
    await open({ selected: 1024, light: true, brightness: 1024 });
    const chips = [...document.querySelectorAll<HTMLButtonElement>(".ctl-chip")];
    expect(chips.map((b) => b.textContent)).toEqual(["P1", "P2"]);
    expect(chips[1].title).toBe("Brightness 1000 (24%)");
    chips[1].click();
    expect(field().value).toBe("1000");
    await flush();
    expect(bridge.called("SetBrightness").map((x) => x.args)).toEqual([[1000]]);
    emit({ selected: 1024 });
    expect(field().value).toBe("1000");
    emit({ selected: 1000 });
    expect(document.querySelector(".ctl-chip.lit")?.textContent).toBe("P2");
  });
});

describe("light switch", () => {
  async function clickOn(answerYes: boolean | null): Promise<void> {
    tab.light.onBtn.click();
    await flush();
    if (answerYes === null) return;
    const dlg = ui.confirmDialog.modal.el;
    expect(dlg.querySelector(".modal-title")?.textContent).toBe("Close the cover first?");
    expect(dlg.querySelector(".modal-text")?.textContent).toBe("The cover is open. Close it before turning on the flat light?");
    const btn = [...dlg.querySelectorAll("button")].find((b) => b.textContent === (answerYes ? "Close & turn on" : "Cancel"))!;
    btn.click();
    await flush();
  }

  test("with the cover open it asks once, then closes first and lights", async () => {
    bridge.answers.LightOn = (_b, first) => !first;
    await open({ cover: "Open", position: 0, selected: 1500 });
    await clickOn(true);
    expect(ui.confirmDialog.modal.gen).toBe(1);
    expect(bridge.called("LightOn").map((x) => x.args)).toEqual([
      [1500, false],
      [1500, true],
    ]);
    expect(ui.bannerShown).toBeNull();
  });

  test("answering no sends nothing more", async () => {
    bridge.answers.LightOn = () => true;
    await open({ cover: "Open", position: 0 });
    await clickOn(false);
    expect(bridge.called("LightOn")).toHaveLength(1);
  });

  test("a closed cover lights at once with the field's value", async () => {
    bridge.answers.LightOn = () => false;
    await open({ selected: 1024 });
    typeInto("abc");
    tab.light.onBtn.click();
    await flush();
    expect(ui.confirmDialog.modal.gen).toBe(0);
    expect(bridge.called("LightOn").map((x) => x.args)).toEqual([[1024, false]]);
  });

  test("state line, pressed switch and disabled controls follow the status", async () => {
    await open({ light: true, brightness: 2048 });
    expect(text(".ctl-light-line")).toBe("Light on · 50% (2048)");
    expect(tab.light.onBtn.getAttribute("aria-pressed")).toBe("true");
    emit({ healthy: false });
    expect(text(".ctl-light-line")).toBe("Light status unavailable");
    expect(tab.light.onBtn.disabled).toBe(true);
    expect(field().disabled).toBe(true);
    emit({ busy: "calibration" });
    expect(tab.light.offBtn.disabled).toBe(true);
  });
});

describe("cover", () => {
  test("closed at 270: full ring, no percentage; between the ends the percentage shows", async () => {
    await open({ cover: "Closed", position: 270 });
    const last = painted.at(-1)!;
    expect(last.ringFill).toBe(1);
    expect(last.fraction).toBe(1);
    expect(document.querySelector<HTMLElement>(".ctl-disc-pct")!.hidden).toBe(true);
    expect(text(".ctl-disc-center")).toBe("Light off");
    expect(tab.cover.canvas.getAttribute("aria-label")).toBe("Cover closed; light off");
    expect(tab.cover.openBtn.classList.contains("primary")).toBe(true);
    expect(tab.cover.closeBtn.disabled).toBe(true);

    emit({ cover: "Stopped", position: 135, sampleMs: 2000 });
    expect(text(".ctl-disc-pct")).toBe("50% closed");
    expect(tab.cover.canvas.getAttribute("aria-label")).toBe("Cover stopped; 50% closed; light off");
    expect(tab.cover.openBtn.classList.contains("primary") && tab.cover.closeBtn.classList.contains("primary")).toBe(true);
  });

  test("a moving cover animates on display clock.frames; Stop freezes it and says Stopping", async () => {
    bridge.answers.Stop = () => null;
    await open({ cover: "Closed", position: 270 });
    emit({ cover: "Opening", position: 270, moving: true, direction: -1, sampleMs: 2000 });
    expect(clock.frames.length).toBe(1);
    clock.t += 100;
    clock.frames.shift()!();
    const moved = painted.at(-1)!.fraction;
    expect(moved).toBeLessThan(1);
    expect(tab.cover.stopBtn.classList.contains("primary")).toBe(true);

    tab.cover.stopBtn.click();
    expect(text(".ctl-cover-state")).toBe("Stopping");
    expect(bridge.called("Stop")).toHaveLength(1);
    // A cached sample still says "moving": the disc stays put.
    emit({ cover: "Opening", position: 270, moving: true, direction: -1, sampleMs: 2000 });
    clock.t += 200;
    for (const f of clock.frames.splice(0)) f();
    expect(painted.at(-1)!.fraction).toBeCloseTo(moved, 9);
    expect(text(".ctl-cover-state")).toBe("Stopping");
    emit({ cover: "Stopped", position: 250, moving: false, sampleMs: 2500 });
    expect(text(".ctl-cover-state")).toBe("Stopped");
  });

  test("Escape stops the cover only while no dialog is open", async () => {
    bridge.answers.Stop = () => null;
    await open({ cover: "Opening", position: 200, moving: true, direction: -1 });
    void c.confirm("Question", "Text", "Yes");
    press("Escape", document.body);
    expect(bridge.called("Stop")).toHaveLength(0);
    ui.confirmDialog.modal.close();
    press("Escape", document.body);
    expect(bridge.called("Stop")).toHaveLength(1);
  });

  test.each<[string, boolean]>([
    ["with the focus inside it", true],
    ["with the focus elsewhere", false],
  ])("Escape that closes the Simulator panel (%s) does not stop the cover", async (_what, inside) => {
    bridge.answers.Stop = () => null;
    bridge.answers.SimControls = () => [{ key: "fault", label: "Fault", on: false }];
    const { sim } = registerHome(c, ui);
    sim.enable();
    await open({ cover: "Opening", position: 200, moving: true, direction: -1 });
    sim.show(true);
    await flush();
    const target = inside ? sim.panel.querySelector("button")! : document.body;
    target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(sim.isOpen).toBe(false);
    expect(bridge.called("Stop")).toHaveLength(0);
    press("Escape", document.body);
    expect(bridge.called("Stop")).toHaveLength(1);
  });

  test.each([
    [{ notCalibrated: true }, "Open and Close need a calibrated cover: run the calibration under Device → Advanced."],
    [{ notInitialized: true }, "Open and Close are unavailable until the cover motor is initialized."],
  ])("%o disables Open and Close and says why", async (g, note) => {
    await open({ cover: "Open", position: 0, general: { ...status().general, ...g } });
    expect(tab.cover.openBtn.disabled && tab.cover.closeBtn.disabled).toBe(true);
    expect(tab.cover.stopBtn.disabled).toBe(false);
    expect(text(".ctl-cover .ctl-note.warn")).toBe(note);
  });

  test("an obstacle stop leaves both directions open", async () => {
    await open({ cover: "Stopped", position: 150 });
    expect(tab.cover.openBtn.disabled || tab.cover.closeBtn.disabled).toBe(false);
  });

  test("Open resumes the predictor and goes through the action wrapper", async () => {
    await open({ cover: "Closed", position: 270 });
    tab.cover.motion.stop();
    tab.cover.openBtn.click();
    expect(tab.cover.motion.stopRequested).toBe(false);
    expect(tab.cover.openBtn.disabled).toBe(true);
    await flush();
    expect(bridge.called("OpenCover")).toHaveLength(1);
  });

  test("a product without a motor says so", async () => {
    const d = device();
    d.caps = { ...d.caps, motor: false };
    await open({ cover: "Not fitted", position: -1 }, d);
    expect(text(".ctl-cover-state")).toBe("Not fitted");
    expect(document.querySelector<HTMLElement>(".ctl-cover .ctl-note:not(.warn)")!.hidden).toBe(false);
    expect(tab.root.classList.contains("one-col")).toBe(true);
  });
});

describe("presets and heater", () => {
  const reason = () => document.querySelector<HTMLElement>(".ctl-save-reason")!;

  test.each<[string, () => void, string, boolean]>([
    ["not read yet", () => (c.state.presets = null), "Reading presets…", false],
    ["failed read", () => ((c.state.presets = null), (c.state.presetsError = "boom")), "Panel presets unavailable.", true],
    ["all slots in use", () => (c.state.presets = presets(7)), "All 7 preset slots are in use. Edit or delete an existing preset.", true],
    ["busy", () => (c.state.status = status({ busy: "calibration" })), "Wait for a fresh panel connection.", true],
    ["bad field", () => typeInto("0"), "Choose a brightness above 0 to save a preset.", true],
  ])("Save preset is disabled when %s", async (_n, setup, why, shownBelow) => {
    await open();
    setup();
    c.render();
    expect(tab.light.saveLink.getAttribute("aria-disabled")).toBe("true");
    expect(tab.light.saveLink.title).toBe(why);
    expect(reason().hidden).toBe(!shownBelow);
    if (shownBelow) expect(reason().textContent).toBe(why);
  });

  test("preset chips are buttons, each inside an item of a list", async () => {
    await open();
    const list = tab.light.chips;
    expect([list.getAttribute("role"), list.getAttribute("aria-label")]).toEqual(["list", "Brightness presets"]);
    const items = [...list.children];
    expect(items.map((i) => i.getAttribute("role"))).toEqual(["listitem", "listitem"]);
    const buttons = items.map((i) => i.querySelector("button"));
    expect(buttons.map((b) => [b?.textContent, b?.hasAttribute("role")])).toEqual([
      ["P1", false],
      ["P2", false],
    ]);
    // Without chips there is no list, only the text saying why.
    c.state.presets = null;
    c.render();
    expect(list.hasAttribute("role")).toBe(false);
    expect([...list.children].map((e) => e.textContent)).toEqual(["Reading presets…"]);
  });

  test("the reason follows typing", async () => {
    await open();
    expect(tab.light.saveLink.hasAttribute("aria-disabled")).toBe(false);
    typeInto("9000");
    expect(tab.light.saveLink.title).toBe("Choose a brightness above 0 to save a preset.");
  });

  test.each([
    [{ heater: 1, hasTemp: true, tempC: 25.66 }, "Enabled", "25.7 °C / 78.2 °F", "Disable heater"],
    [{ heater: 2 }, "Enabled - automatic control", "Unavailable", "Disable heater"],
    [{ heater: 0 }, "Disabled", "Unavailable", "Enable heater"],
    [{ heater: -1 }, "Unavailable", "Unavailable", "Heater unavailable"],
  ])("heater %o", async (st, badge, temp, button) => {
    await open(st);
    expect(text(".ctl-heater .badge")).toBe(badge);
    expect(text(".ctl-heater-temp")).toBe(temp);
    expect(tab.heater.button.textContent).toBe(button);
    expect(tab.heater.button.disabled).toBe(button === "Heater unavailable");
  });

  test("enabling from 0 sends 2; disabling asks first", async () => {
    await open({ heater: 0 });
    tab.heater.button.click();
    await flush();
    expect(bridge.called("SetHeater").map((x) => x.args)).toEqual([[2]]);
    emit({ heater: 1 });
    tab.heater.button.click();
    await flush();
    expect(ui.confirmDialog.modal.el.querySelector(".modal-title")?.textContent).toBe("Disable cover heater?");
    [...ui.confirmDialog.modal.el.querySelectorAll("button")].find((b) => b.textContent === "Disable heater")!.click();
    await flush();
    expect(bridge.called("SetHeater").map((x) => x.args)).toEqual([[2], [0]]);
  });
});

describe("live line and activity", () => {
  test("a dropout keeps the connected text for 2 s, then says why", async () => {
    await open();
    expect(text(".ctl-live-text")).toBe("Panel connected · NX7, v2.1.0");
    emit({ healthy: false });
    expect(text(".ctl-live-text")).toBe("Panel connected · NX7, v2.1.0");
    expect(text(".ctl-activity-text")).toBe("Panel status unavailable");
    clock.advance(2049);
    expect(text(".ctl-live-text")).toBe("Panel connected · NX7, v2.1.0");
    clock.advance(1);
    expect(text(".ctl-live-text")).toBe("Panel status unavailable");
    expect(text(".ctl-live-help")).toBe("The panel is not answering over USB.");
    expect(tab.live.classList.contains("error")).toBe(true);
  });

  test.each<[Partial<Status>, string]>([
    [{ connected: false, busy: "reconnecting" }, "Reconnecting to panel…"],
    [{ connected: false }, "Panel disconnected"],
    [{ busy: "firmware update" }, "Firmware update in progress"],
  ])("%o reads %s", async (st, want) => {
    await open();
    emit(st);
    expect(text(".ctl-live-text")).toBe(want);
  });

  test.each<[string, object | null, number, string, string]>([
    ["a link fault shows at once", { connected: true, fault: "NO_RESPONSE" }, 0, "No panel communication", "error"],
    ["invalid answers", { fault: "INVALID_RESPONSE" }, 0, "Panel communication error", "error"],
    ["no confirmation", { fault: "NO_CONFIRMATION" }, 0, "Panel connection incomplete", "error"],
    ["the module cannot send", { fault: "TX_FAILURE" }, 0, "Controller communication error", "error"],
    ["inside the grace the last text stays", { connected: true }, 1000, "Panel connected · NX7, v2.1.0", "ok"],
    ["the link is up but the panel says nothing", { connected: true }, 2050, "Panel status unavailable", "error"],
    ["no snapshot yet", null, 2050, "Reconnecting to panel…", "warn"],
    ["the link is down", { connected: false, successes: 3 }, 2050, "Reconnecting to panel…", "warn"],
  ])("over WiFi, unhealthy: %s", async (_what, link, after, want, tone) => {
    await open({}, device({ conn: "wifi", address: "vlm-nx.local" }));
    c.state.module = link ? { diagnostics: { accessory_link: link } } : null;
    emit({ healthy: false });
    clock.advance(after);
    expect(text(".ctl-live-text")).toBe(want);
    expect(tab.live.classList.contains(tone)).toBe(true);
    if (want === "No panel communication") expect(text(".ctl-live-help")).toBe("Check panel firmware and cable.");
  });

  test("over WiFi, a module link without a single success before says Connecting", async () => {
    await open({ healthy: false }, device({ conn: "wifi", address: "vlm-nx.local" }));
    c.state.module = { diagnostics: { accessory_link: { connected: false, successes: 0 } } };
    emit({ healthy: false });
    clock.advance(2050);
    expect(text(".ctl-live-text")).toBe("Connecting to panel…");
  });

  test("Refresh status goes through the action wrapper", async () => {
    await open({ operation: "Calibrating…" });
    expect(text(".ctl-activity-text")).toBe("Calibrating…");
    tab.refreshLink.click();
    await flush();
    expect(bridge.called("Refresh")).toHaveLength(1);
  });
});

describe("module read on entering", () => {
  const wifi = device({ conn: "wifi", address: "vlm-nx.local" });
  test.each<[string, ReturnType<typeof device>, () => void, number]>([
    ["module tabs and a route, nothing cached", wifi, () => {}, 1],
    ["a snapshot is cached", wifi, () => (c.state.module = {}), 0],
    ["a read is running", wifi, () => (c.state.moduleLoading = true), 0],
    ["USB without a module", device(), () => {}, 0],
  ])("%s: %d quiet reads", async (_what, dev, prime, reads) => {
    const read = vi.fn();
    c.pages.provide("module", { read });
    c.state.device = dev;
    c.state.status = status();
    prime();
    await c.showDevice("control");
    expect(read.mock.calls).toEqual(Array(reads).fill([true]));
  });
});

describe("rendering", () => {
  test("device texts stay text", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    await open({ operation: evil }, device({ label: "<b>L</b>", firmware: "<i>1</i>" }));
    c.state.presets = { ...presets(1), entries: [{ slot: 0, active: true, name: evil, value: 100 }] };
    c.render();
    expect(tab.root.querySelector("img, b, i")).toBeNull();
    expect(document.querySelector(".ctl-chip")?.textContent).toBe(evil);
    expect(text(".ctl-live-text")).toBe("Panel connected · <b>L</b>, v<i>1</i>");
  });

  test("a status event rebuilds nothing that did not change", async () => {
    await open({ cover: "Opening", position: 200, moving: true, direction: -1, sampleMs: 1000 });
    const seen: MutationRecord[] = [];
    const mo = new MutationObserver((m) => seen.push(...m));
    mo.observe(tab.light.chips, { childList: true, subtree: true, attributes: true, characterData: true });
    const structure: MutationRecord[] = [];
    const mo2 = new MutationObserver((m) => structure.push(...m.filter((r) => [...r.addedNodes, ...r.removedNodes].some((n) => n.nodeType === 1))));
    mo2.observe(tab.root, { childList: true, subtree: true });
    for (let i = 1; i <= 5; i++) emit({ cover: "Opening", position: 200 - i * 20, moving: true, direction: -1, sampleMs: 1000 + i * 250 });
    await flush();
    mo.disconnect();
    mo2.disconnect();
    expect(seen).toEqual([]);
    expect(structure).toEqual([]);
    // A change the chips show does rebuild them.
    emit({ selected: 1000 });
    expect(document.querySelector(".ctl-chip.lit")?.textContent).toBe("P2");
  });
});
