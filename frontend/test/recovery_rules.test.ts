import { describe, expect, test } from "vitest";
import {
  moduleConfirmText, moduleFormFields, modulePorts, moduleRecoveryEnabled, moduleRecoveryTitle, panelConfirmText,
  panelRecoveryEnabled, recoveryRows,
} from "../src/firmware/recovery_rules";
import { resultSub, resultTitle, STAGE_LISTS } from "../src/firmware/rules";
import { newState, type PageState } from "../src/state";
import type { PortInfo } from "../src/types";
import { device, status, wifiDev } from "./fakes";
import { flashResult, pkgView } from "./firmware-fixtures";

const DRIVE = "/media/ana/RPI-RP2";
const IMAGE = "2.2.0 (NX7-System-2.2.0.vlm)";

function state(over: Partial<PageState> = {}): PageState {
  return { ...newState(), ...over };
}
const usb = () => ({ device: device({ label: "NX7", address: "/dev/ttyACM0" }), status: status() });
const upd = () => ({ fwOnly: DRIVE, device: null, status: null });

describe("recovery rows", () => {
  test.each([
    ["image, update mode", { recImage: IMAGE, pkg: pkgView(), ...upd() }, [IMAGE, `In update mode (${DRIVE})`]],
    ["package without image, USB panel", { recImage: "", pkg: pkgView({ name: "old.vlm" }), ...usb() }, ["old.vlm has no recovery image (older package format)", "NX7 on /dev/ttyACM0"]],
    ["nothing chosen, nothing open", { recImage: "", pkg: null }, ["Choose a .vlm file", "—"]],
  ])("%s", (_w, over, [firmware, panel]) => {
    expect(recoveryRows(state(over as Partial<PageState>))).toEqual([["Firmware", firmware], ["Panel", panel]]);
  });
});

describe("panel recovery is enabled", () => {
  const running = { kind: "recovery" as const, stages: [], result: null };
  const finished = { ...running, result: flashResult() };
  test.each([
    ["USB panel with an image", { recImage: IMAGE, ...usb() }, true],
    ["update mode with an image", { recImage: IMAGE, ...upd() }, true],
    ["update mode, a busy text left over", { recImage: IMAGE, ...upd(), status: status({ busy: "connecting" }) }, true],
    ["no recovery image", { recImage: "", ...usb() }, false],
    ["a run in progress", { recImage: IMAGE, ...usb(), flash: running }, false],
    ["a finished run shown", { recImage: IMAGE, ...usb(), flash: finished }, true],
    ["busy on USB", { recImage: IMAGE, device: device(), status: status({ busy: "calibration" }) }, false],
    ["open over the network", { recImage: IMAGE, device: wifiDev(), status: status() }, false],
    ["nothing open", { recImage: IMAGE }, false],
  ])("%s → %s", (_w, over, want) => {
    expect(panelRecoveryEnabled(state(over as Partial<PageState>))).toBe(want);
  });
});

describe("module recovery is enabled", () => {
  test.each([
    ["combined package", { pkg: pkgView({ system: true }) }, true, ""],
    ["combined package, busy", { pkg: pkgView({ system: true }), status: status({ busy: "calibration" }) }, false, ""],
    ["panel-only package", { pkg: pkgView({ system: false }) }, false, "Choose a combined .vlm package first"],
    ["no package", { pkg: null }, false, "Choose a combined .vlm package first"],
  ])("%s", (_w, over, enabled, title) => {
    const s = state(over as Partial<PageState>);
    expect([moduleRecoveryEnabled(s), moduleRecoveryTitle(s)]).toEqual([enabled, title]);
  });
});

describe("questions", () => {
  test.each([
    ["over USB the panel restarts first", usb(), "Firmware 2.2.0 (NX7-System-2.2.0.vlm) is written through the RP2040 bootloader (the panel restarts into update mode). Settings are kept. Keep USB connected."],
    ["in update mode it is already there", upd(), "Firmware 2.2.0 (NX7-System-2.2.0.vlm) is written through the RP2040 bootloader. Settings are kept. Keep USB connected."],
  ])("%s", (_w, over, want) => {
    expect(panelConfirmText(state({ recImage: IMAGE, ...over } as Partial<PageState>))).toBe(want);
  });

  test("the module question names the package's module version", () => {
    expect(moduleConfirmText(state({ pkg: pkgView({ espVersion: "1.7.1" }) }))).toBe(
      "Wi-Fi module firmware 1.7.1 is written through the module's USB port. Its settings are backed up and kept. Keep the panel powered and the cable connected.",
    );
  });
});

describe("module ports", () => {
  const port = (name: string, serial = ""): PortInfo => ({ name, conn: "usb", nx7: false, possible: false, vid: "303A", pid: "1001", product: "", serial });

  test("the choice shows the serial when known and preselects the first port; manual boot is off", () => {
    const [choice, manual] = moduleFormFields([port("/dev/ttyACM1", "84:F7:03:12:AB:CD"), port("/dev/ttyACM2")]);
    expect(choice.label).toBe("Module USB port");
    expect(choice.value).toBe("/dev/ttyACM1");
    expect(choice.options).toEqual([
      { value: "/dev/ttyACM1", text: "/dev/ttyACM1 · 84:F7:03:12:AB:CD" },
      { value: "/dev/ttyACM2", text: "/dev/ttyACM2" },
    ]);
    expect([manual.label, manual.kind, manual.value]).toEqual(["Manual boot mode (hold BOOT, pulse EN or cycle power, release BOOT)", "check", false]);
  });

  test.each([
    ["null", null, 0],
    ["not a list", { name: "/dev/ttyACM1" }, 0],
    ["entries without a name", [null, 3, {}, { name: "" }, { name: "/dev/ttyACM1" }], 1],
  ])("an answer of %s gives the named ports only", (_w, answer, n) => {
    expect(modulePorts(answer)).toHaveLength(n);
  });
});

test("a module recovery's result names the module even without module tabs", () => {
  const run = { kind: "module" as const, stages: [...STAGE_LISTS.module], result: null };
  const r = flashResult({ panelResult: "Not attempted", moduleResult: "Installed and verified; settings preserved" });
  expect(resultSub(run, r, state())).toBe("Panel: Not attempted · Wi-Fi module: Installed and verified; settings preserved");
});

test.each([
  ["recovery", true, "Recovery finished"],
  ["module", true, "Recovery finished"],
  ["update", true, "Firmware installed"],
  ["module", false, "Not finished"],
] as const)("a %s run that ended ok=%s is titled %s", (kind, ok, want) => {
  expect(resultTitle(kind, flashResult({ ok }))).toBe(want);
});
