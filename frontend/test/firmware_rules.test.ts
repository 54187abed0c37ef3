import { describe, expect, test } from "vitest";
import {
  actionLabel, barPercent, blockedText, boardRows, cardBadge, cardRows, confirmText, installLabel, resultFoot, resultSub,
  resultTitle, runStages, STAGE_LISTS, type RunKind,
} from "../src/firmware/rules";
import { newState, type PageState } from "../src/state";
import type { DeviceInfo, FirmwareTarget, FlashEvent, PackageView } from "../src/types";
import { bridgedUsb, device, status, wifiDev } from "./fakes";
import { board, flashResult, keepNewer, pkgView, plan, skip } from "./firmware-fixtures";

function st(t: FirmwareTarget | null, p: PackageView | null, d: DeviceInfo | null = device()): PageState {
  const s = newState();
  s.device = d;
  s.status = d ? status() : null;
  s.target = t;
  s.pkg = p;
  return s;
}

const ev = (stage: string, state: string, percent = -1): FlashEvent => ({ stage, state, percent, message: "" });

describe("progress bar", () => {
  const four = STAGE_LISTS.update;
  test.each([
    ["50 % in the second of four stages", ev("transfer", "active", 50), 37.5],
    ["ok of the third stage without a percentage", ev("restart", "ok"), 75],
    ["active of the third stage without a percentage", ev("restart", "active"), 50],
    ["0 % of the first stage", ev("backup", "active", 0), 0],
    ["100 % of the last stage", ev("verify", "active", 100), 100],
    ["ok of the last stage", ev("verify", "ok"), 100],
    ["ok with a percentage counts the percentage", ev("transfer", "ok", 40), 35],
    ["a stage the run does not list adds nothing", ev("module", "ok"), null],
    ["a percentage beyond 100 stops at 100", ev("verify", "active", 250), 100],
    ["a failed stage keeps its start", ev("verify", "fail"), 75],
  ])("%s", (_, e, want) => {
    expect(barPercent(four, e)).toBe(want);
  });

  test("no stages: nothing moves the bar", () => {
    expect(barPercent([], ev("backup", "ok"))).toBeNull();
  });
});

describe("board action labels", () => {
  test.each([
    ["install", "Install"],
    ["skip", "Already current"],
    ["keep_newer", "Keep newer"],
    ["unknown", "Needs a decision"],
    ["not_fitted", "Not fitted"],
    ["unavailable", "Unavailable"],
    ["later", "After the panel"],
    ["none", "No module"],
    ["something_new", "something_new"],
  ])("%s → %s", (action, label) => {
    expect(actionLabel(action)).toBe(label);
  });
});

describe("card badge", () => {
  const wifi = wifiDev();
  test.each([
    ["no package", null, null, device(), "No package", false],
    ["package, no plan yet", null, pkgView(), device(), "Package loaded", true],
    ["system plan with the panel selected", plan(), pkgView(), device(), "Update ready", true],
    ["system plan with only the module selected", plan({ panel: skip("panel"), module: board("module") }), pkgView(), wifi, "Update ready", true],
    ["every shown board current", plan({ panel: skip("panel"), module: skip("module") }), pkgView(), wifi, "Up to date", true],
    ["the hidden module does not count", plan({ panel: skip("panel"), module: keepNewer("module") }), pkgView(), device(), "Up to date", true],
    ["current and newer", plan({ panel: skip("panel"), module: keepNewer("module") }), pkgView(), wifi, "Newer firmware already installed", true],
    ["both newer", plan({ panel: keepNewer("panel"), module: keepNewer("module") }), pkgView(), wifi, "Newer firmware already installed", true],
    ["a board needs a decision", plan({ panel: board("panel", { action: "unknown", selected: false }) }), pkgView(), device(), "Package loaded", true],
    ["panel package, other version", plan({ system: false, current: "2.1.0" }), pkgView({ system: false }), device(), "Update ready", true],
    ["panel package, same version", plan({ system: false, current: "2.2.0" }), pkgView({ system: false }), device(), "Package loaded", true],
  ] as [string, FirmwareTarget | null, PackageView | null, DeviceInfo, string, boolean][])("%s", (_, t, p, d, text, lit) => {
    expect(cardBadge(st(t, p, d))).toEqual({ text, lit });
  });
});

describe("install button", () => {
  test.each([
    ["both boards", plan({ module: board("module") }), pkgView(), "Update panel and Wi-Fi module"],
    ["the panel", plan(), pkgView(), "Update panel"],
    ["the module", plan({ panel: skip("panel"), module: board("module") }), pkgView(), "Update Wi-Fi module"],
    ["nothing selected", plan({ panel: skip("panel"), module: skip("module") }), pkgView(), "Install"],
    ["a panel package", plan({ system: false }), pkgView({ system: false, version: "2.2.0" }), "Install 2.2.0"],
    ["a system plan of a package without a bundle", plan(), pkgView({ system: false, version: "2.0.1" }), "Install 2.0.1"],
  ] as [string, FirmwareTarget, PackageView, string][])("%s", (_, t, p, want) => {
    expect(installLabel(st(t, p))).toBe(want);
  });
});

describe("blocked notice", () => {
  const nothing =
    "Nothing to install — panel: already current; Wi-Fi module: no wi-fi module answered; only the panel is updated. Choose Reinstall to install the same version again.";
  test.each([
    ["not blocked", plan(), pkgView(), device(), ""],
    ["blocked without a package", plan({ blocked: "Connect a panel first." }), null, device(), ""],
    ["another block", plan({ blocked: "Turn the flat light off first." }), pkgView(), device(), "Turn the flat light off first."],
    [
      "nothing to install, module not shown: the panel's reason and the hint",
      plan({ panel: skip("panel"), module: board("module", { action: "none", selected: false }), blocked: nothing }),
      pkgView(), device(), "Already current. Choose Reinstall to install the same version again.",
    ],
    [
      "nothing to install, the panel cannot be reinstalled",
      plan({ panel: keepNewer("panel"), module: board("module", { action: "none", selected: false }), blocked: "Nothing to install — panel: …" }),
      pkgView(), device(), "A newer version is installed; it is kept (no downgrade)",
    ],
    [
      "nothing to install with the module shown: the plan's text",
      plan({ panel: skip("panel"), module: skip("module"), blocked: nothing }), pkgView(), wifiDev(), nothing,
    ],
    [
      "a panel package: the plan's text",
      plan({ system: false, panel: skip("panel"), blocked: nothing }), pkgView({ system: false }), device(), nothing,
    ],
  ] as [string, FirmwareTarget, PackageView | null, DeviceInfo, string][])("%s", (_, t, p, d, want) => {
    expect(blockedText(st(t, p, d))).toBe(want);
  });
});

describe("confirmation text", () => {
  const tail = ". The panel must be stationary with its light off; the updated boards restart (the panel first). Keep power";
  test.each([
    ["the panel over USB", plan(), pkgView(), device(), "This installs panel firmware 2.2.0" + tail + " and USB connected."],
    [
      "both boards over Wi-Fi", plan({ module: board("module") }), pkgView(), wifiDev(),
      "This installs panel firmware 2.2.0 and Wi-Fi module firmware 1.5.0" + tail + " and the network connected.",
    ],
    [
      "the module alone", plan({ panel: skip("panel"), module: board("module") }), pkgView(), bridgedUsb(),
      "This installs Wi-Fi module firmware 1.5.0" + tail + " and USB connected.",
    ],
    [
      "a panel package", plan({ system: false, available: "2.0.1" }), pkgView({ system: false }), device(),
      "This installs firmware 2.0.1" + tail + " and USB connected.",
    ],
  ] as [string, FirmwareTarget, PackageView, DeviceInfo, string][])("%s", (_, t, p, d, want) => {
    expect(confirmText(st(t, p, d))).toBe(want);
  });
});

describe("card rows and boards", () => {
  test.each([
    ["system plan, module not shown", plan(), pkgView(), device(), [["Package", "NX7-System-2.2.0.vlm — Panel firmware 2.2.0"]]],
    ["system plan, module shown", plan(), pkgView(), wifiDev(), [["Package", "NX7-System-2.2.0.vlm — panel 2.2.0 · Wi-Fi module 1.5.0"]]],
    [
      "system plan selecting the module shows it over plain USB", plan({ module: board("module") }), pkgView(), device(),
      [["Package", "NX7-System-2.2.0.vlm — panel 2.2.0 · Wi-Fi module 1.5.0"]],
    ],
    ["no package", plan({ system: false, current: "" }), null, device(), [["Panel", "—"], ["Package", "None chosen"]]],
    [
      "panel package with the module tabs", plan({ system: false }), pkgView({ system: false }), wifiDev({ moduleVersion: "1.4.0" }),
      [["Panel", "2.1.0"], ["Wi-Fi module", "1.4.0"], ["Package", "2.2.0 — NX7-System-2.2.0.vlm"]],
    ],
  ] as [string, FirmwareTarget, PackageView | null, DeviceInfo, [string, string][]][])("%s", (_, t, p, d, want) => {
    expect(cardRows(st(t, p, d))).toEqual(want);
  });

  test("the module version falls back to the module snapshot", () => {
    const s = st(plan({ system: false }), null, wifiDev({ moduleVersion: "" }));
    s.module = { version: "1.3.9" };
    expect(cardRows(s)[1]).toEqual(["Wi-Fi module", "1.3.9"]);
  });

  test("board rows: versions, reason, label, looks and the reinstall switch", () => {
    const s = st(plan({ panel: skip("panel"), module: board("module", { action: "unknown", installed: "", offered: "", reason: "", selected: false, canReinstall: true }) }), pkgView(), wifiDev());
    expect(boardRows(s)).toEqual([
      { board: "panel", name: "Panel", line: "2.2.0 → 2.2.0 · Already current", label: "Already current", lit: false, warn: false, canReinstall: true },
      { board: "module", name: "Wi-Fi module", line: "unknown → —", label: "Needs a decision", lit: false, warn: true, canReinstall: true },
    ]);
    expect(boardRows(st(plan(), pkgView(), device())).map((b) => b.board)).toEqual(["panel"]);
    expect(boardRows(st(plan({ system: false }), pkgView({ system: false })))).toEqual([]);
  });
});

describe("stages of a run", () => {
  test.each([
    ["update", device(), plan(), ["backup", "transfer", "restart", "verify"]],
    ["system", device(), plan(), ["backup", "panel", "verify"]],
    ["system", wifiDev(), plan(), ["backup", "panel", "module", "verify"]],
    ["system", device(), plan({ module: board("module") }), ["backup", "panel", "module", "verify"]],
  ] as [RunKind, DeviceInfo, FirmwareTarget, string[]][])("%s on %o", (kind, d, t, want) => {
    expect(runStages(kind, st(t, pkgView(), d)).map((x) => x.id)).toEqual(want);
  });
});

describe("result texts", () => {
  test.each([
    ["update", flashResult(), "Firmware installed"],
    ["recovery", flashResult(), "Recovery finished"],
    ["system", flashResult({ ok: false, backupConsent: true }), "Update stopped"],
    ["system", flashResult({ ok: false }), "Not finished"],
  ] as [RunKind, ReturnType<typeof flashResult>, string][])("%s → %s", (kind, r, want) => {
    expect(resultTitle(kind, r)).toBe(want);
  });

  test("sub line: each board's result, the module where it had a part, else the message", () => {
    const withModule = { kind: "system" as const, stages: STAGE_LISTS.system.slice(), result: null };
    const panelOnly = { kind: "system" as const, stages: STAGE_LISTS.system.filter((x) => x.id !== "module"), result: null };
    const r = flashResult({ moduleResult: "Not installed: refused" });
    expect(resultSub(withModule, r, st(null, null))).toBe("Panel: Installed and verified · Wi-Fi module: Not installed: refused");
    expect(resultSub(panelOnly, r, st(null, null))).toBe("Panel: Installed and verified");
    expect(resultSub(panelOnly, r, st(null, null, wifiDev()))).toBe("Panel: Installed and verified · Wi-Fi module: Not installed: refused");
    const stopped = flashResult({ ok: false, panelResult: "", message: "Update stopped — the settings could not be backed up (x). Nothing was written." });
    expect(resultSub(panelOnly, stopped, st(null, null))).toBe(stopped.message);
  });

  test.each([
    ["backup and check", flashResult(), "Settings backup: /data/backups/nx7-E661.json · After the update: Settings unchanged (read back)"],
    ["differences leave the check out", flashResult({ settingsDiffer: true, settingsCheck: "Settings differ from the backup" }), "Settings backup: /data/backups/nx7-E661.json"],
    ["no backup", flashResult({ snapshot: "", settingsCheck: "No settings backup to compare" }), "After the update: No settings backup to compare"],
    ["nothing", flashResult({ snapshot: "", settingsCheck: "" }), ""],
  ])("foot: %s", (_, r, want) => {
    expect(resultFoot(r)).toBe(want);
  });
});
