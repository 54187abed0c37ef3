import { describe, expect, test } from "vitest";
import {
  activityBadge, configPatch, connectionBadge, coverLists, deviceLine, deviceTitle, errorLine, filterMark, filterOf,
  filterPosition, flatSummary, inactivityClosure, inactivitySummary, isSelected, scanHasRun, scanProgress, selectRefusal,
  slotValue, toggleInEffect, type EditorInput,
} from "../src/module/asiair_rules";
import type { AirToggle, AsiairDevice, ModuleAsiair, ModuleSettings } from "../src/state";

describe("connection texts", () => {
  test.each<[string, string, string]>([
    ["", "Disconnected", ""],
    ["Connected", "Connected", "lit"],
    ["Connecting", "Connecting", "warn"],
    ["Retrying", "Retrying", "warn"],
    ["Waiting for network", "Waiting for network", "warn"],
    ["Disconnected", "Disconnected", ""],
  ])("badge for %j", (conn, text, tone) => {
    expect(connectionBadge(conn)).toEqual({ text, tone });
  });

  test.each([
    ["Connection closed", ""],
    ["Disconnected by user", ""],
    ["Host unreachable", "Host unreachable"],
    [undefined, ""],
  ])("error line for %j", (err, want) => {
    expect(errorLine(err)).toBe(want);
  });
});

describe("scan texts", () => {
  const dev = (over: Partial<AsiairDevice> = {}): AsiairDevice => ({ name: "Rig", ip: "10.0.0.7", mac: "A4:CF:12:00:00:01", firmware: "2.3", status: "verified", ...over });

  test.each<[string, ModuleAsiair, string]>([
    ["running, phase and count", { scanning: true, scan_phase: "Checking addresses", scan_done: 3, scan_total: 40 }, "Checking addresses · 3 / 40"],
    ["running, nothing known", { scanning: true, scan_phase: "" }, "Searching for devices"],
    ["idle before any scan", { scan_phase: "Idle" }, ""],
    ["finished empty", { scan_finished: true, scan_phase: "Scan complete", devices: [] }, "Scan complete · No ASIAIR devices found."],
    ["finished empty after a cancel", { scan_finished: true, scan_phase: "Scan CANCELLED", devices: [] }, "Scan CANCELLED"],
    ["finished with an error", { scan_finished: true, scan_phase: "Idle", scan_error: "No network" }, "No network"],
    ["finished with devices", { scan_finished: true, scan_phase: "Idle", devices: [dev()] }, ""],
  ])("progress: %s", (_what, a, want) => {
    expect(scanProgress(a)).toBe(want);
  });

  test.each<[ModuleAsiair, boolean]>([
    [{}, false],
    [{ scan_id: 0 }, false],
    [{ scan_id: 4 }, true],
    [{ scan_finished: true }, true],
    [{ scanning: true }, true],
    [{ devices: [dev()] }, true],
  ])("a scan has run: %j", (a, want) => {
    expect(scanHasRun(a)).toBe(want);
  });

  test.each<[Partial<AsiairDevice>, string, string, string]>([
    [{}, "Rig", "10.0.0.7 · Firmware 2.3 · Available", ""],
    [{ name: "", firmware: "", status: "busy" }, "ASIAIR · 10.0.0.7", "10.0.0.7 · Busy", "This ASIAIR is busy"],
    [{ status: "unverified" }, "Rig", "10.0.0.7 · Firmware 2.3 · Could not verify", "This device could not be verified as an ASIAIR"],
    [{ status: undefined }, "Rig", "10.0.0.7 · Firmware 2.3 · Could not verify", "This device could not be verified as an ASIAIR"],
  ])("device row %j", (over, title, line, refusal) => {
    const d = dev(over);
    expect([deviceTitle(d), deviceLine(d), selectRefusal(d)]).toEqual([title, line, refusal]);
  });

  test("the saved device is known by its MAC in any letter case, not by its address", () => {
    expect(isSelected(dev({ ip: "10.0.0.99" }), "a4:cf:12:00:00:01")).toBe(true);
    expect(isSelected(dev({ mac: "a4:cf:12:00:00:02" }), "a4:cf:12:00:00:01")).toBe(false);
    expect(isSelected(dev({ mac: "" }), "")).toBe(false);
  });
});

describe("plan settings texts", () => {
  test.each<[ModuleSettings, string, string]>([
    [{}, "Light", "Flat, Bias, Dark"],
    [{ air_close_bias: false }, "Light, Bias", "Flat, Dark"],
    [{ air_close_dark: false }, "Light, Dark", "Flat, Bias"],
    [{ air_close_bias: false, air_close_dark: false }, "Light, Bias, Dark", "Flat"],
  ])("cover lists for %j", (set, open, close) => {
    expect(coverLists(set)).toEqual({ open, close });
  });

  test.each<[ModuleSettings, string, string[]]>([
    [{ air_brightness: 800 }, "Uses brightness 800 for all Flats.", []],
    [{}, "Uses brightness 500 for all Flats.", []],
    [
      { air_brightness: 700, air_filter_enabled: true, air_slot_brightness: [100, 0, 2.5, "x", 900, 1, 2, 3] },
      "Uses the 5-slot EFW brightness table for Flats. Default brightness is 700 if a slot is unavailable.",
      ["Slot 1 100", "Slot 2 0 (off)", "Slot 3 500", "Slot 4 500", "Slot 5 900"],
    ],
    [
      { air_filter_enabled: true, air_wheel_size: 7, air_slot_brightness: [1, 2, 3, 4, 5, 6, 7, 8] },
      "Uses the 7-slot EFW brightness table for Flats. Default brightness is 500 if a slot is unavailable.",
      ["Slot 1 1", "Slot 2 2", "Slot 3 3", "Slot 4 4", "Slot 5 5", "Slot 6 6", "Slot 7 7"],
    ],
  ])("flat illumination %#", (set, text, slots) => {
    expect(flatSummary(set)).toEqual({ text, slots });
  });

  test.each<[ModuleSettings, string]>([
    [{ idle_enabled: true, idle_minutes: 1 }, "After 1 minute without imaging activity, the light turns off and the cover closes."],
    [{ idle_enabled: true, idle_minutes: 45 }, "After 45 minutes without imaging activity, the light turns off and the cover closes."],
    [{ idle_enabled: false, idle_minutes: 45 }, "Automatic closure after inactivity is off."],
  ])("inactivity %j", (set, want) => {
    expect(inactivitySummary(set)).toBe(want);
  });

  test("a slot's value is the stored whole number, else 500", () => {
    expect([0, 1, 2, 3].map((i) => slotValue({ air_slot_brightness: [0, 4096, 12.5, null] }, i))).toEqual([0, 4096, 500, 500]);
    expect(slotValue({}, 7)).toBe(500);
  });
});

describe("plan switch change", () => {
  const t = (over: Partial<AirToggle> = {}): AirToggle => ({ ctx: "c", boot: "b", want: true, pending: false, doneAt: 1000, ...over });
  test.each<[string, AirToggle | null, string, string, number, number, boolean]>([
    ["none", null, "c", "b", 0, 1000, false],
    ["saving", t({ pending: true, doneAt: 0 }), "c", "b", 5000, 99_000, true],
    ["saved, no read since", t(), "c", "b", 900, 1500, true],
    ["saved, a read begun after it", t(), "c", "b", 1001, 1500, false],
    ["saved, a read begun at the same moment", t(), "c", "b", 1000, 1500, true],
    ["saved 15 s ago", t(), "c", "b", 900, 16_000, false],
    ["another context", t({ pending: true }), "d", "b", 0, 1000, false],
    ["the module restarted", t({ pending: true }), "c", "b2", 0, 1000, false],
  ])("%s", (_what, toggle, ctx, boot, readAt, now, want) => {
    expect(toggleInEffect(toggle, ctx, boot, readAt, now)).toBe(want);
  });
});

describe("current activity", () => {
  const conn: ModuleAsiair = { connection: "Connected", activity_age_ms: 0 };
  test.each<[string, boolean, ModuleAsiair, boolean, string]>([
    ["automation off", false, conn, true, "Automation off"],
    ["not connected", true, { connection: "Retrying" }, true, "Waiting for connection"],
    ["command error", true, { ...conn, command_error: "cover stuck" }, false, "Command rejected"],
    ["panel busy", true, conn, false, "Waiting for panel"],
    ["all well", true, conn, true, "Listening"],
  ])("badge: %s", (_what, enabled, a, ctl, want) => {
    expect(activityBadge(enabled, a, ctl)).toBe(want);
  });

  const idle: ModuleSettings = { idle_enabled: true, idle_minutes: 30 };
  test.each<[string, boolean, ModuleAsiair, ModuleSettings, string]>([
    ["off", false, conn, idle, "Suspended"],
    ["not connected", true, { connection: "Connecting" }, idle, "Suspended"],
    ["inactivity off", true, conn, { idle_enabled: false }, "Disabled"],
    ["command error", true, { ...conn, command_error: "x" }, idle, "Action not completed"],
    ["completed", true, { ...conn, inactivity_complete: true }, idle, "Completed"],
    ["fresh", true, conn, idle, "30 min"],
    ["rounds up", true, { ...conn, activity_age_ms: 60_001 }, idle, "29 min"],
    ["never below zero", true, { ...conn, activity_age_ms: 99_000_000 }, idle, "0 min"],
  ])("inactivity closure: %s", (_what, enabled, a, set, want) => {
    expect(inactivityClosure(enabled, a, set)).toBe(want);
  });

  test.each<[string, ModuleAsiair["filter"], boolean, number, string]>([
    ["absent", undefined, false, 5, "no filter wheel or slot 1"],
    ["current", { slot: 3, state: "current" }, false, 5, "Slot 3"],
    ["last known", { slot: 2, state: "moving" }, false, 5, "Slot 2 · Last known"],
    ["last known without a slot", { slot: 0, state: "moving" }, false, 5, "Unknown"],
    ["unknown", { slot: 0, state: "unknown" }, false, 5, "Unknown"],
    ["unknown, per filter", { slot: 0, state: "unknown" }, true, 5, "Unknown · using default brightness"],
    ["outside the wheel", { slot: 7, state: "current" }, true, 5, "Slot 7 · outside configured EFW · using default brightness"],
    ["outside, last known", { slot: 8, state: "moving" }, true, 7, "Slot 8 · Last known · outside configured EFW · using default brightness"],
    ["inside the wheel", { slot: 7, state: "current" }, true, 7, "Slot 7"],
    ["assumed, per filter", undefined, true, 5, "no filter wheel or slot 1"],
  ])("filter position: %s", (_what, filter, perFilter, wheel, want) => {
    expect(filterPosition(filterOf({ filter }), perFilter, wheel)).toBe(want);
  });

  test.each<[ModuleAsiair["filter"], ReturnType<typeof filterMark>]>([
    [{ slot: 2, state: "current" }, { slot: 2, tone: "cur", word: "Current" }],
    [undefined, { slot: 1, tone: "warn", word: "Assumed" }],
    [{ slot: 4, state: "moving" }, { slot: 4, tone: "warn", word: "Last known" }],
    [{ slot: 0, state: "unknown" }, null],
  ])("marked table row for %j", (filter, want) => {
    expect(filterMark(filterOf({ filter }))).toEqual(want);
  });
});

describe("configuration sent by the editor", () => {
  const input = (over: Partial<EditorInput> = {}): EditorInput => ({
    brightness: 600, closeBias: true, closeDark: false, perFilter: true, wheel: 7,
    slots: [10, 20, 30, 40, 50, 60, 70, NaN], idle: true, idleMinutes: 15, ...over,
  });
  const stored: ModuleSettings = { air_slot_brightness: [1, 2, 3, 4, 5, 6, 7, 4000], idle_minutes: 90 };

  test("every member and all eight slots go out; an unreadable field keeps the stored value", () => {
    expect(configPatch(input(), stored)).toEqual({
      air_brightness: 600, air_close_bias: true, air_close_dark: false, air_filter_enabled: true, air_wheel_size: 7,
      air_slot_brightness: [10, 20, 30, 40, 50, 60, 70, 4000], idle_enabled: true, idle_minutes: 15,
    });
  });

  test.each<[number, ModuleSettings, number]>([
    [NaN, stored, 90],
    [0, stored, 90],
    [NaN, {}, 30],
    [NaN, { idle_minutes: 5000 }, 30],
  ])("timeout field %j with stored %j sends %j", (minutes, set, want) => {
    expect(configPatch(input({ idle: false, idleMinutes: minutes }), set).idle_minutes).toBe(want);
  });

  test("never the legacy filter order", () => {
    expect(Object.keys(configPatch(input(), { ...stored, air_filter_order: [1, 2] }))).not.toContain("air_filter_order");
  });
});
