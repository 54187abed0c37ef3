// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { connectionText, panelRows } from "../src/device/rules";
import { newState, type PageState } from "../src/state";
import type { DeviceInfo, Status } from "../src/types";
import { deferred, device, flush, status } from "./fakes";
import {
  answerConfirm, bridgedUsb, button, cardOf, harness, hasButton, openInfo, rows, snapshot, wifiDev, type Harness,
} from "./device-fixtures";

let t: Harness;
beforeEach(() => {
  t = harness();
});
afterEach(() => {
  vi.useRealTimers();
});

const section = () => document.getElementById("sec-info")!;
const panelCard = () => section().querySelector<HTMLElement>(".panel-card")!;
const moduleCard = () => section().querySelector<HTMLElement>(".module-card")!;
const connCard = () => section().querySelector<HTMLElement>(".conn-card")!;

function stateWith(d: Partial<DeviceInfo>, st: Partial<Status> = {}): PageState {
  const s = newState();
  s.device = device(d);
  s.status = status(st);
  return s;
}

describe("panel card", () => {
  test.each([
    ["v2, everything reported", {}, {}, { Product: "NX7", Serial: "E66138935F3A2B21", Firmware: "2.1.0", Communication: "Connected" }],
    [
      "legacy protocol, missing commands sorted",
      { protocol: "v1", missing: ["SCBF", "PRST"], product: 9, panelSerial: "", firmware: "" },
      {},
      {
        Product: "Unknown (9)", Serial: "Not reported yet", Firmware: "—", Communication: "Connected",
        Protocol: "Legacy (1.0.14.2 or older)", "Not supported": "PRST, SCBF (older firmware)",
      },
    ],
    ["reconnecting", {}, { connected: false, busy: "reconnecting" }, { Communication: "Reconnecting…" }],
    ["disconnected", {}, { connected: false }, { Communication: "Disconnected" }],
    ["no answer", {}, { healthy: false }, { Communication: "Unavailable" }],
  ] as [string, Partial<DeviceInfo>, Partial<Status>, Record<string, string>][])("%s", (_, d, st, want) => {
    const got = Object.fromEntries(panelRows(stateWith(d, st)));
    expect(got).toMatchObject(want);
    if (!("Protocol" in want)) expect(got).not.toHaveProperty("Protocol");
    if (!("Not supported" in want)) expect(got).not.toHaveProperty("Not supported");
  });

  test("shows title, badge and rows; restart asks, then reboots with a toast", async () => {
    await openInfo(t, device({ protocol: "v1" }));
    expect(panelCard().querySelector(".info-title")?.textContent).toBe("NX7 panel");
    expect(panelCard().querySelector(".badge")?.textContent).toBe("Connected");
    expect(rows(panelCard()).Protocol).toBe("Legacy (1.0.14.2 or older)");
    button("Restart panel", panelCard()).click();
    await flush();
    expect(document.querySelector("dialog.confirm[open] .modal-text")?.textContent).toBe(
      "The panel restarts and reconnects in a few seconds. A moving cover stops.",
    );
    await answerConfirm("Restart");
    expect(t.bridge.called("Reboot")).toHaveLength(1);
    expect(t.ui.toasts.el.textContent).toContain("Panel restarted");
  });

  test("restart is off while busy", async () => {
    await openInfo(t, device());
    t.bridge.emit("status", status({ busy: "calibration" }));
    expect(button("Restart panel", panelCard()).disabled).toBe(true);
  });
});

describe("Wi-Fi module card", () => {
  test("hidden without module tabs: the panel card takes the full width", async () => {
    await openInfo(t, device());
    expect(moduleCard().hidden).toBe(true);
    expect(panelCard().classList.contains("wide")).toBe(true);
  });

  test("over USB without the module bridge: the reason and the panel session, no read", async () => {
    await openInfo(t, device({ accessory: "WIFI" }));
    expect(moduleCard().hidden).toBe(false);
    expect(moduleCard().querySelector(".badge")?.textContent).toBe("Connected to the panel");
    expect(rows(moduleCard())).toEqual({ "Panel session": "Active" });
    expect(moduleCard().querySelector(".info-text")?.textContent).toBe("This panel firmware cannot reach the module over USB.");
    expect(t.bridge.called("ModuleState")).toHaveLength(0);
    expect(hasButton("Restart module", moduleCard())).toBe(false);
  });

  test("over Wi-Fi before a snapshot: the device's own description, then the module's", async () => {
    const read = deferred<unknown>();
    t.bridge.answers.ModuleState = () => read.promise;
    await openInfo(t, wifiDev({ name: "Roof", moduleId: "MOD1", moduleVersion: "" }));
    expect(moduleCard().querySelector(".badge")?.textContent).toBe("Connected");
    expect(rows(moduleCard())).toEqual({ "Display name": "Roof", Identity: "MOD1", Firmware: "—", "Local hostname": "vlm-nx.local" });
    expect(moduleCard().querySelector(".info-text")?.textContent).toBe("Reading the module…");
    expect(t.bridge.called("ModuleState")).toHaveLength(1);

    read.resolve(snapshot({ settings: { name: "", hostname: "obs" } }));
    await flush();
    expect(rows(moduleCard())).toEqual({ "Device name": "—", "Local hostname": "obs.local", Identity: "MOD1", Firmware: "1.4.0" });
    expect(moduleCard().querySelector<HTMLElement>(".info-text")!.hidden).toBe(true);
    expect(hasButton("Restart module", moduleCard())).toBe(true);
  });

  test("a failed read says why and is not repeated on every render", async () => {
    t.bridge.answers.ModuleState = () => {
      throw new Error("Error: the Wi-Fi module is not reachable");
    };
    await openInfo(t, bridgedUsb());
    expect(moduleCard().querySelector(".info-text")?.textContent).toBe("The module could not be read: the Wi-Fi module is not reachable");
    t.bridge.emit("status", status({ position: 100 }));
    t.bridge.emit("status", status({ position: 200 }));
    await flush();
    expect(t.bridge.called("ModuleState")).toHaveLength(1);
    expect(t.ui.bannerShown).toBeNull();
  });

  test("Edit is off during module maintenance; restart asks and sends the operation", async () => {
    t.bridge.answers.ModuleState = () => snapshot({ maintenance: true });
    await openInfo(t, wifiDev());
    const [editName, editHost] = [...moduleCard().querySelectorAll<HTMLButtonElement>(".identity-rows button")];
    expect([editName.disabled, editHost.disabled]).toEqual([true, true]);
    button("Restart module", moduleCard()).click();
    await answerConfirm("Restart module");
    expect(t.bridge.called("ModuleOp")[0].args).toEqual(["module.restart", { confirm: true }]);
    expect(t.ui.toasts.el.textContent).toContain("Wi-Fi module restarting");
  });
});

describe("connection card", () => {
  test.each([
    ["USB while the module is active", { conn: "usb" }, { wifiActive: true }, true, "Wi-Fi is also connected. USB commands take precedence."],
    ["USB with a Wi-Fi route", { conn: "usb" }, {}, true, "The same panel and settings are available on either route."],
    ["Wi-Fi alone", { conn: "wifi" }, {}, false, "Connect a USB cable to use the panel over USB as well."],
    ["USB alone", { conn: "usb" }, {}, false, ""],
  ] as [string, Partial<DeviceInfo>, Partial<Status>, boolean, string][])("%s", (_, d, st, other, want) => {
    const s = stateWith(d, st);
    const kind = s.device!.conn === "usb" ? "wifi" : "usb";
    s.cards = [cardOf(s.device!, other ? [{ kind, address: "x", present: true, note: "" }] : [])];
    expect(connectionText(s)).toBe(want);
  });

  test("a route with a note or not present is not offered", () => {
    const s = stateWith({});
    for (const r of [{ present: false, note: "" }, { present: true, note: "busy elsewhere" }]) {
      s.cards = [cardOf(s.device!, [{ kind: "wifi", address: "x", ...r }])];
      expect(connectionText(s)).toBe("");
    }
  });

  test("a Wi-Fi route found after opening is offered within 5 seconds", async () => {
    const d = device();
    const usbOnly = cardOf(d, [{ kind: "usb", address: d.address, present: true, note: "" }]);
    const both = cardOf(d, [...usbOnly.routes!, { kind: "wifi", address: "vlm-nx.local", present: true, note: "" }]);
    let cards = [usbOnly];
    t.bridge.answers.Devices = () => cards;
    await openInfo(t, d);
    expect(connCard().querySelector(".info-title")?.textContent).toBe("Connected over USB (/dev/ttyACM0)");
    expect(connCard().querySelector(".badge")?.textContent).toBe("USB");
    expect(hasButton("Use Wi-Fi", connCard())).toBe(false);
    const before = t.bridge.called("Devices").length;
    cards = [both];
    // Renders in between do not read more often than every 5 s.
    t.bridge.emit("status", status({ position: 10 }));
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.bridge.called("Devices").length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(hasButton("Use Wi-Fi", connCard())).toBe(true);
    expect(connCard().querySelector(".info-text")?.textContent).toBe("The same panel and settings are available on either route.");
    expect(t.bridge.called("Devices").every((c) => c.args.length === 0)).toBe(true);
  });

  test("the card list is not read once Information is left, and a late list is dropped", async () => {
    const d = device();
    const late = deferred<unknown>();
    t.bridge.answers.Devices = () => late.promise;
    await openInfo(t, d);
    const before = t.c.state.cards;
    t.c.state.ctxGen++;
    late.resolve([cardOf(d, [{ kind: "wifi", address: "h", present: true, note: "" }])]);
    await flush();
    expect(t.c.state.cards).toBe(before);
    await t.c.selectSection("support");
    const n = t.bridge.called("Devices").length;
    await vi.advanceTimersByTimeAsync(20000);
    expect(t.bridge.called("Devices").length).toBe(n);
  });

  test.each(["firmware update", "recovery install"])("the card list is not read while a %s runs", async (busy) => {
    const d = device();
    t.bridge.answers.Devices = () => [cardOf(d, [{ kind: "usb", address: d.address, present: true, note: "" }])];
    await openInfo(t, d);
    t.bridge.emit("status", status({ busy }));
    const n = t.bridge.called("Devices").length;
    await vi.advanceTimersByTimeAsync(20000);
    expect(t.bridge.called("Devices").length).toBe(n);
    t.bridge.emit("status", status());
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.bridge.called("Devices").length).toBeGreaterThan(n);
  });

  test("switching to Wi-Fi reopens the panel there on the same section", async () => {
    const d = device();
    const card = cardOf(d, [
      { kind: "usb", address: d.address, present: true, note: "" },
      { kind: "wifi", address: "vlm-nx.local", present: true, note: "" },
    ]);
    t.bridge.answers.Devices = () => [card];
    t.c.state.settings = null;
    await openInfo(t, d);
    const next = wifiDev({ cardId: d.cardId });
    t.bridge.answers.ConnectRoute = () => next;
    t.bridge.answers.GetStatus = () => status();
    t.bridge.answers.ModuleState = () => snapshot();
    t.c.state.presets = { available: true, named: true, revision: 1, entries: null, reason: "" };
    const gen = t.c.state.ctxGen;
    t.bridge.answers.Devices = () => null;
    button("Use Wi-Fi", connCard()).click();
    await flush();
    expect(document.querySelector("dialog.confirm[open] .modal-text")?.textContent).toBe(
      "The current connection is closed and the panel is opened again over its Wi-Fi module. Nothing running is resumed.",
    );
    await answerConfirm("Switch");
    await flush();
    expect(t.bridge.called("ConnectRoute")[0].args).toEqual([d.cardId, "wifi"]);
    expect(t.c.state.ctxGen).toBeGreaterThan(gen);
    expect(t.c.state.device).toBe(next);
    expect(t.c.state.presets).toBeNull();
    expect([t.c.state.view, t.c.state.tab, t.c.state.sec]).toEqual(["device", "device", "info"]);
    // No list came back: the old one stays.
    expect(t.c.state.cards).toEqual([card]);
    expect(t.ui.toasts.el.textContent).toContain("Connected over Wi-Fi");
    expect(connCard().querySelector(".info-title")?.textContent).toBe("Connected over Wi-Fi (vlm-nx.local)");
  });
});
