// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from "vitest";
import { CallError } from "../src/bridge";
import { Controller } from "../src/controller";
import type { PresetEditOptions } from "../src/pages";
import { registerSettings, type SettingsPages } from "../src/settings";
import type { PresetResult, SaveResult } from "../src/settings/records";
import type { DeviceInfo, Presets, Settings } from "../src/types";
import { PageUi } from "../src/ui/page";
import { deferred, device, FakeBridge, flush, hiddenUp, openDialog, status, type, type Deferred } from "./fakes";
import { presets, settings } from "./settings-fixtures";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let pages: SettingsPages;

beforeEach(() => {
  document.body.replaceChildren();
  const root = document.createElement("div");
  document.body.appendChild(root);
  bridge = new FakeBridge();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  ui = new PageUi(c, root);
  pages = registerSettings(c);
});

const editPreset = (opts: PresetEditOptions) => c.pages.services.settings.editPreset(opts);
const all = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
function byText(sel: string, text: string): HTMLElement {
  const el = all(sel).find((e) => e.textContent?.trim() === text && !hiddenUp(e));
  if (!el) throw new Error(`no visible ${sel} with text ${text}`);
  return el;
}
async function answerConfirm(label: string): Promise<void> {
  await flush();
  byText("dialog.confirm[open] button", label).click();
  await flush();
}

async function openDevice(over: Partial<DeviceInfo> = {}, set: Settings | null = settings(), pre: Presets | null = presets()) {
  bridge.answers.ReadSettings = () => set;
  bridge.answers.ReadPresets = () => pre;
  c.state.device = device(over);
  c.state.status = status();
  c.state.settings = set;
  c.state.presets = pre;
  await c.showDevice("device");
}

describe("section loads", () => {
  test("settings only when none are cached", async () => {
    const readSettings = vi.spyOn(pages.store, "readSettings");
    const readPresets = vi.spyOn(pages.store, "readPresets");
    c.state.device = device();
    c.state.status = status();
    c.state.view = "device";
    await c.selectTab("device", "advanced");
    expect(readSettings).toHaveBeenCalledWith(true);
    c.state.settings = settings();
    await c.selectSection("cable");
    expect(readSettings).toHaveBeenCalledTimes(1);
    await c.selectSection("presets");
    expect(readPresets).toHaveBeenCalledTimes(1);
  });
});

describe("brightness presets", () => {
  test("lists active presets as text with badge, bars and hint", async () => {
    const p = presets();
    p.entries![1].name = "<b>x</b>";
    await openDevice({}, settings(), p);
    await c.selectSection("presets");
    await flush();
    expect(document.querySelector("#sec-presets .slots-badge")?.textContent).toBe("3 / 7 slots");
    const rows = all("#sec-presets .preset-row");
    expect(rows.map((r) => r.querySelector(".preset-name")?.textContent)).toEqual(["P1", "<b>x</b>", "P3"]);
    expect(document.querySelector("#sec-presets b")).toBeNull();
    expect(rows[2].querySelector(".preset-value")?.textContent).toBe("1500 / 4096");
    expect(rows[2].querySelector("progress")?.getAttribute("value")).toBe("1500");
    expect(document.querySelector("#sec-presets .sec-hint")?.textContent).toBe(
      "Names up to 10 characters. Selecting a preset does not switch the light on.",
    );
    // Rebuilt only when the presets change.
    const first = rows[0];
    bridge.emit("status", status({ brightness: 12 }));
    expect(all("#sec-presets .preset-row")[0]).toBe(first);
  });

  test("a conflict closes the editor, shows the reason in the banner and the fresh presets", async () => {
    await openDevice();
    await c.selectSection("presets");
    await flush();
    const fresh = presets({ revision: 4 });
    fresh.entries![2] = { slot: 2, active: true, name: "Elsewhere", value: 1234 };
    bridge.answers.SavePreset = () =>
      ({ presets: fresh, conflict: true, error: "the presets were changed elsewhere — review them and edit again" }) as PresetResult;
    all("#sec-presets .preset-row button")[2].click();
    const dlg = openDialog("preset-editor")!;
    expect(dlg.querySelector(".modal-title")?.textContent).toBe("Edit preset 3");
    const [name, value] = [...dlg.querySelectorAll<HTMLInputElement>("input")];
    expect([name.value, value.value]).toEqual(["P3", "1500"]);
    type(name, "Mine");
    byText("dialog.preset-editor button", "Save").click();
    await flush();
    expect(bridge.called("SavePreset")[0].args[0]).toEqual({ revision: 3, slot: 2, active: true, name: "Mine", value: 1500 });
    expect(openDialog("preset-editor")).toBeNull();
    expect(ui.bannerShown).toBe("the presets were changed elsewhere — review them and edit again");
    expect(c.state.presetEdit).toBeNull();
    expect(all("#sec-presets .preset-name").map((e) => e.textContent)).toContain("Elsewhere");
  });

  test.each([
    ["Error: device refused: revision conflict (4)", "device refused: revision conflict (4)"],
    ["", null],
  ])("a conflict answered with the error %j shows only that in the banner", async (error, banner) => {
    await openDevice();
    bridge.answers.SavePreset = () => ({ presets: presets({ revision: 4 }), conflict: true, error }) as PresetResult;
    editPreset({ slot: 0 });
    byText("dialog.preset-editor button", "Save").click();
    await flush();
    expect(openDialog("preset-editor")).toBeNull();
    expect(ui.bannerShown).toBe(banner);
    expect(document.body.textContent).not.toContain("review them and edit again");
  });

  test.each([
    ["", "Enter a name"],
    ["ABCDEFGHIJK", "At most 10 characters"],
    ["a|b", "[ ] | and control characters are not allowed"],
  ])("the name %j is refused in the dialog", async (text, message) => {
    await openDevice();
    editPreset({ slot: 0 });
    const dlg = openDialog("preset-editor")!;
    type(dlg.querySelector("input")!, text);
    byText("dialog.preset-editor button", "Save").click();
    await flush();
    expect(dlg.querySelector(".err-line")?.textContent).toBe(message);
    expect(bridge.called("SavePreset")).toEqual([]);
  });

  test("ten two-byte letters are accepted; adding runs the callback with the slot", async () => {
    await openDevice();
    bridge.answers.SavePreset = () => ({ presets: presets({ revision: 4 }, [0, 1, 2, 3]), conflict: false, error: "" }) as PresetResult;
    const done: number[] = [];
    editPreset({ value: 2000.4, then: (slot) => done.push(slot) });
    const dlg = openDialog("preset-editor")!;
    expect(dlg.querySelector(".modal-title")?.textContent).toBe("Add preset");
    const [name, value] = [...dlg.querySelectorAll<HTMLInputElement>("input")];
    expect([name.value, value.value]).toEqual(["", "2000"]);
    expect(byText("dialog.preset-editor button", "Cancel")).toBeTruthy();
    expect(all("dialog.preset-editor button").find((b) => b.textContent === "Delete")?.hidden).toBe(true);
    type(name, "ÄÖÜäöüßéèê");
    byText("dialog.preset-editor button", "Save").click();
    await flush();
    expect(bridge.called("SavePreset")[0].args[0]).toMatchObject({ slot: 3, active: true, name: "ÄÖÜäöüßéèê", value: 2000 });
    expect(done).toEqual([3]);
    expect(openDialog("preset-editor")).toBeNull();
    expect(document.querySelector(".toast-text")?.textContent).toBe("Preset saved");
  });

  test("with all slots in use adding only says so", async () => {
    await openDevice({}, settings(), presets({}, [0, 1, 2, 3, 4, 5, 6]));
    editPreset({});
    expect(openDialog("preset-editor")).toBeNull();
    expect(document.querySelector(".toast.err .toast-text")?.textContent).toBe("All 7 preset slots are in use");
  });

  test("deleting preset 3 asks and sends the stored name and value", async () => {
    await openDevice();
    bridge.answers.SavePreset = () => ({ presets: presets({ revision: 4 }, [0, 1]), conflict: false, error: "" });
    editPreset({ slot: 2 });
    byText("dialog.preset-editor button", "Delete").click();
    await flush();
    expect(document.querySelector("dialog.confirm[open] .modal-text")?.textContent).toBe(
      "Preset 3 “P3” is removed. The other presets keep their numbers.",
    );
    await answerConfirm("Delete");
    expect(bridge.called("SavePreset")[0].args[0]).toEqual({ revision: 3, slot: 2, active: false, name: "P3", value: 1500 });
    expect(document.querySelector(".toast-text")?.textContent).toBe("Preset deleted");
  });

  test("an answer for an editor that was replaced touches only the cache", async () => {
    await openDevice();
    let d!: Deferred<PresetResult>;
    bridge.answers.SavePreset = () => (d = deferred<PresetResult>()).promise;
    editPreset({ slot: 0 });
    byText("dialog.preset-editor button", "Save").click();
    byText("dialog.preset-editor button", "Cancel").click();
    editPreset({ slot: 1 });
    const dlg = openDialog("preset-editor")!;
    d.resolve({ presets: presets({ revision: 9 }), conflict: false, error: "wrong" });
    await flush();
    expect(c.state.presets?.revision).toBe(9);
    expect(openDialog("preset-editor")).toBe(dlg);
    expect(dlg.querySelector(".modal-title")?.textContent).toBe("Edit preset 2");
    expect(dlg.querySelector(".err-line")?.textContent).toBe("");
    expect(document.querySelector(".toast")).toBeNull();
  });

  test("a reconnect edge closes the editor and its answer is ignored", async () => {
    await openDevice();
    let d!: Deferred<PresetResult>;
    bridge.answers.SavePreset = () => (d = deferred<PresetResult>()).promise;
    editPreset({ slot: 0 });
    byText("dialog.preset-editor button", "Save").click();
    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    expect(openDialog("preset-editor")).toBeNull();
    d.resolve({ presets: presets({ revision: 9 }), conflict: true, error: "conflict" });
    await flush();
    expect(c.state.presets).toBeNull();
    expect(ui.bannerShown).toBeNull();
  });
});

describe("ASIAIR cable", () => {
  const stepInput = (pct: number) =>
    all("#sec-cable .step").find((e) => e.querySelector("label")?.textContent === pct + " %")!.querySelector("input")!;
  const errLine = () => document.querySelector("#sec-cable .err-line")?.textContent;

  async function openCable(set = settings(), over: Partial<DeviceInfo> = {}) {
    await openDevice(over, set);
    await c.selectSection("cable");
    await flush();
  }

  test("a partly refused save keeps the draft, and leaving still asks", async () => {
    await openCable();
    type(stepInput(25), "999");
    type(stepInput(15), "222");
    const readBack = settings();
    readBack.asiairPresets![2] = 222; // 15 % stored, 25 % refused
    bridge.answers.SaveSettings = () =>
      ({ saved: ["asiairPresets.2"], errors: { "asiairPresets.4": "the panel stored a different value" }, settings: readBack }) as SaveResult;
    byText("#sec-cable button", "Save changes").click();
    await flush();
    const sent = bridge.called("SaveSettings")[0].args[0] as Settings;
    expect(sent.asiairPresets![4]).toBe(999);
    expect(errLine()).toBe("Saved 1 change(s), but not: 25 % step — the panel stored a different value");
    expect(stepInput(25).value).toBe("999");
    expect(c.state.settings).toBe(readBack);

    // Leaving asks; "Keep editing" stays with the typed value.
    const leaving = c.selectSection("info");
    await flush();
    expect(openDialog("leave-dialog")?.querySelector(".modal-title")?.textContent).toBe("Discard unsaved cable changes?");
    byText("dialog.leave-dialog button", "Keep editing").click();
    await leaving;
    expect(c.state.sec).toBe("cable");
    expect(stepInput(25).value).toBe("999");

    // "Discard changes" performs the navigation that was asked.
    const again = c.selectSection("info");
    await flush();
    byText("dialog.leave-dialog button", "Discard changes").click();
    await again;
    expect(c.state.sec).toBe("info");
    expect(c.state.cab).toBeNull();
  });

  test("leaving while a save is verifying stays and says so", async () => {
    await openCable();
    type(stepInput(50), "5");
    const d = deferred<SaveResult>();
    bridge.answers.SaveSettings = () => d.promise;
    byText("#sec-cable button", "Save changes").click();
    expect(document.querySelector("#sec-cable .cable-editor")?.hasAttribute("inert")).toBe(true);
    await c.selectTab("control");
    expect(c.state.tab).toBe("device");
    expect(document.querySelector(".toast-text")?.textContent).toBe("Verifying cable settings…");
    const readBack = settings();
    readBack.asiairPresets![9] = 5;
    d.resolve({ saved: ["asiairPresets.9"], errors: null, settings: readBack });
    await flush();
    expect(document.querySelector("#sec-cable .saved-line")?.textContent).toBe("Cable settings saved");
    expect(document.querySelector("#sec-cable .cable-editor")?.hasAttribute("inert")).toBe(false);
    await c.selectTab("control");
    expect(c.state.tab).toBe("control"); // nothing unsaved any more
  });

  test("an unconfirmed save keeps the draft and says so", async () => {
    await openCable();
    type(stepInput(50), "5");
    bridge.answers.SaveSettings = () => ({ saved: null, errors: null, settings: null }) as SaveResult;
    byText("#sec-cable button", "Save changes").click();
    await flush();
    expect(errLine()).toBe("The panel did not confirm the requested cable settings.");
    expect(stepInput(50).value).toBe("5");
  });

  test("clearing the 25 % field is refused before sending", async () => {
    await openCable();
    type(stepInput(25), "");
    byText("#sec-cable button", "Save changes").click();
    await flush();
    expect(errLine()).toBe("Brightness at 25 % must be 0–4096");
    expect(bridge.called("SaveSettings")).toEqual([]);
  });

  test("a range error marks its field while it stands and goes once the field is fixed", async () => {
    await openCable();
    const invalid = () => all("#sec-cable input").filter((i) => i.getAttribute("aria-invalid") === "true");
    type(stepInput(25), "");
    type(stepInput(60), "5000");
    byText("#sec-cable button", "Save changes").click();
    await flush();
    expect(errLine()).toBe("Brightness at 25 % must be 0–4096");
    expect(invalid()).toEqual([stepInput(25)]);
    type(stepInput(25), "4097");
    expect(errLine()).toBe("Brightness at 25 % must be 0–4096");
    expect(invalid()).toEqual([stepInput(25)]);
    type(stepInput(60), "100"); // another field changes nothing about this error
    expect(invalid()).toEqual([stepInput(25)]);
    type(stepInput(25), "300");
    expect(errLine()).toBe("");
    expect(invalid()).toEqual([]);
    expect(bridge.called("SaveSettings")).toEqual([]);
  });

  test("the Brightness field of a light-only panel's port off is marked while its error stands", async () => {
    const caps = { ...device().caps, product: 2, motor: false, manualCal: false };
    await openCable(settings({ asiairOff: 200 }), { product: 2, caps });
    const bright = all("#sec-cable .box")[0].querySelector<HTMLInputElement>("input")!;
    type(bright, "");
    bright.blur();
    byText("#sec-cable button", "Save changes").click();
    await flush();
    expect(errLine()).toBe("Invalid value for Port off");
    expect(bright.getAttribute("aria-invalid")).toBe("true");
    type(bright, "900");
    expect(errLine()).toBe("");
    expect(bright.getAttribute("aria-invalid")).toBeNull();
  });

  test("a stored 4097 at 40 % is kept unless replaced", async () => {
    const set = settings();
    set.asiairPresets![7] = 4097;
    await openCable(set);
    const cell = all("#sec-cable .step").find((e) => e.querySelector("label")?.textContent === "40 %")!;
    expect(cell.querySelector(".stored-text")?.textContent).toBe("Open (stored)");
    expect(cell.querySelector("input")?.hidden).toBe(true);
    type(stepInput(10), "7");
    bridge.answers.SaveSettings = () => ({ saved: ["asiairPresets.1"], errors: null, settings: set }) as SaveResult;
    byText("#sec-cable button", "Save changes").click();
    await flush();
    expect((bridge.called("SaveSettings")[0].args[0] as Settings).asiairPresets![7]).toBe(4097);

    byText("#sec-cable .step button", "Enter brightness").click();
    const input = cell.querySelector("input")!;
    expect(input.hidden).toBe(false);
    expect(input.value).toBe("0");
    expect(document.activeElement).toBe(input);
  });

  test.each([
    [4097, 0, "Normal", "Port off: Open · 5 %: Closed, light off."],
    [0, 4097, "Shutdown mode", "Port off: Closed, light off · 5 %: Open."],
    [4097, 4097, null, "Custom mapping saved earlier — port off: Open · 5 %: Open. It is kept until you choose Normal or Shutdown mode and save."],
  ])("port off %d and 5 %% %d", async (off, step5, pressed, text) => {
    const set = settings({ asiairOff: off });
    set.asiairPresets![0] = step5;
    await openCable(set);
    const on = all("#sec-cable .seg[aria-pressed=true]").map((b) => b.textContent);
    expect(on).toEqual(pressed ? [pressed] : []);
    expect(document.querySelector("#sec-cable .map-line")?.textContent).toBe(text);
    if (!pressed) {
      byText("#sec-cable .seg", "Shutdown mode").click();
      expect(c.state.cab).toMatchObject({ off: 0, steps: expect.arrayContaining([4097]) });
      expect(document.querySelector("#sec-cable .map-line")?.textContent).toBe("Port off: Closed, light off · 5 %: Open.");
    }
  });

  test("a light-only panel with a stored Open for port off asks for a replacement", async () => {
    const caps = { ...device().caps, product: 2, motor: false, manualCal: false };
    await openCable(settings({ asiairOff: 4097 }), { product: 2, caps });
    const box = all("#sec-cable .box")[0];
    expect(box.querySelector(".box-title")?.textContent).toBe("Port off");
    expect([...box.querySelectorAll(".seg")].map((b) => b.textContent)).toEqual(["Light off", "Light on"]);
    expect(box.querySelectorAll(".seg[aria-pressed=true]")).toHaveLength(0);
    expect(box.querySelector(".stored-note")?.textContent).toBe("Stored: Open (4097) — choose an action to replace it.");
    [...box.querySelectorAll<HTMLElement>(".seg")].find((b) => b.textContent === "Light on")!.click();
    expect((c.state.cab as { off: number }).off).toBe(1024);
    expect(box.querySelector<HTMLElement>(".stored-note")?.hidden).toBe(true);
  });

  test("typing survives refreshes; a read while the draft is unsaved leaves it alone", async () => {
    await openCable();
    type(stepInput(30), "1234");
    bridge.emit("status", status({ brightness: 77 }));
    c.state.settings = null; // e.g. emptied for a re-read
    bridge.answers.ReadSettings = () => settings({ settleMs: 1 });
    await pages.store.readSettings(true);
    c.render();
    expect(stepInput(30).value).toBe("1234");
    expect((c.state.cab as { steps: number[] }).steps[5]).toBe(1234);
    // Choosing the section again keeps the draft too.
    await c.selectSection("cable");
    expect(stepInput(30).value).toBe("1234");
  });

  test("a reconnect edge drops the draft; the open question performs nothing", async () => {
    await openCable();
    type(stepInput(30), "1234");
    const leaving = c.selectTab("control");
    await flush();
    expect(openDialog("leave-dialog")).not.toBeNull();
    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    await leaving;
    expect(openDialog("leave-dialog")).toBeNull();
    expect(c.state.tab).toBe("device");
    expect(c.state.cab).toBeNull();
    expect(document.querySelector("#sec-cable .state-card")?.textContent).toBe("Reading settings…");
  });
});

describe("Advanced", () => {
  test("rows and summaries follow the product and settings", async () => {
    await openDevice({ caps: { ...device().caps, manualCal: true, motorFields: ["settleMs", "obstacle"] } });
    await c.selectSection("advanced");
    const notes = all("#sec-advanced .setrow").filter((r) => !r.hidden).map((r) => r.querySelector(".row-note")?.textContent);
    expect(notes).toEqual([
      "Movement parameters for your NX7: Settle time 200 · Obstacle detection 2000",
      "Automatic calibration and manual end positions (500 / 2500)",
      "Panel and Wi-Fi module indicators",
    ]);
  });

  test("a motor dialog reopened while its save runs keeps its fields and shows no toast", async () => {
    await openDevice({ caps: { ...device().caps, motorFields: ["settleMs"] } });
    await c.selectSection("advanced");
    let d!: Deferred<SaveResult>;
    bridge.answers.SaveSettings = () => (d = deferred<SaveResult>()).promise;
    byText("#sec-advanced .row-title", "Cover motor").closest("button")!.click();
    let dlg = openDialog("motor-dialog")!;
    type(dlg.querySelector("input")!, "400");
    byText("dialog.motor-dialog button", "Save").click();
    expect(dlg.querySelector<HTMLInputElement>("input")!.disabled).toBe(true);
    byText("dialog.motor-dialog button", "Cancel").click();
    byText("#sec-advanced .row-title", "Cover motor").closest("button")!.click();
    dlg = openDialog("motor-dialog")!;
    const field = dlg.querySelector<HTMLInputElement>("input")!;
    type(field, "555");
    d.resolve({ saved: ["settleMs"], errors: null, settings: settings({ settleMs: 400 }) });
    await flush();
    expect(c.state.settings?.settleMs).toBe(400);
    expect(openDialog("motor-dialog")).toBe(dlg);
    expect(field.value).toBe("555");
    expect(field.disabled).toBe(false);
    expect(document.querySelector(".toast")).toBeNull();
  });

  test("Escape cannot close the Calibration dialog while a calibration runs", async () => {
    await openDevice();
    await c.selectSection("advanced");
    const cal = deferred<string>();
    bridge.answers.Calibrate = () => cal.promise;
    byText("#sec-advanced .row-title", "Calibration").closest("button")!.click();
    const dlg = openDialog("cal-dialog")!;
    byText("dialog.cal-dialog button", "Automatic calibration").click();
    await answerConfirm("Calibrate");
    expect(dlg.querySelector(".activity")?.textContent).toBe(" Calibrating — the cover moves (up to two minutes)…");
    expect(byText("dialog.cal-dialog button", "Close").hasAttribute("disabled")).toBe(true);
    const esc = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    dlg.dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(true);
    dlg.dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(openDialog("cal-dialog")).toBe(dlg);
    cal.reject(new Error("calibration failed (300)"));
    await flush();
    expect(dlg.querySelector(".activity")?.textContent).toMatch(
      /^Calibration failed: calibration failed \(300\)\. Download support information \(Device → Support\) and send it to Velmora support\.$/,
    );
    dlg.dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(openDialog("cal-dialog")).toBeNull();
    expect(bridge.called("ReadSettings").length).toBeGreaterThan(0);
  });

  test("a failed calibration shows the panel's report with the error", async () => {
    await openDevice();
    await c.selectSection("advanced");
    const report = "Opening…\nClosing…\nMotor does not respond\n";
    bridge.answers.Calibrate = () => {
      throw new CallError("calibration.auto: motor does not respond", report);
    };
    byText("#sec-advanced .row-title", "Calibration").closest("button")!.click();
    const dlg = openDialog("cal-dialog")!;
    const pre = dlg.querySelector<HTMLElement>(".cal-report")!;
    expect(pre.hidden).toBe(true);
    byText("dialog.cal-dialog button", "Automatic calibration").click();
    await answerConfirm("Calibrate");
    await flush();
    expect(dlg.querySelector(".activity")?.textContent).toMatch(/^Calibration failed: calibration\.auto: motor does not respond\. /);
    expect(pre.hidden).toBe(false);
    expect(pre.textContent).toBe("Opening…\nClosing…\nMotor does not respond");

    // A failure without a report shows none; neither does the next opening.
    bridge.answers.Calibrate = () => {
      throw new CallError("not connected");
    };
    byText("dialog.cal-dialog button", "Automatic calibration").click();
    await answerConfirm("Calibrate");
    await flush();
    expect(dlg.querySelector(".activity")?.textContent).toMatch(/^Calibration failed: not connected\. /);
    expect(pre.hidden).toBe(true);
  });

  test("manual end positions are checked before asking", async () => {
    await openDevice({ caps: { ...device().caps, manualCal: true } });
    await c.selectSection("advanced");
    byText("#sec-advanced .row-title", "Calibration").closest("button")!.click();
    const dlg = openDialog("cal-dialog")!;
    const [open, closed] = [...dlg.querySelectorAll<HTMLInputElement>("details input")];
    expect([open.value, closed.value]).toEqual(["500", "2500"]);
    type(open, "299");
    byText("dialog.cal-dialog button", "Save endpoints").click();
    await flush();
    expect(dlg.querySelector(".activity")?.textContent).toBe("Open 300–700, closed 2300–2700.");
    type(open, "450");
    byText("dialog.cal-dialog button", "Save endpoints").click();
    await answerConfirm("Save");
    expect(bridge.called("CalibrateManual")[0].args).toEqual([450, 2500]);
    expect(dlg.querySelector(".activity")?.textContent).toBe("End positions saved.");
  });

  test("the panel LED reports a read-back that differs", async () => {
    await openDevice();
    await c.selectSection("advanced");
    bridge.answers.SaveSettings = (s) =>
      ({ saved: [], errors: null, settings: { ...(s as Settings), circuitLed: true } }) as SaveResult;
    byText("#sec-advanced .row-title", "Status LEDs").closest("button")!.click();
    const dlg = openDialog("led-dialog")!;
    const sw = dlg.querySelector<HTMLInputElement>("input[role=switch]")!;
    expect(sw.checked).toBe(true);
    sw.checked = false;
    sw.dispatchEvent(new Event("change"));
    expect(dlg.querySelector(".feedback")?.textContent).toBe("Saving…");
    expect(sw.disabled).toBe(true);
    await flush();
    expect((bridge.called("SaveSettings")[0].args[0] as Settings).circuitLed).toBe(false);
    expect(dlg.querySelector(".feedback")?.textContent).toBe("The panel reported a different LED setting.");
    expect(sw.checked).toBe(true);
  });

  test("the module LED answer of an earlier module boot does not change the feedback", async () => {
    await openDevice({ conn: "wifi", address: "vlm-nx.local" });
    c.state.module = { boot_id: "a", settings: { led_auto_hide: true } };
    await c.selectSection("advanced");
    const d = deferred<void>();
    bridge.answers.ModuleSettings = () => d.promise;
    byText("#sec-advanced .row-title", "Status LEDs").closest("button")!.click();
    const dlg = openDialog("led-dialog")!;
    const sw = dlg.querySelectorAll<HTMLInputElement>("input[role=switch]")[1];
    expect(hiddenUp(sw)).toBe(false);
    sw.checked = false;
    sw.dispatchEvent(new Event("change"));
    expect(bridge.called("ModuleSettings")[0].args).toEqual([{ led_auto_hide: false }]);
    c.state.module = { boot_id: "b", settings: { led_auto_hide: true } }; // the module restarted
    d.reject(new Error("module restarted"));
    await flush();
    expect(dlg.querySelectorAll(".feedback")[1].textContent).toBe("Saving…");
    expect(sw.disabled).toBe(false);
  });
});

describe("editors and the connection", () => {
  interface Editor {
    open(): void;
    dialog: string;
    /** Types the value of the given step into the editor's first field. */
    type(dlg: HTMLElement, step: "a" | "b"): void;
    method: string;
    /** What a save sent of that field, and what it must send after step "b". */
    sent(args: unknown[]): unknown;
    wanted: string;
    answer(): unknown;
    toast: string;
  }
  const editors: [string, Editor][] = [
    [
      "the preset editor",
      {
        open: () => editPreset({ slot: 0 }),
        dialog: "preset-editor",
        type: (dlg, step) => type(dlg.querySelector("input")!, "Mine " + step),
        method: "SavePreset",
        sent: (args) => (args[0] as { name: string }).name,
        wanted: "Mine b",
        answer: () => ({ presets: presets({ revision: 4 }), conflict: false, error: "" }),
        toast: "Preset saved",
      },
    ],
    [
      "the cover motor dialog",
      {
        open: () => byText("#sec-advanced .row-title", "Cover motor").closest("button")!.click(),
        dialog: "motor-dialog",
        type: (dlg, step) => type(dlg.querySelector("input")!, step === "a" ? "400" : "450"),
        method: "SaveSettings",
        sent: (args) => String((args[0] as Settings).settleMs),
        wanted: "450",
        answer: () => ({ saved: ["settleMs"], errors: null, settings: settings({ settleMs: 450 }) }),
        toast: "Saved to the panel",
      },
    ],
  ];
  const motorCaps = { ...device().caps, motorFields: ["settleMs"] };
  /** The panel reports its Wi-Fi module coming or going: the module tabs follow. */
  const withTabs = (on: boolean) => bridge.emit("device", device({ caps: motorCaps, accessory: on ? "WIFI" : "" }));

  test.each(editors)("%s stays open with its typed values when only the module tabs change", async (_n, ed) => {
    await openDevice({ caps: motorCaps });
    await c.selectSection("advanced");
    let d!: Deferred<unknown>;
    bridge.answers[ed.method] = () => (d = deferred()).promise;
    ed.open();
    const dlg = openDialog(ed.dialog)!;
    ed.type(dlg, "a");
    const ctx = c.state.ctxGen;
    withTabs(true);
    expect(c.state.ctxGen).toBe(ctx + 1);
    expect(openDialog(ed.dialog)).toBe(dlg);
    ed.type(dlg, "b");
    byText(`dialog.${ed.dialog} button`, "Save").click();
    await flush();
    // The tabs go again while the write is out: the answer still belongs to this editor.
    withTabs(false);
    d.resolve(ed.answer());
    await flush();
    expect(bridge.called(ed.method).map((x) => ed.sent(x.args))).toEqual([ed.wanted]);
    expect(openDialog(ed.dialog)).toBeNull();
    expect(document.querySelector(".toast-text")?.textContent).toBe(ed.toast);
    expect(ui.bannerShown).toBeNull();
  });

  test.each(editors)("%s closes on a reconnect edge", async (_n, ed) => {
    await openDevice({ caps: motorCaps });
    await c.selectSection("advanced");
    ed.open();
    expect(openDialog(ed.dialog)).not.toBeNull();
    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    expect(openDialog(ed.dialog)).toBeNull();
  });
});

describe("leaving the device view", () => {
  test("Disconnect closes the settings dialogs of the panel", async () => {
    await openDevice();
    await c.selectSection("advanced");
    byText("#sec-advanced .row-title", "Status LEDs").closest("button")!.click();
    expect(openDialog("led-dialog")).not.toBeNull();
    await c.disconnect();
    expect(c.state.view).toBe("home");
    expect(openDialog("led-dialog")).toBeNull();
  });
});
