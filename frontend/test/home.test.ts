import { describe, expect, test } from "vitest";
import {
  alsoUsbNote, canOpen, cardIcon, cardLine, forgetQuestion, foundToast, isLocal, jumpLabel, menuItems, menuPosition,
  netPlaceholder, placeCards, routeBadges, searchLine, searchRunning, stateBadge,
} from "../src/home/cards";
import type { NetDevice, NetSearch } from "../src/types";
import { card, usb, wifi } from "./home-fixtures";

function search(over: Partial<NetSearch>): NetSearch {
  return { seq: 1, state: "ok", running: "", found: 1, unusable: 0, error: "", finished: "", manual: false, ...over };
}

describe("placement", () => {
  test.each([
    ["boot drive", card({ conn: "boot", routes: null }), true],
    ["USB present", card({ routes: [usb(), wifi(false)] }), true],
    ["USB present and WiFi present", card({ routes: [usb(), wifi()] }), true],
    ["only WiFi present", card({ conn: "wifi", routes: [wifi()] }), false],
    ["USB absent, WiFi present", card({ conn: "wifi", routes: [usb(false), wifi()] }), false],
    ["both absent: last reachable by USB", card({ present: false, routes: [usb(false), wifi(false)] }), true],
    ["only an absent WiFi route", card({ present: false, conn: "wifi", routes: [wifi(false)] }), false],
    ["no routes at all", card({ present: false, routes: null }), false],
  ])("%s", (_, c, local) => {
    expect(isLocal(c)).toBe(local);
  });

  test("sections keep the back end's order and count panels also on USB", () => {
    const a = card({ id: "panel:A", routes: [usb(), wifi()] });
    const b = card({ id: "wifi:B", conn: "wifi", routes: [wifi()] });
    const boot = card({ id: "boot:/media/RPI-RP2", conn: "boot", routes: null });
    const c = card({ id: "panel:C", routes: [usb()] });
    const gone = card({ id: "panel:D", present: false, saved: true, routes: [wifi(false)] });
    const p = placeCards([a, b, boot, c, gone]);
    expect(p.local.map((x) => x.id)).toEqual(["panel:A", "boot:/media/RPI-RP2", "panel:C"]);
    expect(p.network.map((x) => x.id)).toEqual(["wifi:B", "panel:D"]);
    expect(p.alsoUsb.map((x) => x.id)).toEqual(["panel:A"]);
    expect(placeCards(null)).toEqual({ local: [], network: [], alsoUsb: [] });
  });
});

describe("card texts", () => {
  test.each([
    [card({ name: "Scope A", identity: "…1B7A8F2D" }), "Scope A · …1B7A8F2D"],
    [card({ name: "", identity: "…1B7A8F2D" }), "…1B7A8F2D"],
    [card({ name: "", identity: "", address: "/dev/ttyACM3" }), "/dev/ttyACM3"],
  ])("line of %#", (c, line) => {
    expect(cardLine(c)).toBe(line);
  });

  test("icons", () => {
    expect([card({ conn: "boot" }), card({ conn: "wifi" }), card({ conn: "usb" })].map(cardIcon)).toEqual(["chip", "wifi", "usb"]);
  });

  test("route badges: WiFi prefix, dash without address, lit when present, warning with the note", () => {
    const c = card({ routes: [usb(true, ""), wifi(false, "nx-roof.local"), { kind: "wifi", address: "vlm-nx.local", present: true, note: "module firmware too old" }] });
    expect(routeBadges(c).map((b) => [b.text, b.tone, b.dot, b.tooltip])).toEqual([
      ["—", "lit", true, ""],
      ["WiFi nx-roof.local", "plain", false, ""],
      ["WiFi vlm-nx.local", "warn", false, "module firmware too old"],
    ]);
    expect(routeBadges(card({ conn: "boot", address: "/media/RPI-RP2", routes: null })).map((b) => [b.text, b.tone, b.dot])).toEqual([
      ["/media/RPI-RP2", "lit", true],
    ]);
  });

  test.each([
    ["boot", card({ conn: "boot", note: "x" }), "Recovery install", "warn", ""],
    ["note first", card({ note: "update the module", present: false, open: true }), "Module update needed", "warn", "update the module"],
    ["absent", card({ present: false, firmware: "2.0.1" }), "Not connected", "plain", ""],
    ["open over USB", card({ open: true, openRoute: "usb", firmware: "2.0.1" }), "Open · USB", "lit", ""],
    ["open over WiFi", card({ open: true, openRoute: "wifi" }), "Open · WiFi", "lit", ""],
    ["open, route unknown", card({ open: true }), "Open", "lit", ""],
    ["firmware known", card({ firmware: "2.0.1", possible: true }), "Firmware 2.0.1", "plain", ""],
    ["only possible", card({ possible: true }), "Unconfirmed", "warn", ""],
  ])("state badge: %s", (_, c, text, tone, tip) => {
    const b = stateBadge(c)!;
    expect([b.text, b.tone, b.tooltip]).toEqual([text, tone, tip]);
  });

  test("a present, confirmed panel of unknown firmware has no state badge", () => {
    expect(stateBadge(card())).toBeNull();
  });

  test("jump labels name the panel in curly quotes", () => {
    expect(jumpLabel(card({ label: "NX7+", name: "Roof" }))).toBe("NX7+ “Roof”");
    expect(jumpLabel(card({ label: "NX7" }))).toBe("NX7");
  });

  test("forget question", () => {
    expect(forgetQuestion(card({ label: "NX7+" }))).toEqual({
      title: "Forget NX7+?",
      text: "It is removed from the device list. It appears again when it is connected.",
      confirm: "Forget",
    });
  });
});

describe("opening and the card menu", () => {
  test.each([
    ["present", card(), true],
    ["absent", card({ present: false }), false],
    ["with a note", card({ note: "module firmware too old" }), false],
    ["boot drive", card({ conn: "boot" }), true],
  ])("%s card opens on click: %s", (_, c, yes) => {
    expect(canOpen(c)).toBe(yes);
  });

  test.each([
    ["both routes present: the route chooser", card({ routes: [usb(), wifi()] }), ["usb", "wifi"]],
    ["WiFi route with a note: no chooser", card({ routes: [usb(), wifi(true, "h", "module too old")] }), []],
    ["WiFi absent", card({ routes: [usb(), wifi(false)] }), []],
    ["USB absent", card({ conn: "wifi", routes: [usb(false), wifi()] }), []],
    ["only USB", card({ routes: [usb()] }), []],
    ["remembered and absent: forget", card({ present: false, saved: true, routes: [usb(false), wifi(false)] }), ["forget"]],
    ["remembered and present: nothing", card({ saved: true, routes: [usb()] }), []],
    ["absent, not remembered", card({ present: false, routes: [usb(false)] }), []],
    ["boot drive", card({ conn: "boot", saved: true, present: true }), []],
  ])("%s", (_, c, actions) => {
    expect(menuItems(c).map((i) => i.action)).toEqual(actions);
  });

  test("menu item labels", () => {
    expect(menuItems(card({ routes: [usb(), wifi()] })).map((i) => i.label)).toEqual(["Connect over USB", "Connect over the network"]);
    expect(menuItems(card({ present: false, saved: true })).map((i) => i.label)).toEqual(["Forget device"]);
  });

  test.each([
    ["under the button's lower right corner", { bottom: 100, right: 500 }, { top: 104, left: 290 }],
    ["kept above the window's bottom", { bottom: 690, right: 500 }, { top: 592, left: 290 }],
    ["kept off the left edge", { bottom: 100, right: 150 }, { top: 104, left: 8 }],
  ])("menu position: %s", (_, btn, want) => {
    expect(menuPosition(btn, { width: 210, height: 100 }, { height: 700 })).toEqual(want);
  });
});

describe("network section note for panels also on USB", () => {
  const tail = "Shown on the USB card above with its network badge. Use its More menu to connect over the network.";
  test.each([
    [null, "Found on the network — also connected by USB", tail],
    [search({ state: "ok" }), "Found on the network — also connected by USB", tail],
    [search({ state: "cancelled" }), "Network search cancelled — last found on the network:", tail],
    [search({ state: "failed", error: "no network interface" }), "Network search failed — last found on the network:", "No network interface " + tail],
    [search({ state: "failed", error: "" }), "Network search failed — last found on the network:", "The search could not run. " + tail],
  ])("%#", (s, title, text) => {
    expect(alsoUsbNote(s)).toEqual({ title, text });
  });
});

describe("search line", () => {
  test.each([
    ["three found, all on USB", search({ found: 3 }), 3, "3 WiFi panels found · all on USB", ""],
    ["the single one also on USB", search({ found: 1 }), 1, "1 WiFi panel found · also on USB", ""],
    ["two found, one on USB", search({ found: 2 }), 1, "2 WiFi panels found · 1 on USB", ""],
    ["none found", search({ found: 0 }), 0, "No WiFi panel found", ""],
    ["none found, a USB card still carries an old network badge", search({ found: 0 }), 1, "No WiFi panel found", ""],
    ["one found, not on USB", search({ found: 1 }), 0, "1 WiFi panel found", ""],
    ["old module firmware", search({ found: 2, unusable: 1 }), 0, "2 WiFi panels found · 1 need a module update", ""],
    ["both tails", search({ found: 3, unusable: 2 }), 2, "3 WiFi panels found · 2 on USB · 2 need a module update", ""],
    ["incomplete search: its error as tooltip", search({ found: 1, error: "no network interface" }), 0, "1 WiFi panel found", "no network interface"],
    ["failed", search({ state: "failed", error: "no network interface", found: 0 }), 2, "Search failed", "no network interface"],
    ["cancelled", search({ state: "cancelled", found: 0 }), 1, "Search cancelled", ""],
    ["no search ended yet", search({ state: "idle", running: "" }), 0, "Searching…", ""],
    ["first background search", search({ state: "idle", running: "background" }), 0, "Searching…", ""],
    ["manual search over an earlier result", search({ state: "ok", running: "manual", found: 2 }), 0, "Searching…", ""],
    ["later background search keeps the last result", search({ state: "ok", running: "background", found: 2 }), 2, "2 WiFi panels found · all on USB", ""],
    ["state not read yet", null, 0, "Searching…", ""],
  ])("%s", (_, s, alsoUsb, text, tooltip) => {
    expect(searchLine(s, alsoUsb)).toEqual({ text, tooltip });
  });

  test.each([
    [search({ running: "manual" }), true],
    [search({ state: "cancelled", running: "manual" }), true],
    [search({ state: "idle", running: "background" }), true],
    [search({ state: "ok", running: "background" }), false],
    [search({ state: "failed", running: "background" }), false],
    [search({ state: "idle", running: "" }), false],
    [null, false],
  ])("running: %j → %s", (s, yes) => {
    expect(searchRunning(s)).toBe(yes);
  });
});

describe("empty network section", () => {
  test.each([
    [null, "Searching the network…", "Panels with the WiFi module appear here."],
    [search({ state: "idle", running: "" }), "Searching the network…", "Panels with the WiFi module appear here."],
    [search({ state: "ok", running: "manual", found: 0 }), "Searching the network…", "Panels with the WiFi module appear here."],
    [
      search({ state: "failed", error: "no broadcast could be sent", found: 0 }),
      "Network search failed",
      "No broadcast could be sent Check that this computer is on the panel’s network, then search again.",
    ],
    [
      search({ state: "failed", error: "", found: 0 }),
      "Network search failed",
      "The search could not run. Check that this computer is on the panel’s network, then search again.",
    ],
    [search({ state: "cancelled", found: 0 }), "Network search cancelled", "Search again or add the panel by address."],
    [
      search({ state: "ok", found: 0 }),
      "No panel found on the network",
      "Panels with the WiFi module appear here. Use Search network or Add by address.",
    ],
  ])("%#", (s, title, text) => {
    expect(netPlaceholder(s)).toEqual({ title, text });
  });
});

describe("added by address", () => {
  const find = (over: Partial<NetDevice>): NetDevice => ({
    host: "192.168.4.23", name: "", mac: "3C71BF0A77C0", version: "1.4.0", product: 0, firmware: "", serial: "",
    bootId: 1, v2: true, note: "", ...over,
  });
  test.each([
    [find({ product: 2, name: "Dome NX7" }), "Found RQ5 “Dome NX7” at 192.168.4.23"],
    [find({ product: 4, host: "nx7-dome.local" }), "Found NX7+ at nx7-dome.local"],
    [find({ product: 0, name: "Roof" }), "Found NX7 “Roof” at 192.168.4.23"],
    [find({ product: 9 }), "Found NX7 at 192.168.4.23"],
  ])("%#: %s", (d, text) => {
    expect(foundToast(d)).toBe(text);
  });
});
