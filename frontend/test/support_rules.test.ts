import { describe, expect, test } from "vitest";
import { newState, pushLog, type ModuleSnapshot, type PageState } from "../src/state";
import {
  consoleText, histAdd, histDown, histUp, lineVisible, localError, recordingBadge, recordingRows, supportSavedText, VIEW_MAX,
  viewLines, type ConsoleFilter,
} from "../src/support/rules";
import type { LogLine } from "../src/types";
import { bridgedUsb, device, status, wifiDev } from "./fakes";

const line = (kind: string, text: string, poll = false, time = "10:00:00.000"): LogLine => ({ time, kind, text, poll });

describe("support file status", () => {
  test.each<[string, Parameters<typeof supportSavedText>[0], string]>([
    ["cancelled", { saved: false }, ""],
    ["no answer", null, ""],
    ["every source", { saved: true, name: "NX7-support-20270102-101500.json", unavailable: [] }, "Support file saved (NX7-support-20270102-101500.json)."],
    ["null list", { saved: true, name: "s.json", unavailable: null }, "Support file saved (s.json)."],
    [
      "sources missing",
      { saved: true, name: "s.json", unavailable: ["Wi-Fi module", "Session recording"] },
      "Support file saved (s.json) with unavailable sources identified: Wi-Fi module, Session recording.",
    ],
  ])("%s", (_what, answer, want) => expect(supportSavedText(answer)).toBe(want));
});

describe("console filter", () => {
  const kinds = ["tx", "rx", "info", "warn", "error"];
  test.each<[ConsoleFilter, boolean, string[]]>([
    ["all", false, ["tx", "rx", "info", "warn", "error"]],
    ["cmd", false, ["tx", "rx"]],
    ["err", false, ["warn", "error"]],
  ])("%s shows %j", (filter, showPolling, shown) => {
    expect(kinds.filter((k) => lineVisible(line(k, "x"), { filter, showPolling }))).toEqual(shown);
    // Polling lines stay hidden until Show polling is on, whatever the filter.
    expect(kinds.filter((k) => lineVisible(line(k, "x", true), { filter, showPolling: false }))).toEqual([]);
    expect(kinds.filter((k) => lineVisible(line(k, "x", true), { filter, showPolling: true }))).toEqual(shown);
  });

  test("a redraw shows the last 1500 visible lines", () => {
    const logs: LogLine[] = [];
    for (let i = 0; i < 2000; i++) logs.push(line(i % 2 ? "tx" : "info", String(i)));
    const all = viewLines(logs, { filter: "all", showPolling: false });
    expect(all.length).toBe(VIEW_MAX);
    expect(all[0].text).toBe("500");
    expect(all.at(-1)!.text).toBe("1999");
    const cmd = viewLines(logs, { filter: "cmd", showPolling: false });
    expect(cmd.length).toBe(1000);
    expect(cmd[0].text).toBe("1");
  });

  test("the 3001st stored line drops the oldest 1000", () => {
    const s = newState();
    for (let i = 0; i < 3000; i++) pushLog(s, line("rx", String(i)));
    expect(s.logs.length).toBe(3000);
    pushLog(s, line("rx", "3000"));
    expect(s.logs.length).toBe(2001);
    expect(s.logs[0].text).toBe("1000");
  });

  test("copied text: time, kind in capitals, text", () => {
    expect(consoleText([line("tx", "[GPOS]", false, "10:01:02.003"), line("rx", "(270)", false, "10:01:02.010")])).toBe(
      "10:01:02.003 TX [GPOS]\n10:01:02.010 RX (270)",
    );
  });

  test("a local error line carries hours, minutes and seconds", () => {
    expect(localError("not connected", new Date(2027, 0, 2, 9, 5, 7))).toEqual({
      time: "09:05:07", kind: "error", text: "not connected", poll: false,
    });
  });
});

describe("command history", () => {
  test("Up walks back newest first, Down past the newest empties the field", () => {
    const s = newState();
    expect(histUp(s)).toBeNull();
    expect(histDown(s)).toBe("");
    for (const c of ["GPOS", "GACC", "gbrt"]) histAdd(s, c);
    expect(s.histPos).toBe(3);
    expect([histUp(s), histUp(s), histUp(s)]).toEqual(["gbrt", "GACC", "GPOS"]);
    expect(histUp(s)).toBeNull();
    expect(s.histPos).toBe(0);
    expect([histDown(s), histDown(s), histDown(s), histDown(s)]).toEqual(["GACC", "gbrt", "", ""]);
    // A new command puts the position after the end again.
    histUp(s);
    histAdd(s, "GVER");
    expect(histUp(s)).toBe("GVER");
  });
});

describe("module recording card", () => {
  const withModule = (debug: Record<string, unknown> | null, dev = wifiDev()): PageState => {
    const s = newState();
    s.device = dev;
    s.status = status();
    s.module = { debug } as ModuleSnapshot;
    return s;
  };
  test.each<[string, PageState, string, [string, string][]]>([
    [
      "recording",
      withModule({ enabled: true, available: true, event_count: 12, sample_count: 3, events_overwritten: 0 }),
      "Recording",
      [["Status", "Recording now"], ["Events", "12"], ["Summaries", "3"]],
    ],
    [
      "stopped with a kept recording, memory full",
      withModule({ enabled: false, available: true, event_count: 500, sample_count: "7", events_overwritten: 40 }),
      "Stopped · kept",
      [["Status", "Stopped — recording kept until the module restarts"], ["Events", "500"], ["Overwritten", "40 oldest events (memory full)"]],
    ],
    ["off", withModule({ enabled: false, available: false }), "Off", [["Status", "Not recording"]]],
    ["no debug section", withModule(null), "Off", [["Status", "Not recording"]]],
    [
      "USB without a module session",
      withModule({ enabled: true }, device({ accessory: "WIFI" })),
      "Unavailable",
      [["Module", "Connected to the panel"]],
    ],
  ])("%s", (_what, s, badge, rows) => {
    expect(recordingBadge(s).text).toBe(badge);
    expect(recordingRows(s, s.device?.conn === "wifi" ? "Connected" : "Connected to the panel")).toEqual(rows);
  });

  test("over the panel's bridge the module is reachable once a snapshot is there", () => {
    const s = withModule({ enabled: false, available: true }, bridgedUsb());
    expect(recordingBadge(s).text).toBe("Stopped · kept");
    s.module = null;
    expect(recordingBadge(s).text).toBe("Unavailable");
  });
});
