// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Controller } from "../src/controller";
import { registerFirmware } from "../src/firmware";
import type { FirmwarePage } from "../src/firmware/page";
import { registerSettings } from "../src/settings";
import type { DeviceInfo, FlashEvent, FlashResult } from "../src/types";
import type { PageUi } from "../src/ui/page";
import { button, deferred, device, FakeBridge, flush, hasButton, hiddenUp, pageShell, status, wifiDev } from "./fakes";
import { board, flashResult, pkgView, plan, skip } from "./firmware-fixtures";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let page: FirmwarePage;

beforeEach(() => {
  ({ bridge, c, ui } = pageShell());
  registerSettings(c);
  page = registerFirmware(c);
  bridge.answers.Target = () => plan({ panel: skip("panel") , blocked: "Nothing to install — panel: already current; Wi-Fi module: no wi-fi module answered; only the panel is updated. Choose Reinstall to install the same version again." });
  bridge.answers.Package = () => pkgView({ version: "2.2.0" });
  bridge.answers.RecoveryImage = () => "2.2.0 (NX7-System-2.2.0.vlm)";
  bridge.answers.Plan = (panel, module) =>
    panel ? plan({ panel: board("panel", { installed: "2.2.0", reason: "Will be reinstalled", canReinstall: true }) }) : bridge.answers.Target();
  bridge.answers.Device = () => device({ firmware: "2.2.0", bootId: "2" });
  bridge.answers.GetStatus = () => status();
});
afterEach(() => {
  vi.useRealTimers();
});

const sec = () => document.getElementById("sec-firmware")!;
const card = () => sec().querySelector<HTMLElement>(".fw-card")!;
const text = (sel: string) => sec().querySelector(sel)?.textContent ?? "";
const shown = (sel: string) => {
  const el = sec().querySelector(sel);
  return !!el && !hiddenUp(el);
};
const confirmDlg = () => document.querySelector<HTMLDialogElement>("dialog.confirm[open]");
const reinstallSwitch = (b: string) => sec().querySelector<HTMLInputElement>(`[data-board="${b}"] input[role="switch"]`);

async function openFirmware(d: DeviceInfo = device({ firmware: "2.2.0" })): Promise<void> {
  c.state.device = d;
  c.state.status = status();
  await c.showDevice("device");
  await c.selectSection("firmware");
  await flush();
}

async function emit(e: Partial<FlashEvent> & { stage: string; state: string }): Promise<void> {
  bridge.emit("flash", { percent: -1, message: "", ...e });
  await flush();
}

/** Reinstall the panel and start the install up to the confirmation's answer. */
async function startInstall(answer: FlashResult | Promise<FlashResult>): Promise<void> {
  bridge.answers.FlashSystem = () => answer;
  reinstallSwitch("panel")!.click();
  await flush();
  button("Update panel", sec()).click();
  await flush();
  button("Install", confirmDlg()!).click();
  await flush();
}

describe("ready face", () => {
  test("entering loads the plan, package and recovery image together and shows them", async () => {
    await openFirmware();
    expect(["Target", "Package", "RecoveryImage"].map((m) => bridge.called(m).length)).toEqual([1, 1, 1]);
    expect(text(".sec-eyebrow")).toBe("Device");
    expect(text(".sec-note")).toBe("Review installed firmware and choose an update.");
    expect(text(".fw-badge")).toBe("Up to date");
    expect(text(".info-row")).toBe("PackageNX7-System-2.2.0.vlm — Panel firmware 2.2.0");
    expect(text(".fw-blocked")).toBe("Already current. Choose Reinstall to install the same version again.");
    expect(button("Install", sec()).disabled).toBe(true);
    expect(c.state.recImage).toBe("2.2.0 (NX7-System-2.2.0.vlm)");
    expect(text(".fw-under")).toBe("You can use a local panel package without internet access.");
    const check = button("Check for updates", sec());
    expect([check.disabled, check.title]).toEqual([false, ""]);
  });

  test("answers of an older context are dropped, all three together", async () => {
    const t = deferred();
    bridge.answers.Target = () => t.promise;
    bridge.answers.Package = () => pkgView({ name: "late.vlm" });
    await openFirmware();
    c.state.ctxGen++;
    t.resolve(plan());
    await flush();
    expect(c.state.target).toBeNull();
    expect(c.state.pkg).toBeNull();
  });

  test("a failed read keeps what is shown; the others are stored", async () => {
    await openFirmware();
    bridge.answers.Target = () => {
      throw new Error("wait — calibration in progress");
    };
    bridge.answers.Package = () => pkgView({ name: "other.vlm" });
    await c.selectSection("firmware");
    await flush();
    expect(c.state.target?.panel.action).toBe("skip");
    expect(c.state.pkg?.name).toBe("other.vlm");
    expect(ui.bannerShown).toBeNull();
  });

  test("without a plan the install button is off", async () => {
    bridge.answers.Package = () => pkgView({ system: false, version: "2.3.0" });
    bridge.answers.Target = () => {
      throw new Error("not available yet: Target");
    };
    await openFirmware();
    expect(button("Install 2.3.0", sec()).disabled).toBe(true);
    expect(text(".fw-badge")).toBe("Package loaded");
  });

  test("flipping Reinstall asks for a plan with both choices and the button becomes Update panel", async () => {
    await openFirmware();
    const sw = reinstallSwitch("panel")!;
    sw.focus();
    sw.click();
    await flush();
    expect(bridge.called("Plan").map((x) => x.args)).toEqual([[true, false]]);
    expect(text(`[data-board="panel"] .row-note`)).toBe("2.2.0 → 2.2.0 · Will be reinstalled");
    expect(text(`[data-board="panel"] .badge`)).toBe("Install");
    expect(button("Update panel", sec()).disabled).toBe(false);
    expect(shown(".fw-blocked")).toBe(false);
    // The list was rebuilt with the answer; the switch keeps the focus and the choice.
    expect(document.activeElement).toBe(reinstallSwitch("panel"));
    expect(reinstallSwitch("panel")!.checked).toBe(true);
  });

  test("flipping twice: only the answer to the latest choices is shown", async () => {
    await openFirmware();
    const first = deferred();
    bridge.answers.Plan = () => first.promise;
    reinstallSwitch("panel")!.click();
    await flush();
    bridge.answers.Plan = () => plan({ panel: skip("panel"), blocked: "Nothing to install — panel: already current." });
    reinstallSwitch("panel")!.click();
    await flush();
    first.resolve(plan({ panel: board("panel", { installed: "2.2.0", reason: "Will be reinstalled", canReinstall: true }) }));
    await flush();
    expect(bridge.called("Plan").map((x) => x.args)).toEqual([[true, false], [false, false]]);
    expect(c.state.target?.panel.action).toBe("skip");
    expect(reinstallSwitch("panel")!.checked).toBe(false);
  });

  test("a board that cannot be reinstalled has no switch; the module row shows with module tabs", async () => {
    bridge.answers.Target = () => plan({ panel: board("panel"), module: board("module", { action: "unavailable", reason: "The Wi-Fi module is not reachable now — its update stays unresolved", selected: false }) });
    await openFirmware(wifiDev());
    expect(reinstallSwitch("panel")).toBeNull();
    const mod = sec().querySelector(`[data-board="module"] .badge`)!;
    expect([mod.textContent, mod.classList.contains("warn")]).toEqual(["Unavailable", true]);
    expect(text(".fw-under")).toContain("Each board is decided on its own");
  });

  test("Choose a .vlm file… loads the package with a toast and reloads the plan", async () => {
    await openFirmware();
    bridge.answers.ChoosePackage = () => pkgView({ name: "mine.vlm" });
    button("Choose a .vlm file…", sec()).click();
    await flush();
    expect(ui.toasts.el.textContent).toContain("Package mine.vlm loaded");
    expect(bridge.called("Target")).toHaveLength(2);
  });

  test("notes of the package and the plan, joined", async () => {
    bridge.answers.Package = () => pkgView({ notes: "Faster cover" });
    bridge.answers.Target = () => plan({ notes: ["The module is updated after the panel"] });
    await openFirmware();
    expect(text(".fw-notes")).toBe("Faster cover · The module is updated after the panel");
  });
});

describe("install", () => {
  test("asks, then runs with a stage list, a bar and an activity line", async () => {
    await openFirmware();
    const answer = deferred<FlashResult>();
    bridge.answers.FlashSystem = () => answer.promise;
    reinstallSwitch("panel")!.click();
    await flush();
    button("Update panel", sec()).click();
    await flush();
    expect(confirmDlg()?.querySelector(".modal-title")?.textContent).toBe("Install firmware?");
    expect(confirmDlg()?.querySelector(".modal-text")?.textContent).toBe(
      "This installs panel firmware 2.2.0. The panel must be stationary with its light off; the updated boards restart (the panel first). Keep power and USB connected.",
    );
    button("Install", confirmDlg()!).click();
    await flush();
    expect(bridge.called("FlashSystem").map((x) => x.args)).toEqual([[{ withoutBackup: false, reinstallPanel: true, reinstallModule: false }]]);
    const stages = () => [...sec().querySelectorAll<HTMLElement>(".fw-stage")].map((li) => [li.textContent, li.dataset.state]);
    expect(stages()).toEqual([["Back up settings", ""], ["Panel firmware", ""], ["Check versions", ""]]);
    expect(shown(".fw-ready")).toBe(false);
    await emit({ stage: "backup", state: "ok", message: "Settings backed up" });
    await emit({ stage: "panel", state: "active", percent: 50, message: "Sent 512 of 1024 KiB" });
    expect(stages()).toEqual([["Back up settings", "ok"], ["Panel firmware", "active"], ["Check versions", ""]]);
    expect(sec().querySelector<HTMLProgressElement>(".fw-bar")!.value).toBe(50);
    expect(text(".fw-activity")).toBe("Sent 512 of 1024 KiB");
    await emit({ stage: "panel", state: "wait" });
    expect(text(".fw-activity")).toBe("Sent 512 of 1024 KiB");
    expect(stages()[1][1]).toBe("wait");
    // The module has no stage in this run: its note shows, the bar stays.
    await emit({ stage: "module", state: "ok", message: "Wi-Fi module: No Wi-Fi module answered; only the panel is updated" });
    expect(sec().querySelector<HTMLProgressElement>(".fw-bar")!.value).toBeCloseTo(100 / 3);
    expect(text(".fw-activity")).toBe("Wi-Fi module: No Wi-Fi module answered; only the panel is updated");

    // The run is not disturbed: a lost link is not reported, Disconnect is off.
    bridge.emit("status", status({ busy: "firmware update" }));
    bridge.emit("lost", "port closed");
    expect(c.state.view).toBe("device");
    expect(ui.disconnectBtn.disabled).toBe(true);

    const gen = c.state.ctxGen;
    c.state.module = { version: "1.4.0" };
    answer.resolve(flashResult());
    await flush();
    expect(c.state.ctxGen).toBe(gen + 1);
    expect(c.state.device?.bootId).toBe("2");
    expect(c.state.module).toBeNull();
    expect(c.state.reinstall).toEqual({ panel: false, module: false });
    expect(text(".fw-result-title")).toBe("Firmware installed");
    expect(text(".fw-result-sub")).toBe("Panel: Installed and verified");
    expect(text(".fw-foot")).toBe("Settings backup: /data/backups/nx7-E661.json · After the update: Settings unchanged (read back)");
    expect(bridge.called("Target")).toHaveLength(2);
    button("Done", sec()).click();
    await flush();
    expect(shown(".fw-ready")).toBe(true);
    expect(bridge.called("Target")).toHaveLength(3);
  });

  test("a failed call ends the run with the banner and the ready face", async () => {
    await openFirmware();
    await startInstall(Promise.reject(new Error("Error: wait — calibration in progress")));
    await flush();
    expect(ui.bannerShown).toBe("wait — calibration in progress");
    expect(c.state.flash).toBeNull();
    expect(shown(".fw-ready")).toBe(true);
    expect(bridge.called("Target")).toHaveLength(2);
  });

  test("Cancel in the question starts nothing", async () => {
    await openFirmware();
    reinstallSwitch("panel")!.click();
    await flush();
    button("Update panel", sec()).click();
    await flush();
    button("Cancel", confirmDlg()!).click();
    await flush();
    expect(bridge.called("FlashSystem")).toHaveLength(0);
    expect(c.state.flash).toBeNull();
  });

  test("a panel package runs Flash with the update stages", async () => {
    bridge.answers.Package = () => pkgView({ system: false, version: "2.3.0" });
    bridge.answers.Target = () => plan({ system: false, current: "2.2.0", available: "2.3.0" });
    bridge.answers.Flash = () => flashResult();
    await openFirmware();
    button("Install 2.3.0", sec()).click();
    await flush();
    expect(confirmDlg()?.querySelector(".modal-text")?.textContent).toMatch(/^This installs firmware 2\.3\.0\. /);
    button("Install", confirmDlg()!).click();
    await flush();
    expect(bridge.called("Flash").map((x) => x.args)).toEqual([[false]]);
    expect(c.state.flash?.kind).toBe("update");
    expect(c.state.flash?.stages.map((x) => x.id)).toEqual(["backup", "transfer", "restart", "verify"]);
  });

  test("from another section the install shows Firmware update", async () => {
    bridge.answers.Package = () => pkgView({ system: false, version: "2.3.0" });
    bridge.answers.Target = () => plan({ system: false, current: "2.2.0", available: "2.3.0" });
    const answer = deferred<FlashResult>();
    bridge.answers.Flash = () => answer.promise;
    await openFirmware();
    button("Install 2.3.0", sec()).click();
    await flush();
    await c.selectSection("info");
    button("Install", confirmDlg()!).click();
    await flush();
    expect(c.state.sec).toBe("firmware");
    answer.resolve(flashResult());
    await flush();
  });

  test("progress without a run changes nothing", async () => {
    await openFirmware();
    await emit({ stage: "panel", state: "active", percent: 40, message: "Sent" });
    expect(shown(".fw-running")).toBe(false);
    expect(text(".fw-activity")).toBe("");
  });
});

describe("result face", () => {
  test("differing settings: Restore my settings restores, toasts and reads again", async () => {
    await openFirmware();
    await startInstall(flashResult({ settingsDiffer: true, settingsCheck: "Settings differ from the backup", differences: ["Opening offset: 3 → 0", "Settle time: 200 → 0"] }));
    expect(text(".fw-differ")).toContain("Settings changed during the update. Opening offset: 3 → 0; Settle time: 200 → 0");
    expect(text(".fw-foot")).toBe("Settings backup: /data/backups/nx7-E661.json");
    bridge.answers.RestoreSettings = () => ({ saved: ["openingOffset"], errors: null, settings: null });
    button("Restore my settings", sec()).click();
    await flush();
    expect(bridge.called("RestoreSettings")).toHaveLength(1);
    expect(ui.toasts.el.textContent).toContain("Settings restored");
    expect(shown(".fw-differ")).toBe(false);
    expect(bridge.called("ReadSettings").length).toBeGreaterThan(0);
    expect(bridge.called("ReadPresets").length).toBeGreaterThan(0);
  });

  test("field errors of the restore are named in the banner; the notice stays", async () => {
    await openFirmware();
    await startInstall(flashResult({ settingsDiffer: true, differences: ["x"] }));
    bridge.answers.RestoreSettings = () => ({ saved: [], errors: { openingOffset: "refused", settleMs: "refused" }, settings: null });
    button("Restore my settings", sec()).click();
    await flush();
    expect(ui.bannerShown).toMatch(/^Not restored: .+, .+$/);
    expect(shown(".fw-differ")).toBe(true);
  });

  test("Keep hides the notice", async () => {
    await openFirmware();
    await startInstall(flashResult({ settingsDiffer: true, differences: ["x"] }));
    button("Keep", sec()).click();
    await flush();
    expect(shown(".fw-differ")).toBe(false);
    expect(bridge.called("RestoreSettings")).toHaveLength(0);
  });

  test("backup consent: Update stopped, and Continue without backup installs again without asking", async () => {
    await openFirmware();
    const stopped = flashResult({
      ok: false, backupConsent: true, panelResult: "", snapshot: "", settingsCheck: "",
      message: "Update stopped — the settings could not be backed up (no answer). Nothing was written.",
    });
    await startInstall(stopped);
    expect(text(".fw-result-title")).toBe("Update stopped");
    expect(text(".fw-result-sub")).toBe(stopped.message);
    expect(sec().querySelector(".fw-mark")!.classList.contains("fail")).toBe(true);
    expect(text(".fw-consent")).toBe(
      "No settings backup. Nothing was written to the panel. Retry, or continue without a backup of its settings.Continue without backup",
    );
    bridge.answers.FlashSystem = () => flashResult();
    button("Continue without backup", sec()).click();
    await flush();
    expect(confirmDlg()).toBeNull();
    // The same install again: the reinstall choice the user agreed to is kept for it, though the page's was reset.
    expect(c.state.reinstall).toEqual({ panel: false, module: false });
    expect(bridge.called("FlashSystem").map((x) => x.args[0])).toEqual([
      { withoutBackup: false, reinstallPanel: true, reinstallModule: false },
      { withoutBackup: true, reinstallPanel: true, reinstallModule: false },
    ]);
    expect(text(".fw-result-title")).toBe("Firmware installed");
    expect(hasButton("Continue without backup", sec())).toBe(false);
  });

  test("update mode hides the card unless a run is shown", async () => {
    c.state.fwOnly = "/media/RPI-RP2";
    await openFirmware();
    expect(card().hidden).toBe(true);
  });
});
