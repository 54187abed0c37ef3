import { describe, expect, test } from "vitest";
import {
  autoOffLine, generalLine, headerLines, resolveSection, resolveTab, sectionVisible, stateBadge, tabKeyTarget, visibleGroups,
} from "../src/logic";
import { ctxNow, errorText, moduleRoute, moduleTabsVisible, newState, pct, type PageState } from "../src/state";
import { device, status } from "./fakes";

function page(over: Partial<PageState> = {}): PageState {
  return { ...newState(), view: "device", device: device(), status: status(), ...over };
}
const wifiDev = () => device({ conn: "wifi", address: "vlm-nx.local", cardId: "panel:X" });
const noLight = () => device({ caps: { ...device().caps, light: false } });
const noSettings = () => device({ features: { ...device().features, settings: false } });

describe("state badge, first match", () => {
  test.each([
    ["no device, reconnecting", page({ device: null, status: status({ connected: false, busy: "reconnecting" }) }), "Reconnecting…", "warn", true],
    ["not connected", page({ status: status({ connected: false }) }), "Disconnected", "warn", false],
    ["not connected wins over busy", page({ status: status({ connected: false, busy: "calibration" }) }), "Disconnected", "warn", false],
    ["busy", page({ status: status({ busy: "firmware update", healthy: false }) }), "Firmware update…", "warn", true],
    ["unhealthy", page({ status: status({ healthy: false, moving: true }) }), "No answer", "warn", true],
    ["opening", page({ status: status({ moving: true, direction: -1 }) }), "Opening", "lit", true],
    ["closing", page({ status: status({ moving: true, direction: 1 }) }), "Closing", "lit", true],
    ["moving, direction unknown", page({ status: status({ moving: true, direction: 0 }) }), "Closing", "lit", true],
    ["idle usb", page(), "USB", "lit", false],
    ["idle wifi", page({ device: wifiDev() }), "WiFi", "lit", false],
    ["update mode", page({ device: null, fwOnly: "/media/RPI-RP2" }), "Recovery", "warn", false],
  ])("%s", (_n, s, text, tone, pulse) => {
    expect(stateBadge(s)).toEqual({ text, tone, pulse });
  });
});

describe("header lines", () => {
  test("label, name, address, firmware and the end of the USB serial", () => {
    expect(headerLines(page({ device: device({ name: "Scope A" }) }))).toEqual({
      line: "NX7 · Scope A",
      sub: "/dev/ttyACM0 · firmware 2.1.0 · …5F3A2B21",
    });
  });
  test("no serial over Wi-Fi and empty parts left out", () => {
    expect(headerLines(page({ device: wifiDev() }))).toEqual({ line: "NX7", sub: "vlm-nx.local · firmware 2.1.0" });
    expect(headerLines(page({ device: device({ firmware: "", serial: "" }) })).sub).toBe("/dev/ttyACM0");
  });
  test("update mode shows the drive", () => {
    expect(headerLines(page({ device: null, fwOnly: "E:\\" }))).toEqual({ line: "NX7 · update mode", sub: "E:\\" });
  });
});

describe("sections", () => {
  test.each([
    ["usb with settings", page(), ["info", "firmware", "presets", "cable", "advanced", "support"]],
    ["no light: no presets", page({ device: noLight() }), ["info", "firmware", "cable", "advanced", "support"]],
    ["no settings, no module tabs", page({ device: noSettings() }), ["info", "firmware", "presets", "support"]],
    ["no settings but module tabs", page({ device: { ...noSettings(), conn: "wifi" } }), ["info", "firmware", "presets", "advanced", "support"]],
    ["no device", page({ device: null }), ["info", "firmware", "support"]],
    ["update mode", page({ device: null, fwOnly: "/media/RPI-RP2" }), ["firmware", "support"]],
  ])("visible: %s", (_n, s, keys) => {
    const all = ["info", "firmware", "presets", "cable", "advanced", "support"] as const;
    expect(all.filter((k) => sectionVisible(s, k))).toEqual(keys);
  });

  test("a group without visible items is left out", () => {
    expect(visibleGroups(page({ device: null, fwOnly: "x" })).map((g) => g.label)).toEqual(["System", "Support"]);
    expect(visibleGroups(page({ device: null })).map((g) => g.label)).toEqual(["System", "Support"]);
    expect(visibleGroups(page()).map((g) => g.label)).toEqual(["System", "Settings", "Support"]);
  });

  test.each([
    ["backup", page(), "advanced", false],
    ["diag", page(), "support", true],
    ["recovery", page(), "support", true],
    ["support", page(), "support", false],
    ["presets", page({ device: noLight() }), "info", false],
    ["nonsense", page(), "info", false],
    ["backup", page({ device: noSettings() }), "info", false],
    ["info", page({ device: null, fwOnly: "x" }), "support", true],
    ["presets", page({ device: null, fwOnly: "x" }), "support", true],
    ["firmware", page({ device: null, fwOnly: "x" }), "firmware", false],
  ])("%s lands on its section", (asked, s, sec, recovery) => {
    expect(resolveSection(s, asked)).toEqual({ sec, recovery });
  });
});

describe("tabs", () => {
  test.each([
    ["wifi", page(), "control"],
    ["asiair", page(), "control"],
    ["alpaca", page({ device: wifiDev() }), "alpaca"],
    ["wifi", page({ device: device({ accessory: "WIFI" }) }), "wifi"],
    ["wifi", page({ device: wifiDev(), status: status({ connected: false }) }), "control"],
    ["control", page({ device: null, fwOnly: "x" }), "device"],
    ["device", page(), "device"],
  ] as const)("%s", (asked, s, tab) => {
    expect(resolveTab(s, asked)).toBe(tab);
  });

  test("keyboard: Left/Right wrap, Home/End, only enabled tabs", () => {
    const s = page(); // usb: control and device only
    expect(tabKeyTarget(s, "control", "ArrowRight")).toBe("device");
    expect(tabKeyTarget(s, "device", "ArrowRight")).toBe("control");
    expect(tabKeyTarget(s, "control", "ArrowLeft")).toBe("device");
    const w = page({ device: wifiDev() });
    expect(tabKeyTarget(w, "control", "ArrowRight")).toBe("asiair");
    expect(tabKeyTarget(w, "control", "End")).toBe("device");
    expect(tabKeyTarget(w, "wifi", "Home")).toBe("control");
    expect(tabKeyTarget(w, "control", "Enter")).toBeNull();
    // Update mode disables Control: only Device is left.
    const u = page({ device: null, fwOnly: "x" });
    expect(tabKeyTarget(u, "device", "ArrowRight")).toBe("device");
    expect(tabKeyTarget(u, "device", "Home")).toBe("device");
  });
});

describe("derived values", () => {
  test("module tabs and module route", () => {
    expect(moduleTabsVisible(page())).toBe(false);
    expect(moduleTabsVisible(page({ device: device({ accessory: "WIFI" }) }))).toBe(true);
    expect(moduleTabsVisible(page({ device: wifiDev(), fwOnly: "x" }))).toBe(false);
    expect(moduleRoute(page({ device: device({ accessory: "WIFI" }) }))).toBe(false);
    expect(moduleRoute(page({ device: device({ accessory: "WIFI", features: { ...device().features, moduleBridge: true } }) }))).toBe(true);
    expect(moduleRoute(page({ device: wifiDev(), status: status({ connected: false }) }))).toBe(true);
  });

  test("context key", () => {
    expect(ctxNow(page({ device: null }))).toBe("#0");
    expect(ctxNow(page({ ctxGen: 3 }))).toBe("panel:E66138935F3A2B21|usb|/dev/ttyACM0#3");
  });

  test.each([
    [0, "<1%"], [40, "<1%"], [41, "1%"], [1024, "25%"], [4096, "100%"],
  ])("pct(%i) = %s", (v, want) => expect(pct(v)).toBe(want));

  test.each([
    [new Error("Error: no reply"), "no reply"],
    ["Error: port busy", "port busy"],
    [new Error("wait — calibration in progress"), "wait — calibration in progress"],
    ["Error: Error: twice", "Error: twice"],
    [{ message: "Error: plain object" }, "plain object"],
  ])("error text of %o", (e, want) => expect(errorText(e)).toBe(want));

  test("general status line", () => {
    const g = (over: object) => status({ general: { ...status().general, ...over } });
    expect(generalLine(page({ status: g({ message: "Ready", text: "RDY" }) }))).toEqual({ text: "Ready", warn: false });
    expect(generalLine(page({ status: g({ text: "RDY" }) }))?.text).toBe("RDY");
    expect(generalLine(page({ status: g({}) }))?.text).toBe("Unavailable");
    expect(generalLine(page({ status: { ...g({ message: "Ready", level: "warn" }), healthy: false } }))).toEqual({ text: "Unavailable", warn: true });
    expect(generalLine(page({ status: status({ connected: false }) }))).toBeNull();
  });

  test("light auto-off line", () => {
    const timer = status({ general: { ...status().general, lightTimer: "4:59" } });
    expect(autoOffLine(page({ status: timer }))).toBe("Auto-off in 4:59");
    expect(autoOffLine(page({ status: { ...timer, healthy: false } }))).toBeNull();
    expect(autoOffLine(page({ status: timer, device: noLight() }))).toBeNull();
    expect(autoOffLine(page())).toBeNull();
  });
});
