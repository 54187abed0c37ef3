// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { registerFirmware } from "../src/firmware";
import { registerSupport } from "../src/support";
import type { FlashResult, PortInfo } from "../src/types";
import { button, deferred, device, flush, hiddenUp, status, wifiDev } from "./fakes";
import { harness, rows, type Harness } from "./device-fixtures";
import { flashResult, pkgView } from "./firmware-fixtures";

const DRIVE = "/media/ana/RPI-RP2";
const IMAGE = "2.2.0 (NX7-System-2.2.0.vlm)";

let t: Harness;
beforeEach(() => {
  t = harness();
  registerSupport(t.c, t.mod.store, registerFirmware(t.c), t.mod.form);
  t.bridge.answers.Package = () => pkgView();
  t.bridge.answers.RecoveryImage = () => IMAGE;
  t.bridge.answers.Target = () => null;
});
afterEach(() => {
  vi.useRealTimers();
});

const sup = () => document.getElementById("sec-support")!;
const fw = () => document.getElementById("sec-firmware")!;
const disclosure = () => sup().querySelector<HTMLDetailsElement>("details.recovery")!;
const confirmDlg = () => document.querySelector<HTMLDialogElement>("dialog.confirm[open]");
const formDlg = () => document.querySelector<HTMLDialogElement>("dialog.form-dialog[open]");
const banner = () => t.ui.bannerShown;
const port = (name: string, serial = ""): PortInfo => ({ name, conn: "usb", nx7: false, possible: false, vid: "303A", pid: "1001", product: "", serial });
const stages = () => [...fw().querySelectorAll<HTMLElement>(".fw-stage")].map((li) => li.textContent);

/** A boot card opened: update mode with the drive, no device. */
async function openUpdateMode(): Promise<void> {
  t.c.state.fwOnly = DRIVE;
  await t.c.showDevice("device");
  await flush();
}

async function openUsb(d = device()): Promise<void> {
  t.c.state.device = d;
  t.c.state.status = status();
  await t.c.showDevice("device");
  await t.c.selectSection("support");
  await flush();
}

describe("the disclosure", () => {
  test("in update mode Support opens with it open, the drive as the panel and no console", async () => {
    await openUpdateMode();
    expect(t.c.state.sec).toBe("support");
    expect(disclosure().open).toBe(true);
    expect(disclosure().querySelector("summary")!.textContent).toBe("RecoveryRecover a board over USB");
    expect(rows(disclosure())).toEqual({ Firmware: IMAGE, Panel: `In update mode (${DRIVE})` });
    expect(hiddenUp(sup().querySelector(".console-card")!)).toBe(true);
    expect(button("Panel recovery", sup()).disabled).toBe(false);
    // Only Firmware update and Support; the Control tab is off; the firmware card waits for a run.
    expect([...document.querySelectorAll(".secmenu.side .secitem")].map((b) => b.textContent)).toEqual(["Firmware update", "Support"]);
    expect(document.querySelector<HTMLButtonElement>("#tab-control")!.disabled).toBe(true);
    await t.c.selectSection("firmware");
    expect(hiddenUp(fw().querySelector(".fw-card")!)).toBe(true);
  });

  test("over USB the console sits inside it, it stays closed, and entering loads the plan", async () => {
    await openUsb();
    expect(["Target", "Package", "RecoveryImage"].map((m) => t.bridge.called(m).length)).toEqual([1, 1, 1]);
    expect(disclosure().open).toBe(false);
    expect(disclosure().querySelector("summary")!.textContent).toBe("RecoveryUSB recovery and command console");
    expect(disclosure().querySelector(".console-card")).not.toBeNull();
    expect(hiddenUp(disclosure().querySelector(".console-card")!)).toBe(false);
    expect(rows(disclosure())).toMatchObject({ Panel: "NX7 on /dev/ttyACM0" });
  });

  test("reached as recovery, it opens", async () => {
    await openUsb();
    await t.c.selectSection("info");
    await t.c.selectSection("recovery");
    expect(disclosure().open).toBe(true);
  });

  test("over the network panel recovery is off; without a combined package module recovery is off with its tooltip", async () => {
    t.bridge.answers.Package = () => pkgView({ system: false });
    await openUsb(wifiDev());
    expect(button("Panel recovery", sup()).disabled).toBe(true);
    const mod = button("Wi-Fi module recovery", sup());
    expect([mod.disabled, mod.title]).toEqual([true, "Choose a combined .vlm package first"]);
  });
});

describe("panel recovery", () => {
  test("from update mode: asked, run with the recovery stages, and a success leaves update mode", async () => {
    const answer = deferred<FlashResult>();
    t.bridge.answers.Recover = () => answer.promise;
    t.bridge.answers.Device = () => device({ firmware: "2.2.0" });
    t.bridge.answers.GetStatus = () => status();
    await openUpdateMode();
    button("Panel recovery", sup()).click();
    await flush();
    expect(confirmDlg()!.querySelector(".modal-title")!.textContent).toBe("Start recovery?");
    expect(confirmDlg()!.querySelector(".modal-text")!.textContent).toBe(
      "Firmware 2.2.0 (NX7-System-2.2.0.vlm) is written through the RP2040 bootloader. Settings are kept. Keep USB connected.",
    );
    button("Start recovery", confirmDlg()!).click();
    await flush();
    expect(t.bridge.called("Recover")).toHaveLength(1);
    expect(t.c.state.sec).toBe("firmware");
    expect(hiddenUp(fw().querySelector(".fw-card")!)).toBe(false);
    expect(stages()).toEqual(["Update mode", "Write image", "Restart", "Verify"]);
    const gen = t.c.state.ctxGen;
    answer.resolve(flashResult({ panelResult: "Recovered; firmware 2.2.0 is running" }));
    await flush();
    await flush();
    expect(t.c.state.fwOnly).toBeNull();
    expect(t.c.state.ctxGen).toBe(gen + 1);
    expect(t.c.state.device?.firmware).toBe("2.2.0");
    expect(fw().querySelector(".fw-result-title")!.textContent).toBe("Recovery finished");
    expect(document.querySelector<HTMLButtonElement>("#tab-control")!.disabled).toBe(false);
    expect(document.querySelector(".devhead .devline")!.textContent).toBe("NX7");
  });

  test("a recovery that did not finish stays in update mode; a refused one ends the run with the banner", async () => {
    t.bridge.answers.Recover = () => flashResult({ ok: false, panelResult: "", message: "No RPI-RP2 drive" });
    await openUpdateMode();
    button("Panel recovery", sup()).click();
    await flush();
    button("Start recovery", confirmDlg()!).click();
    await flush();
    await flush();
    expect(t.c.state.fwOnly).toBe(DRIVE);
    expect(fw().querySelector(".fw-result-title")!.textContent).toBe("Not finished");
    expect(fw().querySelector(".fw-result-sub")!.textContent).toBe("No RPI-RP2 drive");

    button("Done", fw()).click();
    await t.c.selectSection("support");
    t.bridge.answers.Recover = () => {
      throw new Error("Error: wait — calibration in progress");
    };
    button("Panel recovery", sup()).click();
    await flush();
    button("Start recovery", confirmDlg()!).click();
    await flush();
    await flush();
    expect(t.c.state.flash).toBeNull();
    expect(banner()).toBe("wait — calibration in progress");
  });

  test("over USB the question says the panel restarts into update mode", async () => {
    await openUsb();
    button("Panel recovery", sup()).click();
    await flush();
    expect(confirmDlg()!.querySelector(".modal-text")!.textContent).toContain("bootloader (the panel restarts into update mode).");
    button("Cancel", confirmDlg()!).click();
    await flush();
    expect(t.bridge.called("Recover")).toHaveLength(0);
  });
});

describe("Wi-Fi module recovery", () => {
  test.each([
    ["no port", () => []],
    ["a failed port list", () => {
      throw new Error("listing failed");
    }],
  ])("%s: the banner, and nothing else", async (_w, answer) => {
    t.bridge.answers.ModulePorts = answer;
    await openUsb();
    button("Wi-Fi module recovery", sup()).click();
    await flush();
    expect(banner()).toBe("Connect the Wi-Fi module's own USB port (ESP32-C3) to this computer first. Keep the panel powered.");
    expect(formDlg()).toBeNull();
    expect(t.bridge.called("RecoverModule")).toHaveLength(0);
  });

  test("the port and manual boot are chosen, asked, and sent; the result names the module", async () => {
    t.bridge.answers.ModulePorts = () => [port("/dev/ttyACM1", "84:F7:03:12:AB:CD"), port("/dev/ttyACM2")];
    t.bridge.answers.RecoverModule = () => ({ ...flashResult({ panelResult: "Not attempted" }), moduleResult: undefined });
    await openUsb();
    t.c.state.module = { version: "1.4.0" };
    button("Wi-Fi module recovery", sup()).click();
    await flush();
    const form = formDlg()!;
    expect(form.querySelector(".modal-title")!.textContent).toBe("Wi-Fi module recovery");
    const sel = form.querySelector("select")!;
    expect([...sel.options].map((o) => o.textContent)).toEqual(["/dev/ttyACM1 · 84:F7:03:12:AB:CD", "/dev/ttyACM2"]);
    expect(sel.value).toBe("/dev/ttyACM1");
    const manual = form.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    expect(manual.checked).toBe(false);
    sel.value = "/dev/ttyACM2";
    manual.click();
    button("Save", form).click();
    await flush();
    expect(confirmDlg()!.querySelector(".modal-title")!.textContent).toBe("Recover the Wi-Fi module?");
    expect(confirmDlg()!.querySelector(".modal-text")!.textContent).toBe(
      "Wi-Fi module firmware 1.5.0 is written through the module's USB port. Its settings are backed up and kept. Keep the panel powered and the cable connected.",
    );
    const gen = t.c.state.ctxGen;
    button("Start recovery", confirmDlg()!).click();
    await flush();
    await flush();
    expect(t.bridge.called("RecoverModule").map((x) => x.args)).toEqual([["/dev/ttyACM2", true]]);
    expect(stages()).toEqual(["Connect to the module", "Back up settings, write and verify", "Restart", "Check version"]);
    expect(t.c.state.ctxGen).toBe(gen + 1);
    expect(t.c.state.module).toBeNull();
    expect(fw().querySelector(".fw-result-title")!.textContent).toBe("Recovery finished");
    expect(fw().querySelector(".fw-result-sub")!.textContent).toBe("Panel: Not attempted");
  });

  test("cancelling the form starts nothing", async () => {
    t.bridge.answers.ModulePorts = () => [port("/dev/ttyACM1")];
    await openUsb();
    button("Wi-Fi module recovery", sup()).click();
    await flush();
    button("Cancel", formDlg()!).click();
    await flush();
    expect(confirmDlg()).toBeNull();
    expect(t.bridge.called("RecoverModule")).toHaveLength(0);
  });
});
