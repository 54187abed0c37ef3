import { describe, expect, test } from "vitest";
import {
  apPasswordError, distinctNetworks, mergeSnapshot, networkChange, qualityLine, scanErrorText, sectionsFor, signalText,
  validIPv4,
} from "../src/module/rules";
import { utf8Bytes } from "../src/settings/rules";

const addr = { ip: "", mask: "", gateway: "", dns: "" };
const good = { ip: " 192.168.1.20 ", mask: "255.255.255.0", gateway: "192.168.1.1", dns: "10.0.0.1" };

describe("network change", () => {
  test.each<[string, string, string, boolean, typeof addr, string | Record<string, unknown>]>([
    ["empty name", "  ", "", false, addr, "Enter the network name."],
    ["32 bytes", "a".repeat(32), "", false, addr, { ssid: "a".repeat(32), password: "", manual_ip: false }],
    ["33 bytes of eleven three-byte letters", "語".repeat(11), "", false, addr, "The network name has at most 32 bytes."],
    ["name trimmed", "  Home  ", "pw", false, addr, { ssid: "Home", password: "pw", manual_ip: false }],
    ["password of 63 bytes", "Home", "p".repeat(63), false, addr, { ssid: "Home", password: "p".repeat(63), manual_ip: false }],
    ["password of 64 bytes", "Home", "p".repeat(64), false, addr, "The Wi-Fi password has at most 63 bytes."],
    ["32 two-byte letters are 64 bytes", "Home", "é".repeat(32), false, addr, "The Wi-Fi password has at most 63 bytes."],
    ["password as typed, blanks kept", "Home", " a b ", false, addr, { ssid: "Home", password: " a b ", manual_ip: false }],
    [
      "manual addresses trimmed",
      "Home", "", true, good,
      { ssid: "Home", password: "", manual_ip: true, ip: "192.168.1.20", mask: "255.255.255.0", gateway: "192.168.1.1", dns: "10.0.0.1" },
    ],
    ["a group above 255", "Home", "", true, { ...good, ip: "192.168.1.256" }, "Enter a valid IP address, subnet mask, gateway and DNS server."],
    ["an empty DNS", "Home", "", true, { ...good, dns: "" }, "Enter a valid IP address, subnet mask, gateway and DNS server."],
  ])("%s", (_what, name, pw, manual, a, want) => {
    const r = networkChange(name, pw, manual, a);
    if (typeof want === "string") expect(r).toEqual({ error: want });
    else expect(r).toEqual({ change: want });
  });
});

test.each<[string, boolean]>([
  ["10.0.0.1", true], ["255.255.255.255", true], ["192.168.1.256", false], ["1.2.3", false], ["1.2.3.4.5", false],
  ["1234.1.1.1", false], ["a.b.c.d", false], ["", false], [" 1.2.3.4", false],
])("IPv4 %j: %s", (t, ok) => expect(validIPv4(t)).toBe(ok));

describe("direct-access password", () => {
  test.each<[string, string, string]>([
    ["7 characters", "1234567", "Use 8–63 characters."],
    ["8 characters", "12345678", ""],
    ["63 characters", "x".repeat(63), ""],
    ["64 characters", "x".repeat(64), "Use 8–63 characters."],
    ["31 two-byte letters (62 bytes)", "é".repeat(31), ""],
    ["32 two-byte letters (64 bytes)", "é".repeat(32), "The password has at most 63 bytes."],
    ["four four-byte letters are 4 characters", "😀".repeat(4), "Use 8–63 characters."],
  ])("%s", (_what, pw, err) => expect(apPasswordError(pw)).toBe(err));

  test("bytes are counted in UTF-8", () => {
    expect(utf8Bytes("aé語😀")).toBe(1 + 2 + 3 + 4);
  });
});

test.each<[string, string]>([
  ["scan failed: radio busy", "radio busy"],
  ["Scan Failed radio busy", "radio busy"],
  ["SCAN FAILED:   timeout", "timeout"],
  ["timeout", "timeout"],
  ["the scan failed", "the scan failed"],
])("scan error %j reads %j", (err, want) => expect(scanErrorText(err)).toBe(want));

test("one row per name, the first record winning, empty names left out", () => {
  const list = [
    { ssid: "A", rssi: -40, bssid: "aa" },
    { ssid: "", rssi: -30 },
    { ssid: "B", rssi: -70 },
    { ssid: "A", rssi: -20, bssid: "bb" },
  ];
  expect(distinctNetworks(list)).toEqual([{ ssid: "A", rssi: -40, bssid: "aa" }, { ssid: "B", rssi: -70 }]);
  expect(distinctNetworks(null)).toEqual([]);
});

test.each<[string, unknown]>([["an object", { ssid: "A" }], ["a number", 4], ["a text", "A"], ["null records", [null, 5, "A", { ssid: 7 }]]])(
  "a scan list given as %s holds no rows",
  (_what, list) => expect(distinctNetworks(list)).toEqual([]),
);

test.each<[string, object, string]>([
  ["both", { ssid: "A", rssi: -40, bssid: "aa" }, "Signal: -40 dBm · BSSID: aa"],
  ["no signal strength", { ssid: "A", bssid: "aa" }, "BSSID: aa"],
  ["a signal strength as text", { ssid: "A", rssi: "-61" }, "Signal: -61 dBm"],
  ["nothing known", { ssid: "A", rssi: "weak", bssid: 5 }, ""],
])("scan row signal, %s", (_what, rec, want) => expect(signalText(distinctNetworks([rec])[0])).toBe(want));

test.each<[string, unknown, string]>([
  ["scan error first", { scan_error: "busy", connected: true, rssi: -50 }, "busy"],
  ["connected with BSSID", { connected: true, rssi: -50, bssid: "aa:bb" }, "2.4 GHz · -50 dBm · BSSID: aa:bb"],
  ["connected without BSSID", { connected: true, rssi: -61 }, "2.4 GHz · -61 dBm"],
  ["not connected", { connected: false }, "Direct access is available"],
  ["nothing read", null, "Direct access is available"],
  ["connected, no signal strength", { connected: true, bssid: "aa:bb" }, "2.4 GHz · BSSID: aa:bb"],
  ["a numeric scan error is no text", { scan_error: 3, connected: true, rssi: "-48" }, "2.4 GHz · -48 dBm"],
  ["an object scan error is no text", { scan_error: { code: 3 }, connected: false }, "Direct access is available"],
  ["connected as text is not connected", { connected: "true", rssi: -50 }, "Direct access is available"],
  ["a section that is no object", 7, "Direct access is available"],
])("quality line: %s", (_what, n, want) => expect(qualityLine(n)).toBe(want));

test.each<[string, string, string[]]>([
  ["device", "control", ["settings", "asiair", "diagnostics"]],
  ["device", "asiair", ["settings", "asiair", "panel"]],
  ["device", "wifi", ["settings", "network"]],
  ["device", "alpaca", ["settings", "network"]],
  ["device", "device", ["settings", "network", "debug"]],
  ["home", "wifi", ["settings", "network", "debug"]],
])("%s view, %s tab asks for %j", (view, tab, want) => expect(sectionsFor(view, tab as never)).toEqual(want));

describe("merging answers", () => {
  const base = { identity: "M1", boot_id: "b1" };

  test("an older read does not replace a section a newer read delivered", () => {
    const first = mergeSnapshot(null, null, { ...base, settings: { name: "old" }, network: { ip: "1.1.1.1" } }, 1, "k#0", 100);
    // Read 3 (the ASIAIR tab) finished before read 2 (the Alpaca tab).
    const third = mergeSnapshot(first.snap, first.meta, { ...base, settings: { name: "new" }, asiair: { connection: "Connected" } }, 3, "k#0", 300);
    const second = mergeSnapshot(third.snap, third.meta, { ...base, settings: { name: "stale" }, network: { ip: "2.2.2.2" } }, 2, "k#0", 200);
    expect(second.snap.settings).toEqual({ name: "new" });
    expect(second.snap.network).toEqual({ ip: "2.2.2.2" });
    expect(second.snap.asiair).toEqual({ connection: "Connected" });
    expect(second.meta.at.settings).toBe(300);
    expect(second.meta.at.network).toBe(200);
  });

  test.each<[string, object, string]>([
    ["another boot", { identity: "M1", boot_id: "b2" }, "k#0"],
    ["another module", { identity: "M2", boot_id: "b1" }, "k#0"],
    ["another context", base, "k#1"],
  ])("%s replaces the cache", (_what, top, ctx) => {
    const first = mergeSnapshot(null, null, { ...base, settings: { name: "a" }, network: { ip: "1.1.1.1" } }, 5, "k#0", 100);
    const next = mergeSnapshot(first.snap, first.meta, { ...top, settings: { name: "b" } }, 4, ctx, 200);
    expect(next.snap).toEqual({ ...top, settings: { name: "b" } });
    expect(next.meta.at.settings).toBe(200);
  });
});
