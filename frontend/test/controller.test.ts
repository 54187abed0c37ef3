import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Controller, Stale } from "../src/controller";
import type { Page, PageKey } from "../src/pages";
import { ctxNow } from "../src/state";
import { deferred, device, FakeBridge, FakeUi, flush, status } from "./fakes";

let bridge: FakeBridge;
let ui: FakeUi;
let c: Controller;

function openDevice(d = device(), st = status()): void {
  c.state.device = d;
  c.state.status = st;
  c.state.view = "device";
}

/** A page that only does what the test gives it. */
function fakePage(key: PageKey, over: Partial<Page> = {}): void {
  c.pages.add({ key, render: () => {}, ...over });
}

const nothing = () => {};
interface FakeServices {
  readSettings?(quiet: boolean): void;
  readPresets?(): void;
  readModule?(quiet: boolean): void;
  checkFirmwareRelease?(): void;
  offerContext?(): string;
}
/** Services that report to the test. */
function fakeServices(f: FakeServices): void {
  c.pages.provide("settings", { read: f.readSettings ?? nothing, readPresets: f.readPresets ?? nothing, editPreset: nothing });
  c.pages.provide("module", { read: f.readModule ?? nothing });
  c.pages.provide("offers", { checkApp: nothing, checkFirmware: f.checkFirmwareRelease ?? nothing, context: f.offerContext ?? (() => "") });
}

beforeEach(() => {
  bridge = new FakeBridge();
  ui = new FakeUi();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  c.attach(ui);
});

describe("context rule", () => {
  test("an answer that arrives after a reconnect edge is dropped, success and failure alike", async () => {
    openDevice();
    const ok = deferred<number>();
    const bad = deferred<number>();
    bridge.answers.ReadSettings = () => ok.promise;
    bridge.answers.ReadPresets = () => bad.promise;
    const a = c.callInContext("ReadSettings");
    const b = c.callInContext("ReadPresets");
    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    ok.resolve(1);
    bad.reject(new Error("no reply"));
    await expect(a).rejects.toBeInstanceOf(Stale);
    await expect(b).rejects.toBeInstanceOf(Stale);
  });

  test("an answer in the same context passes through", async () => {
    openDevice();
    bridge.answers.ReadSettings = () => 42;
    bridge.emit("status", status({ brightness: 99 })); // no edge: context unchanged
    await expect(c.callInContext("ReadSettings")).resolves.toBe(42);
  });

  test("inside act a stale failure shows no banner and logs nothing", async () => {
    openDevice();
    const d = deferred<void>();
    bridge.answers.SetBrightness = () => d.promise;
    const done = c.act(() => c.callInContext("SetBrightness", 500));
    c.state.ctxGen++; // e.g. Disconnect or a route switch
    d.reject(new Error("Error: cover is open"));
    expect(await done).toBe(false);
    expect(ui.banner).toBeNull();
    expect(bridge.called("UILog")).toEqual([]);
    expect(c.outstanding).toBe(0);
  });
});

describe("act", () => {
  test("a failure shows the banner without a leading Error: and logs it; the button comes back", async () => {
    const btn = { disabled: false };
    const d = deferred<void>();
    ui.banner = "old problem";
    const done = c.act(() => d.promise, btn);
    expect(ui.banner).toBeNull();
    expect(btn.disabled).toBe(true);
    expect(c.outstanding).toBe(1);
    expect(c.acting(btn)).toBe(true);
    const renders = ui.renders;
    d.reject(new Error("Error: wait — calibration in progress"));
    expect(await done).toBe(false);
    expect(ui.banner).toBe("wait — calibration in progress");
    expect(bridge.called("UILog").map((x) => x.args)).toEqual([["error: wait — calibration in progress"]]);
    expect(btn.disabled).toBe(false);
    expect(c.acting(btn)).toBe(false);
    expect(c.outstanding).toBe(0);
    expect(ui.renders).toBeGreaterThan(renders);
  });

  test("success leaves no banner and re-enables the button", async () => {
    const btn = { disabled: false };
    expect(await c.act(async () => {}, btn)).toBe(true);
    expect(ui.banner).toBeNull();
    expect(btn.disabled).toBe(false);
  });
});

describe("status event", () => {
  function primeCaches(): void {
    c.state.settings = {} as never;
    c.state.presets = {} as never;
    c.state.module = {};
    c.state.settingsError = "x";
    c.state.presetsError = "y";
  }

  test("both reconnect edges start a new context and clear the caches", () => {
    const ext = {
      dropCableDraft: vi.fn(), closePresetEditor: vi.fn(), readSettings: vi.fn(), readPresets: vi.fn(),
      readModule: vi.fn(), checkFirmwareRelease: vi.fn(),
    };
    fakePage("cable", { events: { reconnect: ext.dropCableDraft } });
    fakePage("presets", { events: { reconnect: ext.closePresetEditor } });
    fakeServices(ext);
    openDevice();
    primeCaches();
    const gen = c.state.ctxGen;

    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    expect(c.state.ctxGen).toBe(gen + 1);
    expect([c.state.settings, c.state.presets, c.state.module]).toEqual([null, null, null]);
    expect([c.state.settingsError, c.state.presetsError]).toEqual(["", ""]);
    expect(ext.dropCableDraft).toHaveBeenCalledTimes(1);
    expect(ext.closePresetEditor).toHaveBeenCalledTimes(1);
    expect(ext.readSettings).not.toHaveBeenCalled();

    bridge.emit("status", status({ connected: false, busy: "reconnecting" })); // no edge
    expect(c.state.ctxGen).toBe(gen + 1);

    bridge.emit("status", status());
    expect(c.state.ctxGen).toBe(gen + 2);
    expect(ext.readSettings).toHaveBeenCalledWith(true);
    expect(ext.readPresets).toHaveBeenCalledTimes(1);
    expect(ext.checkFirmwareRelease).toHaveBeenCalledTimes(1);
    expect(ext.readModule).not.toHaveBeenCalled(); // USB without a module route

    bridge.emit("status", status({ brightness: 200 }));
    expect(c.state.ctxGen).toBe(gen + 2);
    expect(ext.readSettings).toHaveBeenCalledTimes(1);
  });

  test("the return from reconnecting reads the module when a module route exists", () => {
    const readModule = vi.fn();
    fakeServices({ readModule });
    openDevice(device({ conn: "wifi" }), status({ connected: false, busy: "reconnecting" }));
    bridge.emit("status", status());
    expect(readModule).toHaveBeenCalledWith(true);
  });

  test("without an open device a reconnect edge changes nothing", () => {
    c.state.status = status({ connected: false });
    c.state.settings = {} as never;
    bridge.emit("status", status({ connected: false, busy: "reconnecting" }));
    expect(c.state.ctxGen).toBe(0);
    expect(c.state.settings).not.toBeNull();
  });

  test("ordinary busy states keep the context", () => {
    openDevice();
    bridge.emit("status", status({ busy: "calibration" }));
    bridge.emit("status", status({ busy: "" }));
    expect(c.state.ctxGen).toBe(0);
  });
});

describe("device event", () => {
  test("a description of another device is ignored", () => {
    openDevice();
    bridge.emit("device", device({ id: "panel:OTHER", label: "RQ5" }));
    expect(c.state.device!.label).toBe("NX7");
  });

  test("missing cardId, module and name keep their values so the context stays equal", () => {
    openDevice(device({ name: "Scope A", module: "ok" }));
    const ctx = ctxNow(c.state);
    bridge.emit("device", device({ cardId: "", module: "", name: "", firmware: "2.2.0" }));
    expect(c.state.device).toMatchObject({ cardId: "panel:E66138935F3A2B21", module: "ok", name: "Scope A", firmware: "2.2.0" });
    expect(ctxNow(c.state)).toBe(ctx);
  });

  test("module tabs appearing start a new context and forget the module data", () => {
    const loadPlan = vi.fn();
    // The Firmware section loads its plan when it is entered.
    fakePage("firmware", { enter: loadPlan });
    openDevice();
    c.state.tab = "device";
    c.state.sec = "firmware";
    c.state.module = {};
    c.state.moduleError = "gone";
    c.state.reinstall.module = true;
    c.state.target = {} as never;
    bridge.emit("device", device({ accessory: "WIFI" }));
    expect(c.state.ctxGen).toBe(1);
    expect([c.state.module, c.state.moduleError, c.state.reinstall.module, c.state.target]).toEqual([null, "", false, null]);
    expect(loadPlan).toHaveBeenCalledTimes(1);
    bridge.emit("device", device({ accessory: "WIFI", firmware: "x" }));
    expect(c.state.ctxGen).toBe(1);
  });

  test("a changed offer context checks the firmware release again", () => {
    const check = vi.fn();
    fakeServices({ checkFirmwareRelease: check, offerContext: () => c.state.device?.firmware ?? "" });
    openDevice();
    bridge.emit("device", device());
    expect(check).not.toHaveBeenCalled();
    bridge.emit("device", device({ firmware: "2.2.0" }));
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe("lost event", () => {
  test.each(["firmware update", "recovery install"])("ignored during %s", (busy) => {
    openDevice(device(), status({ busy }));
    bridge.emit("lost", "port vanished");
    expect(c.state.device).not.toBeNull();
    expect(c.state.view).toBe("device");
    expect(ui.banner).toBeNull();
  });

  test("otherwise the banner, a new context and the start screen", () => {
    openDevice();
    c.state.settings = {} as never;
    c.state.apReveal = "secret";
    bridge.emit("lost", "port vanished");
    expect(ui.banner).toBe("Connection lost: port vanished");
    expect(c.state.device).toBeNull();
    expect(c.state.settings).toBeNull();
    expect(c.state.apReveal).toBe("");
    expect(c.state.ctxGen).toBe(1);
    expect(c.state.view).toBe("home");
  });
});

describe("notice and package events", () => {
  test("a notice is an error toast", () => {
    bridge.emit("notice", "Could not open x.vlm: no such file");
    expect(ui.toasts).toEqual([{ text: "Could not open x.vlm: no such file", kind: "err" }]);
  });

  test("a package is stored, toasted and opens Firmware update in the device view", async () => {
    openDevice();
    c.state.tab = "control";
    bridge.emit("package", { name: "nx7-2.2.0.vlm" } as never);
    await flush();
    expect(c.state.pkg?.name).toBe("nx7-2.2.0.vlm");
    expect(ui.toasts).toEqual([{ text: "Firmware package nx7-2.2.0.vlm loaded", kind: "ok" }]);
    expect([c.state.tab, c.state.sec]).toEqual(["device", "firmware"]);
  });

  test("on the start screen a package does not open the device view", () => {
    bridge.emit("package", { name: "a.vlm" } as never);
    expect(c.state.view).toBe("home");
  });
});

describe("navigation", () => {
  test("a module tab while module tabs are hidden opens Control", async () => {
    openDevice();
    await c.selectTab("wifi");
    expect(c.state.tab).toBe("control");
  });

  test("update mode shows Support with the Recovery disclosure for any other section", async () => {
    // Support opens its Recovery disclosure when it is entered with `recovery`.
    const openRecovery = vi.fn();
    fakePage("support", { enter: openRecovery });
    c.state.fwOnly = "/media/RPI-RP2";
    await c.showDevice();
    expect([c.state.tab, c.state.sec]).toEqual(["device", "support"]);
    await c.selectSection("presets", true);
    expect(c.state.sec).toBe("support");
    expect(openRecovery.mock.calls).toEqual([[{ recovery: true }], [{ recovery: true }]]);
    expect(ui.focused).toBe("support");
    await c.selectTab("control");
    expect(c.state.tab).toBe("device");
  });

  test("leaving the cable section with unsaved changes asks; keep editing changes nothing", async () => {
    openDevice();
    c.state.tab = "device";
    c.state.sec = "cable";
    let allow = false;
    const drop = vi.fn();
    fakePage("cable", { mayLeave: () => Promise.resolve(allow), leave: drop });
    await c.selectTab("control");
    await c.selectSection("info");
    expect([c.state.tab, c.state.sec]).toEqual(["device", "cable"]);
    expect(drop).not.toHaveBeenCalled();
    allow = true;
    await c.selectSection("info");
    expect(c.state.sec).toBe("info");
    expect(drop).toHaveBeenCalled();
  });

  test("Escape stops a motorised cover only without an open dialog", () => {
    openDevice();
    ui.modal = true;
    c.onEscape();
    expect(bridge.called("Stop")).toEqual([]);
    ui.modal = false;
    c.onEscape();
    expect(bridge.called("Stop")).toHaveLength(1);
    c.state.view = "home";
    c.onEscape();
    expect(bridge.called("Stop")).toHaveLength(1);
  });

  test("Disconnect forgets the device, starts a new context and shows the start screen", async () => {
    openDevice();
    bridge.answers.GetStatus = () => status({ connected: false });
    await c.disconnect();
    expect(bridge.calls.map((x) => x.method).slice(0, 2)).toEqual(["Disconnect", "GetStatus"]);
    expect(c.state.device).toBeNull();
    expect(c.state.ctxGen).toBe(1);
    expect(c.state.view).toBe("home");
  });

  test("Disconnect is ignored while flashing", async () => {
    openDevice(device(), status({ busy: "recovery install" }));
    await c.disconnect();
    expect(bridge.called("Disconnect")).toEqual([]);
    expect(c.state.view).toBe("device");
  });
});

describe("pages", () => {
  test("a move leaves the pages it takes off the screen and enters the ones it selects", async () => {
    const log: string[] = [];
    for (const key of ["control", "device", "info", "cable", "support"] as const)
      fakePage(key, { enter: () => void log.push("enter " + key), leave: () => void log.push("leave " + key) });
    openDevice();
    const moves: [string, () => unknown, string[]][] = [
      ["Control again", () => c.selectTab("control"), ["enter control"]],
      ["the Device tab at a section", () => c.selectTab("device", "cable"), ["leave control", "enter cable", "enter device"]],
      ["another section", () => c.selectSection("support"), ["leave cable", "enter support"]],
      ["the Device tab again", () => c.selectTab("device"), ["enter support", "enter device"]],
      ["back to Control", () => c.selectTab("control"), ["leave support", "leave device", "enter control"]],
      ["the start screen", () => c.showStart(), ["leave control"]],
      ["the device view", () => c.showDevice("device"), ["enter info", "enter device"]],
    ];
    for (const [what, move, want] of moves) {
      log.length = 0;
      await move();
      expect(log, what).toEqual(want);
    }
  });

  test("a page that keeps the user stops tab, section and Disconnect before anything is left", async () => {
    const log: string[] = [];
    fakePage("cable", { mayLeave: () => Promise.resolve(false), leave: () => void log.push("leave cable") });
    fakePage("control", { enter: () => void log.push("enter control") });
    openDevice();
    c.state.tab = "device";
    c.state.sec = "cable";
    await c.selectTab("control");
    await c.selectSection("info");
    await c.disconnect();
    expect(log).toEqual([]);
    expect(bridge.called("Disconnect")).toEqual([]);
    expect([c.state.view, c.state.tab, c.state.sec]).toEqual(["device", "device", "cable"]);
  });
});

describe("start-up and card refresh", () => {
  afterEach(() => vi.useRealTimers());

  test("the card list is refreshed at 1500 ms and every 2000 ms on the start screen without dialogs", async () => {
    vi.useFakeTimers();
    c = new Controller(bridge);
    c.attach(ui);
    bridge.answers.Info = () => ({ version: "2.0.0", sim: true });
    bridge.answers.Devices = () => [];
    await c.start();
    expect(c.state.info?.version).toBe("2.0.0");
    const n0 = bridge.called("Devices").length; // showStart refreshes at once
    await vi.advanceTimersByTimeAsync(1500);
    expect(bridge.called("Devices").length).toBe(n0 + 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.called("Devices").length).toBe(n0 + 2);
    ui.modal = true;
    await vi.advanceTimersByTimeAsync(4000);
    expect(bridge.called("Devices").length).toBe(n0 + 2);
    ui.modal = false;
    c.state.view = "device";
    await vi.advanceTimersByTimeAsync(4000);
    expect(bridge.called("Devices").length).toBe(n0 + 2);
  });

  test("a failing refresh is skipped quietly; the next one reads the list", async () => {
    bridge.answers.Devices = () => {
      throw new Error("not available yet: Devices");
    };
    await c.refreshCards();
    expect(ui.banner).toBeNull();
    expect([c.state.cards, c.state.cardsRead]).toEqual([null, false]);
    expect(ui.renders).toBe(0);
    bridge.answers.Devices = () => null;
    await c.refreshCards();
    expect([c.state.cards, c.state.cardsRead]).toEqual([[], true]);
  });

  test("a failing Info keeps going to the start screen", async () => {
    bridge.answers.Info = () => {
      throw new Error("nope");
    };
    await c.start();
    expect(c.state.info).toBeNull();
    expect(c.state.view).toBe("home");
    expect(ui.banner).toBeNull();
  });
});
