import { describe, expect, test } from "vitest";
import { Feeds } from "../src/offers/feeds";
import {
  appNotice, appView, applyDisabled, downloadLine, firmwareKey, firmwareNotice, firmwareView, newDismissed, offerContext,
  restoreDisabled, statusLine, type Feed, type FirmwareFeed,
} from "../src/offers/rules";
import { newState, type PageState } from "../src/state";
import type { DeviceInfo, UpdateCheck } from "../src/types";
import { Controller } from "../src/controller";
import { deferred, device, FakeBridge, FakeUi, flush, status, wifiDev } from "./fakes";

function check(over: Partial<UpdateCheck> = {}): UpdateCheck {
  return {
    current: "2.0.0", appNewer: false, appVersion: "", appPage: "", appNotes: "", fwVersion: "", fwNotes: "", fwSize: 0,
    fwNewer: false, espVersion: "", panelNewer: false, moduleNewer: false, fwLoaded: false, ...over,
  };
}

function open(d: DeviceInfo = device()): PageState {
  const s = newState();
  s.view = "device";
  s.device = d;
  s.status = status();
  return s;
}

const feed = (c: UpdateCheck | null, over: Partial<Feed> = {}): Feed => ({ check: c, error: "", pending: false, ...over });
const fwFeed = (s: PageState, c: UpdateCheck | null): FirmwareFeed => ({ ...feed(c), ctx: offerContext(s) });

describe("the offer context", () => {
  test.each([
    ["start screen", (s: PageState) => (s.view = "home")],
    ["disconnected", (s: PageState) => (s.status = status({ connected: false }))],
    ["update mode", (s: PageState) => (s.fwOnly = "/media/RPI-RP2")],
  ])("is empty on the %s", (_n, change) => {
    const s = open();
    change(s);
    expect(offerContext(s)).toBe("");
  });

  test.each([
    ["route", (s: PageState) => (s.device = { ...s.device!, conn: "wifi", address: "vlm-nx.local" })],
    ["firmware", (s: PageState) => (s.device = { ...s.device!, firmware: "2.2.0" })],
    ["module version", (s: PageState) => (s.device = { ...s.device!, moduleVersion: "1.4.0" })],
    ["accessory", (s: PageState) => (s.device = { ...s.device!, accessory: "WIFI" })],
    ["context generation", (s: PageState) => s.ctxGen++],
  ])("changes with the %s", (_n, change) => {
    const s = open();
    const before = offerContext(s);
    change(s);
    expect(offerContext(s)).not.toBe(before);
  });
});

describe("the Control Panel updates status line", () => {
  const newer = check({ appNewer: true, appVersion: "2.1.0", appPage: "https://x/a.AppImage" });
  test.each([
    ["saving wins", feed(newer, { pending: true }), "beta", true, "Saving update source…", false, false],
    ["checking", feed(null, { pending: true }), "beta", false, "Checking Beta…", false, false],
    ["error, in red", feed(null, { error: "Control Panel: offline" }), "production", false, "Could not check Production. Control Panel: offline", true, false],
    ["newer, with the link", feed(newer), "production", false, "Version 2.1.0 is available on Production.", false, true],
    ["same version", feed(check({ appVersion: "2.0.0" })), "beta", false, "No update available on Beta.", false, false],
    ["no release", feed(check()), "beta", false, "No release for this platform on Beta.", false, false],
    ["no feed", feed(null), "production", false, "Ready to check Production.", false, false],
  ])("%s", (_n, f, channel, saving, text, error, review) => {
    expect(statusLine(f, channel, saving)).toEqual({ text, error, review });
  });
});

describe("the Firmware update dialog", () => {
  const offered = check({ fwVersion: "2.2.0", espVersion: "1.5.0", fwNotes: "Steadier", fwNewer: true, panelNewer: true });
  const withModule = () => open(wifiDev({ firmware: "2.1.0", moduleVersion: "1.4.0", name: "Dome" }));
  test.each([
    ["reviewing a USB panel", () => open(), offered,
      { title: "NX7", versions: "Panel 2.1.0 → 2.2.0", badge: { text: "Update available", lit: true }, action: "Download and review installation" }],
    ["reviewing with module tabs", withModule, offered,
      { title: "Dome", versions: "Panel 2.1.0 → 2.2.0 · Wi-Fi 1.4.0 → 1.5.0", badge: { text: "Update available", lit: true }, action: "Download and review installation" }],
    ["current panel", () => open(device({ firmware: "2.2.0" })), check({ fwVersion: "2.2.0", espVersion: "1.5.0" }),
      { title: "NX7", versions: "Panel 2.2.0", badge: { text: "Up to date", lit: false }, action: "Download and review installation" }],
    ["loaded, reviewing", () => open(device({ firmware: "2.1.0" })), { ...offered, fwLoaded: true },
      { title: "NX7", versions: "Panel 2.1.0 → 2.2.0", badge: { text: "Loaded", lit: false }, action: "Review installation" }],
    ["no device", () => newState(), offered,
      { title: "NX7 firmware", versions: "Panel 2.2.0 · Wi-Fi 1.5.0", badge: null, action: "Download and use" }],
    ["loaded, no device: no action", () => newState(), { ...offered, fwLoaded: true },
      { title: "NX7 firmware", versions: "Panel 2.2.0 · Wi-Fi 1.5.0", badge: { text: "Loaded", lit: false }, action: null }],
    ["no release", () => open(), check(),
      { title: "NX7", versions: "No firmware release available", badge: null, action: null }],
  ])("%s", (_n, make, c, want) => {
    const s = make();
    const v = firmwareView(s, fwFeed(s, c))!;
    expect({ title: v.title, versions: v.versions, badge: v.badge, action: v.action }).toEqual(want);
  });

  test("an answer for another context reviews no device", () => {
    const s = open();
    const f = fwFeed(s, offered);
    s.device = { ...s.device!, conn: "wifi", address: "vlm-nx.local" };
    expect(firmwareView(s, f)!.title).toBe("NX7 firmware");
    expect(firmwareNotice(s, f, newDismissed())).toBeNull();
  });

  test.each([
    [512, 2048, 25, "Downloading… 1 of 2 KiB"],
    [1536, 4096, 38, "Downloading… 2 of 4 KiB"],
    [4096, 4096, 100, "Downloading… 4 of 4 KiB"],
  ])("progress %i of %i", (done, total, percent, text) => {
    expect(downloadLine(done, total)).toEqual({ percent, text });
  });

  test("progress without a total is not shown", () => {
    expect(downloadLine(10, 0)).toBeNull();
  });
});

describe("the Control Panel update dialog", () => {
  test.each([
    ["newer", check({ appNewer: true, appVersion: "2.1.0", appPage: "p", appNotes: "n" }), "Version 2.1.0 is available", "n", true],
    ["newer without a page", check({ appNewer: true, appVersion: "2.1.0", appNotes: "n" }), "Version 2.1.0 is available", "n", false],
    ["same", check({ appVersion: "2.0.0", appNotes: "n" }), "No update available", "", false],
    ["none", check({ current: "" }), "No release on this channel", "", false],
  ])("%s", (_n, c, headline, notes, install) => {
    const v = appView(feed(c), "2.0.0")!;
    expect([v.headline, v.installed, v.notes, v.install]).toEqual([headline, "Installed version 2.0.0", notes, install]);
  });
});

describe("offer notices and their dismissal", () => {
  test("an application offer is dismissed for that version only", () => {
    const d = newDismissed();
    const f = feed(check({ appNewer: true, appVersion: "2.1.0" }));
    expect(appNotice(f, d)).toBe("Control Panel 2.1.0 is available.");
    d.app.add("2.1.0");
    expect(appNotice(f, d)).toBeNull();
    expect(appNotice(feed(check({ appNewer: true, appVersion: "2.2.0" })), d)).toBe("Control Panel 2.2.0 is available.");
  });

  test("a firmware offer stays dismissed until another version or another panel is offered", () => {
    const s = open(wifiDev({ moduleVersion: "1.4.0" }));
    const offered = check({ fwVersion: "2.2.0", espVersion: "1.5.0", fwNewer: true, panelNewer: true, moduleNewer: true });
    const d = newDismissed();
    expect(firmwareNotice(s, fwFeed(s, offered), d)).toBe(
      "Panel firmware 2.2.0 is available (installed 2.1.0). Wi-Fi firmware 1.5.0 is available (installed 1.4.0).",
    );
    d.firmware.add(firmwareKey(s.device!, offered));
    expect(firmwareNotice(s, fwFeed(s, offered), d)).toBeNull();
    const cases: [string, PageState, UpdateCheck][] = [
      ["another panel version", s, { ...offered, fwVersion: "2.3.0" }],
      ["another module version", s, { ...offered, espVersion: "1.6.0" }],
      ["another panel", open(wifiDev({ moduleVersion: "1.4.0", panelSerial: "OTHER", serial: "OTHER" })), offered],
    ];
    for (const [name, st, c] of cases) expect(firmwareNotice(st, fwFeed(st, c), d), name).not.toBeNull();
  });

  test.each([
    ["busy with a firmware update", (s: PageState) => (s.status = status({ busy: "firmware update" }))],
    ["busy with a recovery", (s: PageState) => (s.status = status({ busy: "recovery install" }))],
    ["an install run without result", (s: PageState) => (s.flash = { kind: "update", stages: [], result: null })],
  ])("no firmware offer while %s", (_n, change) => {
    const s = open();
    const f = fwFeed(s, check({ fwVersion: "2.2.0", fwNewer: true, panelNewer: true }));
    change(s);
    expect(firmwareNotice(s, f, newDismissed())).toBeNull();
  });

  test("the module part needs the module tabs", () => {
    const s = open(device({ moduleVersion: "1.4.0" }));
    const f = fwFeed(s, check({ fwVersion: "2.2.0", espVersion: "1.5.0", fwNewer: true, moduleNewer: true }));
    expect(firmwareNotice(s, f, newDismissed())).toBeNull();
  });
});

describe("the repository buttons", () => {
  const saved = { repository: "https://updates.example/nx7", channel: "production" };
  test.each([
    ["same text", saved, " https://updates.example/nx7 ", false, true],
    ["another text", saved, "https://other.example/", false, false],
    ["saving", saved, "https://other.example/", true, true],
  ])("Apply URL: %s", (_n, src, field, saving, off) => {
    expect(applyDisabled(src, field, saving)).toBe(off);
  });
  test.each([
    ["default saved and shown", "https://def/", "https://def/", "https://def/", false, true],
    ["default saved, other shown", "https://def/", "https://x/", "https://def/", false, false],
    ["other saved", "https://x/", "https://x/", "https://def/", false, false],
    ["saving", "https://x/", "https://x/", "https://def/", true, true],
  ])("Restore default: %s", (_n, repo, field, def, saving, off) => {
    expect(restoreDisabled({ repository: repo, channel: "beta" }, field, def, saving)).toBe(off);
  });
});

describe("the feeds drop stale answers", () => {
  function feeds() {
    const bridge = new FakeBridge();
    const c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
    c.attach(new FakeUi());
    return { bridge, c, f: new Feeds(c) };
  }

  test("of two quick checks only the second answer counts, whichever arrives last", async () => {
    for (const order of [[0, 1], [1, 0]]) {
      const { bridge, f } = feeds();
      const answers = [deferred<UpdateCheck>(), deferred<UpdateCheck>()];
      let n = 0;
      bridge.answers.CheckAppUpdate = () => answers[n++].promise;
      void f.checkApp();
      void f.checkApp();
      const values = [check({ appVersion: "first" }), check({ appVersion: "second" })];
      for (const i of order) {
        answers[i].resolve(values[i]);
        await flush();
      }
      expect(f.app.check?.appVersion).toBe("second");
      expect(f.app.pending).toBe(false);
    }
  });

  test("a failure of an older check is not shown", async () => {
    const { bridge, f } = feeds();
    const first = deferred<UpdateCheck>();
    const second = deferred<UpdateCheck>();
    const queue = [first, second];
    bridge.answers.CheckUpdates = () => queue.shift()!.promise;
    void f.checkFirmware();
    void f.checkFirmware();
    first.reject(new Error("offline"));
    await flush();
    expect([f.fw.error, f.fw.pending]).toEqual(["", true]);
    second.reject(new Error("Error: no route"));
    await flush();
    expect([f.fw.error, f.fw.pending]).toEqual(["Firmware: no route", false]);
  });

  test("a firmware answer asked for USB is dropped after a switch to Wi-Fi", async () => {
    const { bridge, c, f } = feeds();
    c.state.view = "device";
    c.state.device = device();
    c.state.status = status();
    const answer = deferred<UpdateCheck>();
    bridge.answers.CheckUpdates = () => answer.promise;
    void f.checkFirmware();
    c.state.device = wifiDev();
    answer.resolve(check({ fwVersion: "2.2.0", fwNewer: true, panelNewer: true }));
    await flush();
    expect(f.fw.check).toBeNull();
    expect(f.fw.pending).toBe(false);
  });
});
