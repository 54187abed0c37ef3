// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import type { Controller } from "../src/controller";
import { registerModule, type ModulePages } from "../src/module";
import { AIR_HEADING, AIR_NOTE } from "../src/module/asiair";
import { CONFIG_TITLE, SLOT_HELP } from "../src/module/asiair_editor";
import { DEEP_ALLOWED, DEEP_UNAVAILABLE } from "../src/module/asiair_rules";
import { READING_TEXT } from "../src/module/frame";
import type { ModuleAsiair, ModuleSettings, ModuleSnapshot } from "../src/state";
import type { PageUi } from "../src/ui/page";
import { button, deferred, device, FakeBridge, FakeClock, flush, hiddenUp, pageShell, status, type } from "./fakes";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let mod: ModulePages;
let clock: FakeClock;

async function advance(ms: number): Promise<void> {
  clock.advance(ms);
  await flush();
}

const SAVED: ModuleSettings = {
  air_host: "10.0.0.41", air_mac: "A4:CF:12:03:9E:51", air_name: "ASIAIR Plus", air_mdns: "asiair.local", air_firmware: "2.3.1",
};

function snapshot(settings: ModuleSettings = {}, asiair: ModuleAsiair = {}): ModuleSnapshot {
  return {
    identity: "MOD1",
    boot_id: "b1",
    maintenance: false,
    settings: { name: "Roof", air_enabled: false, air_reconnect: true, ...settings },
    asiair: {
      connection: "Disconnected", error: "", command_error: "", inactivity_complete: false, target: "", activity_age_ms: 0,
      scanning: false, scan_phase: "Idle", scan_done: 0, scan_total: 0, scan_id: 0, scan_finished: false, scan_error: "",
      deep_scan_allowed: true, deep_scan_reason: "", devices: [], events: [], ...asiair,
    },
    panel: { healthy: true, controllable: true, action: "", operation: "" },
  };
}

let module: ModuleSnapshot;

async function open(): Promise<void> {
  c.state.device = device({ conn: "wifi", address: "vlm-nx.local" });
  c.state.status = status();
  await c.showDevice("asiair");
  await flush();
}
/** A module answer changes and the page reads it. */
async function refresh(change: (m: ModuleSnapshot) => void = () => {}): Promise<void> {
  change(module);
  await mod.store.read(true);
  await flush();
}

const panel = () => document.getElementById("panel-asiair")!;
const hasButton = (text: string, within: ParentNode = panel()) => {
  try {
    button(text, within);
    return true;
  } catch {
    return false;
  }
};
function row(label: string): string {
  const r = [...panel().querySelectorAll(".mod-row")].find((e) => e.querySelector(".mod-row-label")?.textContent === label);
  return r?.querySelector(".mod-row-value")?.textContent ?? "(none)";
}
const visibleText = (root: Element = panel()) =>
  [...root.querySelectorAll<HTMLElement>("*")]
    .filter((e) => !hiddenUp(e) && [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent!.trim() !== ""))
    .map((e) => e.textContent ?? "");
const toasts = () => [...document.querySelectorAll(".toast-text")].map((e) => e.textContent);
const ops = () => bridge.called("ModuleOp").map((x) => x.args);
const saves = () => bridge.called("ModuleSettings").map((x) => x.args[0]);
const planSwitch = () => panel().querySelector<HTMLInputElement>('input[aria-label="Plan automation"]')!;
const card = (title: string) =>
  [...panel().querySelectorAll(".mod-card")].find((e) => e.querySelector(".mod-card-title")?.textContent === title)!;
const dialog = () => document.querySelector<HTMLDialogElement>("dialog.air-config")!;
const field = (label: string) => {
  const l = [...dialog().querySelectorAll("label")].find((e) => e.textContent === label)!;
  return document.getElementById(l.htmlFor) as HTMLInputElement;
};
const slotInputs = () => [...dialog().querySelectorAll<HTMLInputElement>(".air-slot-table input")];
function choose(sel: HTMLSelectElement, value: string): void {
  sel.value = value;
  sel.dispatchEvent(new Event("change", { bubbles: true }));
}

beforeEach(() => {
  clock = new FakeClock();
  ({ bridge, c, ui } = pageShell());
  mod = registerModule(c, { clock, tick: false });
  module = snapshot();
  bridge.answers.ModuleState = () => structuredClone(module);
  // The module keeps what is saved, as a real one does.
  bridge.answers.ModuleSettings = (p) => {
    Object.assign(module.settings!, structuredClone(p));
    return null;
  };
  bridge.answers.ModuleOp = () => ({ ok: true });
});

describe("ASIAIR connection", () => {
  test("before the ASIAIR section arrives: reading, and no Connect or Disconnect", async () => {
    delete module.asiair;
    await open();
    expect(visibleText()).toEqual(["ASIAIR", READING_TEXT]);
    expect(hasButton("Connect") || hasButton("Disconnect")).toBe(false);
    expect(bridge.called("ModuleState")[0].args).toEqual([["settings", "asiair", "panel"]]);
  });

  test("with no saved ASIAIR", async () => {
    await open();
    const t = visibleText();
    expect(t.slice(0, 4)).toEqual(["ASIAIR", AIR_HEADING, "Experimental", AIR_NOTE]);
    expect(t).toEqual(expect.arrayContaining(["No saved device", "—", "Disconnected", "Save an ASIAIR device to enable plan automation."]));
    expect(button("Connect", panel()).disabled).toBe(true);
    expect(hasButton("Forget")).toBe(false);
    expect(planSwitch().disabled).toBe(true);
    expect(visibleText(card("Current activity"))).toEqual(expect.arrayContaining(["Automation off", "No ASIAIR events in this session."]));
  });

  test.each<[string, string, string, string, string]>([
    ["Connected", "Connected", "lit", "Disconnect", "disconnect"],
    ["Retrying", "Retrying", "warn", "Disconnect", "disconnect"],
    ["Waiting for network", "Waiting for network", "warn", "Disconnect", "disconnect"],
    ["Disconnected", "Disconnected", "", "Connect", "connect"],
    ["", "Disconnected", "", "Connect", "connect"],
  ])("connection %j: badge, button and what it sends", async (conn, text, tone, label, action) => {
    module = snapshot(SAVED, { connection: conn });
    await open();
    const b = card("ASIAIR connection").querySelector(".mod-card-head .badge")!;
    expect([b.textContent, b.classList.contains("lit") ? "lit" : b.classList.contains("warn") ? "warn" : ""]).toEqual([text, tone]);
    expect(visibleText(card("ASIAIR connection"))).toEqual(expect.arrayContaining(["ASIAIR Plus", "10.0.0.41 · Firmware 2.3.1"]));
    button(label, panel()).click();
    await flush();
    expect(ops()).toEqual([["asiair.action", { action }]]);
  });

  test.each([
    ["Connection closed", false],
    ["Disconnected by user", false],
    ["Authentication failed", true],
  ])("error %j shown: %j", async (error, shown) => {
    module = snapshot(SAVED, { error });
    await open();
    expect(visibleText().includes(error)).toBe(shown);
  });

  test("Auto reconnect saves its member and round-trips through the module", async () => {
    module = snapshot({ ...SAVED, air_reconnect: false });
    await open();
    const sw = panel().querySelector<HTMLInputElement>('input[aria-label="Auto reconnect"]')!;
    expect(sw.checked).toBe(false);
    sw.click();
    await flush();
    expect(saves()).toEqual([{ air_reconnect: true }]);
    await advance(600);
    expect([c.state.module!.settings!.air_reconnect, sw.checked]).toEqual([true, true]);
  });

  test("during module maintenance nothing that changes the module is enabled", async () => {
    module = { ...snapshot({ ...SAVED, air_enabled: true }, { scan_finished: true, devices: [] }), maintenance: true };
    await open();
    const controls = [...panel().querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")].filter(
      (e) => !hiddenUp(e) && e.textContent !== "Enter address",
    );
    expect(controls.length).toBeGreaterThan(5);
    expect(controls.filter((e) => !e.disabled).map((e) => e.textContent || e.getAttribute("aria-label"))).toEqual([]);
  });

  test("Forget asks, then clears the saved ASIAIR and switches automation off", async () => {
    module = snapshot({ ...SAVED, air_enabled: true });
    await open();
    button("Forget", panel()).click();
    await flush();
    const confirm = document.querySelector("dialog.confirm[open]")!;
    expect([confirm.querySelector(".modal-title")!.textContent, confirm.querySelector(".modal-text")!.textContent]).toEqual([
      "Forget ASIAIR?", "Plan automation will be disabled.",
    ]);
    button("Forget", confirm).click();
    await flush();
    expect(saves()).toEqual([{ air_enabled: false, air_host: "", air_mac: "", air_name: "", air_mdns: "", air_firmware: "" }]);
    expect(toasts()).toEqual(["ASIAIR forgotten"]);
    await advance(600);
    expect(visibleText()).toContain("No saved device");
    expect(hasButton("Forget")).toBe(false);
  });
});

describe("finding an ASIAIR", () => {
  const found = [
    { name: "ASIAIR Plus", ip: "10.0.0.77", mac: "a4:cf:12:03:9e:51", firmware: "2.3.1", status: "verified" },
    { name: "<img src=x onerror=alert(1)>", ip: "10.0.0.41", mac: "a4:cf:12:07:11:c0", firmware: "", status: "busy" },
    { name: "", ip: "10.0.0.43", mac: "", firmware: "", status: "unverified" },
    { name: "Spare", ip: "10.0.0.44", mac: "a4:cf:12:00:00:09", firmware: "2.2.9", status: "verified" },
  ];

  test("a scan: the link, progress while it runs, Cancel, and what it found", async () => {
    await open();
    const scanArea = () => panel().querySelector(".air-scan")!;
    expect(visibleText(scanArea())).toEqual(["Choose an ASIAIR", "Find devices"]);
    button("Find devices", panel()).click();
    await flush();
    expect(ops()).toEqual([["asiair.action", { action: "scan" }]]);

    await refresh((m) => Object.assign(m.asiair!, { scanning: true, scan_id: 3, scan_phase: "Searching for devices", scan_done: 1, scan_total: 2 }));
    expect(button("Scan again", panel()).disabled).toBe(true);
    expect(visibleText(scanArea())).toEqual(["Choose an ASIAIR", "Scan again", "Cancel", "Searching for devices · 1 / 2"]);
    button("Cancel", scanArea()).click();
    await flush();
    expect(ops()[1]).toEqual(["asiair.action", { action: "cancel_scan" }]);

    await refresh((m) => Object.assign(m.asiair!, { scanning: false, scan_finished: true, scan_phase: "Scan complete", devices: [] }));
    expect(visibleText(scanArea())).toEqual([
      "Choose an ASIAIR", "Scan again", "Scan complete · No ASIAIR devices found.", "Missing your ASIAIR?", DEEP_ALLOWED, "Deep scan",
    ]);
    button("Deep scan", panel()).click();
    await flush();
    expect(ops()[2]).toEqual(["asiair.action", { action: "deep_scan" }]);
  });

  test("the device list: the saved one by MAC, markup literal, refusals explained, select sends the scan", async () => {
    module = snapshot({ ...SAVED, air_host: "10.0.0.41" }, { scan_id: 7, scan_finished: true, scan_phase: "Scan complete", devices: found });
    await open();
    const rows = [...panel().querySelectorAll(".air-devices .mod-netrow")];
    expect(rows.map((r) => visibleText(r))).toEqual([
      ["ASIAIR Plus", "10.0.0.77 · Firmware 2.3.1 · Available", "Selected"],
      ["<img src=x onerror=alert(1)>", "10.0.0.41 · Busy", "Select & connect"],
      ["ASIAIR · 10.0.0.43", "10.0.0.43 · Could not verify", "Select & connect"],
      ["Spare", "10.0.0.44 · Firmware 2.2.9 · Available", "Select & connect"],
    ]);
    expect(panel().querySelector("img")).toBeNull();
    const buttons = rows.slice(1).map((r) => r.querySelector("button")!);
    expect(buttons.map((b) => [b.disabled, b.title])).toEqual([
      [true, "This ASIAIR is busy"],
      [true, "This device could not be verified as an ASIAIR"],
      [false, ""],
    ]);
    buttons[2].click();
    await flush();
    expect(ops()).toEqual([["asiair.action", { action: "select", scan_id: 7, ip: "10.0.0.44", mac: "a4:cf:12:00:00:09" }]]);
    expect(toasts()).toEqual(["ASIAIR selected; connecting"]);
  });

  test("while connecting nothing can be selected or scanned", async () => {
    module = snapshot(SAVED, { connection: "Connecting", scan_finished: true, devices: found });
    await open();
    expect(button("Scan again", panel()).disabled).toBe(true);
    expect(button("Deep scan", panel()).disabled).toBe(true);
    expect([...panel().querySelectorAll<HTMLButtonElement>(".air-devices button")].every((b) => b.disabled)).toBe(true);
  });

  test.each([
    ["", DEEP_UNAVAILABLE],
    ["Your network is too large", "Your network is too large"],
  ])("deep scan refused with reason %j", async (reason, note) => {
    module = snapshot({}, { scan_finished: true, deep_scan_allowed: false, deep_scan_reason: reason });
    await open();
    const deep = button("Deep scan", panel());
    expect([deep.disabled, deep.title]).toEqual([true, note]);
    expect(visibleText()).toContain(note);
  });

  test("an address typed by hand: refused when empty, trimmed, Enter sends it, and it survives a new scan", async () => {
    await open();
    button("Enter address", panel()).click();
    const input = panel().querySelector<HTMLInputElement>("#air-address")!;
    expect([input.placeholder, input.maxLength, hasButton("Cancel")]).toEqual(["192.168.1.42", 63, true]);
    type(input, "   ");
    button("Save & connect", panel()).click();
    await flush();
    expect(ops()).toEqual([]);
    expect(document.querySelector(".toast.err .toast-text")?.textContent).toBe("Enter an IP address or hostname");

    type(input, " astro.local ");
    await refresh((m) => Object.assign(m.asiair!, { scanning: true, scan_id: 2 }));
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe(" astro.local ");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await flush();
    expect(ops()).toEqual([["asiair.action", { action: "address", value: "astro.local" }]]);
    expect(toasts()).toContain("Address saved; connecting");
  });
});

describe("plan switch", () => {
  const summaryShown = () => !hiddenUp(panel().querySelector(".air-summary"));
  const shown = () => [planSwitch().checked, card("Plan settings").querySelector(".mod-card-head .badge")!.textContent, summaryShown()];

  test("switching on shows On at once and keeps it until a read begun after the save confirms it", async () => {
    module = snapshot(SAVED);
    const d = deferred();
    bridge.answers.ModuleSettings = () => d.promise;
    await open();
    expect(shown()).toEqual([false, "Disabled", false]);
    expect(visibleText()).toContain("Off. Manual panel controls remain available.");
    planSwitch().click();
    await flush();
    expect(shown()).toEqual([true, "Enabled", true]);
    expect(planSwitch().disabled).toBe(true);
    expect(visibleText(card("Plan settings"))).toEqual(expect.arrayContaining(["On", "Imaging events can control the panel."]));
    // A refresh while the save runs still reads off.
    await refresh();
    expect(shown()).toEqual([true, "Enabled", true]);
    module.settings!.air_enabled = true;
    d.resolve(null);
    await flush();
    expect(saves()).toEqual([{ air_enabled: true }]);
    expect(toasts()).toEqual(["Plan automation enabled"]);
    expect(planSwitch().disabled).toBe(false);
    // The module has not been read since; its read comes 600 ms later.
    expect(c.state.module!.settings!.air_enabled).toBe(false);
    expect(shown()).toEqual([true, "Enabled", true]);
    clock.t += 1;
    await advance(599);
    expect(c.state.module!.settings!.air_enabled).toBe(true);
    expect(c.state.airToggle).toBeNull();
    expect(shown()).toEqual([true, "Enabled", true]);
  });

  test("a failed save falls back to the module's value and reports it", async () => {
    module = snapshot(SAVED);
    bridge.answers.ModuleSettings = () => {
      throw new Error("Error: the Wi-Fi module refused the operation");
    };
    await open();
    planSwitch().click();
    await flush();
    expect(shown()).toEqual([false, "Disabled", false]);
    expect(ui.bannerShown).toBe("the Wi-Fi module refused the operation");
    expect(toasts()).toEqual([]);
    expect(clock.timers.length).toBe(1);
  });

  test("without a confirming read the wanted value gives way after 15 s", async () => {
    module = snapshot(SAVED);
    bridge.answers.ModuleSettings = () => null;
    await open();
    planSwitch().click();
    await flush();
    expect(shown()).toEqual([true, "Enabled", true]);
    clock.t += 15_000;
    c.render();
    expect(shown()).toEqual([false, "Disabled", false]);
  });

  test("the configuration summary while enabled", async () => {
    module = snapshot({
      ...SAVED, air_enabled: true, air_close_dark: false, air_brightness: 900, air_filter_enabled: true, air_wheel_size: 5,
      air_slot_brightness: [100, 0, 300, 400, 500, 600, 700, 800], idle_enabled: true, idle_minutes: 1,
    });
    await open();
    expect(visibleText(panel().querySelector(".air-summary")!)).toEqual([
      "Cover behaviour",
      "Opens for Light, Dark frames. Closes for Flat, Bias frames. At the end of a completed Plan, the light turns off and the cover closes.",
      "Light, Dark",
      "Flat, Bias",
      "Add at least 15 seconds of First Delay on each target for flat panel preparation and movement. Use separate targets for every type of frame (Light, Flat, Dark and Bias).",
      "Flat illumination",
      "Uses the 5-slot EFW brightness table for Flats. Default brightness is 900 if a slot is unavailable.",
      "Slot 1 100", "Slot 2 0 (off)", "Slot 3 300", "Slot 4 400", "Slot 5 500",
      "Inactivity",
      "After 1 minute without imaging activity, the light turns off and the cover closes.",
    ]);
  });
});

describe("plan editor", () => {
  const stored = {
    ...SAVED, air_brightness: 650, air_filter_enabled: true, air_wheel_size: 8, air_close_bias: false,
    air_slot_brightness: [11, 22, 33, 44, 55, 66, 77, 88], idle_enabled: true, idle_minutes: 20,
  };

  test("opens filled from the settings; a 7-slot wheel enables seven fields and all eight values go out", async () => {
    module = snapshot(stored);
    await open();
    button("Edit configuration", panel()).click();
    expect(dialog().open).toBe(true);
    expect(dialog().querySelector(".modal-title")!.textContent).toBe(CONFIG_TITLE);
    expect([
      field("Close on Bias frames").checked, field("Close on Dark frames").checked, field("Default flat brightness").value,
      field("Use different brightness per filter").checked, field("EFW").value, field("Timeout (minutes)").value,
    ]).toEqual([false, true, "650", true, "8", "20"]);
    expect(slotInputs().map((x) => x.value)).toEqual(["11", "22", "33", "44", "55", "66", "77", "88"]);
    expect(visibleText(dialog())).toContain(SLOT_HELP);

    choose(field("EFW") as unknown as HTMLSelectElement, "7");
    expect(slotInputs().map((x) => x.disabled)).toEqual([false, false, false, false, false, false, false, true]);
    expect(hiddenUp(slotInputs()[7])).toBe(true);
    type(slotInputs()[1], "0");
    type(slotInputs()[7], "");
    button("Save configuration", dialog()).click();
    await flush();
    expect(saves()).toEqual([{
      air_brightness: 650, air_close_bias: false, air_close_dark: true, air_filter_enabled: true, air_wheel_size: 7,
      air_slot_brightness: [11, 0, 33, 44, 55, 66, 77, 88], idle_enabled: true, idle_minutes: 20,
    }]);
    expect(toasts()).toEqual(["Configuration saved"]);
    expect(dialog().open).toBe(false);
    expect(c.state.airEditor).toBeNull();
  });

  test("slot values beyond a 5-slot wheel are kept through a save", async () => {
    module = snapshot({ ...stored, air_wheel_size: 5, air_slot_brightness: [1, 2, 3, 4, 5, 4000, 3000, 2000] });
    await open();
    button("Edit configuration", panel()).click();
    type(slotInputs()[0], "4096");
    button("Save configuration", dialog()).click();
    await flush();
    expect(saves()[0]).toMatchObject({ air_wheel_size: 5, air_slot_brightness: [4096, 2, 3, 4, 5, 4000, 3000, 2000] });
    await advance(600);
    expect(module.settings!.air_slot_brightness).toEqual([4096, 2, 3, 4, 5, 4000, 3000, 2000]);
  });

  test.each<[string, () => void]>([
    ["a timeout of 0", () => type(field("Timeout (minutes)"), "0")],
    ["a timeout of 1441", () => type(field("Timeout (minutes)"), "1441")],
    ["an empty default brightness", () => type(field("Default flat brightness"), "")],
    ["a slot of 4097", () => type(slotInputs()[2], "4097")],
    ["a fractional slot", () => type(slotInputs()[2], "12.5")],
  ])("%s is not sent", async (_what, edit) => {
    module = snapshot(stored);
    await open();
    button("Edit configuration", panel()).click();
    edit();
    button("Save configuration", dialog()).click();
    await flush();
    expect(saves()).toEqual([]);
    expect(dialog().open).toBe(true);
  });

  test("with inactivity off the timeout is hidden and not checked", async () => {
    module = snapshot(stored);
    await open();
    button("Edit configuration", panel()).click();
    type(field("Timeout (minutes)"), "0");
    field("Auto close if no active imaging events detected").click();
    expect(hiddenUp(field("Timeout (minutes)"))).toBe(true);
    button("Save configuration", dialog()).click();
    await flush();
    expect(saves()[0]).toMatchObject({ idle_enabled: false, idle_minutes: 20 });
  });

  test("the module's refusal shows in the error line; Escape waits while saving", async () => {
    module = snapshot(stored);
    const d = deferred();
    bridge.answers.ModuleSettings = () => d.promise;
    await open();
    button("Edit configuration", panel()).click();
    button("Save configuration", dialog()).click();
    dialog().dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(dialog().open).toBe(true);
    expect(button("Save configuration", dialog()).disabled).toBe(true);
    d.reject(new Error("Error: idle_minutes: out of range"));
    await flush();
    expect(dialog().querySelector(".err-line")!.textContent).toBe("idle_minutes: out of range");
    expect(button("Save configuration", dialog()).disabled).toBe(false);
    expect(dialog().open).toBe(true);
    dialog().dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(dialog().open).toBe(false);
  });

  test("a module restart the device reports closes the dialog before the module is read again", async () => {
    module = snapshot(stored);
    c.state.device = device({ conn: "wifi", address: "vlm-nx.local", moduleBootId: "7" });
    c.state.status = status();
    await c.showDevice("asiair");
    await flush();
    button("Edit configuration", panel()).click();
    type(field("Default flat brightness"), "900");
    bridge.emit("device", device({ conn: "wifi", address: "vlm-nx.local", moduleBootId: "7", firmware: "2.1.1" }));
    expect(dialog().open).toBe(true);
    const reads = bridge.called("ModuleState").length;
    bridge.emit("device", device({ conn: "wifi", address: "vlm-nx.local", moduleBootId: "8" }));
    expect(dialog().open).toBe(false);
    expect(c.state.airEditor).toBeNull();
    expect(bridge.called("ModuleState").length).toBe(reads);
    button("Save configuration", dialog()).click();
    await flush();
    expect(saves()).toEqual([]);
  });

  test.each<[string, (m: ModuleSnapshot) => void]>([
    ["the module restarts", (m) => (m.boot_id = "b2")],
    ["module maintenance starts", (m) => (m.maintenance = true)],
  ])("the dialog closes when %s", async (_what, change) => {
    module = snapshot(stored);
    await open();
    button("Edit configuration", panel()).click();
    expect(dialog().open).toBe(true);
    await refresh(change);
    expect(dialog().open).toBe(false);
    expect(c.state.airEditor).toBeNull();
  });
});

describe("current activity", () => {
  test("rows, the brightness table with the filter's slot and the events", async () => {
    module = snapshot(
      { ...SAVED, air_enabled: true, air_filter_enabled: true, air_wheel_size: 5, air_slot_brightness: [10, 0, 30, 40, 50, 60, 70, 80], idle_enabled: true, idle_minutes: 30 },
      { connection: "Connected", target: "M42", activity_age_ms: 90_000, filter: { slot: 3, state: "current" }, events: ["scan started", "<b>light</b> frame"] },
    );
    module.panel = { healthy: true, controllable: true, action: "", operation: "Opening" };
    await open();
    const act = card("Current activity");
    expect(act.querySelector(".mod-card-head .badge")!.textContent).toBe("Listening");
    expect([row("Target"), row("Panel operation"), row("Filter wheel position"), row("Inactivity closure")]).toEqual([
      "M42", "Opening", "Slot 3", "29 min",
    ]);
    const cells = [...act.querySelectorAll(".air-slot-table tbody tr")].map((r) => [...r.children].map((x) => x.textContent));
    expect(cells).toEqual([["1", "10"], ["2", "0"], ["3 · Current", "30"], ["4", "40"], ["5", "50"]]);
    expect(act.querySelector(".air-mark")!.className).toBe("air-mark cur");
    const items = () => [...act.querySelectorAll(".air-event-list li")];
    expect(items().map((e) => e.textContent)).toEqual(["scan started", "<b>light</b> frame"]);
    expect(act.querySelector("b")).toBeNull();
    const first = items()[0];
    await refresh((m) => (m.asiair!.target = "M31"));
    expect(items()[0]).toBe(first);
    await refresh((m) => m.asiair!.events!.push("flat frame"));
    expect(items().map((e) => e.textContent)).toEqual(["scan started", "<b>light</b> frame", "flat frame"]);
  });

  test.each<[string, Partial<ModuleSnapshot>, string]>([
    ["panel not controllable", { panel: { healthy: true, controllable: false } }, "Waiting for panel"],
    ["panel unhealthy", { panel: { healthy: false } }, "Waiting for panel"],
  ])("%s", async (_what, over, want) => {
    module = { ...snapshot({ ...SAVED, air_enabled: true }, { connection: "Connected" }), ...over };
    await open();
    expect(card("Current activity").querySelector(".mod-card-head .badge")!.textContent).toBe(want);
  });

  test("the page sends no cover or light commands of its own", async () => {
    module = snapshot({ ...SAVED, air_enabled: true }, { connection: "Connected", events: ["light frame"] });
    await open();
    await refresh((m) => m.asiair!.events!.push("flat frame"));
    expect(bridge.calls.map((x) => x.method).filter((m) => m !== "ModuleState" && m !== "UILog")).toEqual([]);
  });
});
