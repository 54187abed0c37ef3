// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CallError } from "../src/bridge";
import { INTRO_MODULE, INTRO_PANEL } from "../src/device/backup";
import {
  AP_PASSWORD_ERROR, MODULE_RESET_NOTE, restoreChanges, restoreDescription, restoreOutcome, RESTORING_TEXT,
  WIFI_PASSWORD_ERROR,
} from "../src/device/rules";
import type { SaveResult } from "../src/settings/records";
import type { DeviceInfo, RestorePlan } from "../src/types";
import { deferred, device, flush, status } from "./fakes";
import {
  answerConfirm, bridgedUsb, button, escape, harness, hasButton, hiddenUp, openDialog, openInfo, snapshot, type, wifiDev,
  type Harness,
} from "./device-fixtures";
import { settings } from "./settings-fixtures";

let t: Harness;
beforeEach(() => {
  t = harness();
  t.bridge.answers.ModuleState = () => snapshot();
  t.bridge.answers.ReadSettings = () => settings();
});
afterEach(() => {
  vi.useRealTimers();
});

function plan(over: Partial<RestorePlan> = {}): RestorePlan {
  return {
    kind: "system", serial: "E661", module: "MOD1", product: 1, ssid: "Home", stationPasswordRequired: true,
    panelChanges: ["Port off"], moduleChanges: ["name"], note: "The module restarts.", ...over,
  };
}

const backupDlg = () => openDialog("backup-dialog");
const restoreDlg = () => openDialog("restore-dialog");
const statusLine = () => document.querySelector("dialog.backup-dialog .backup-status")!.textContent;
const restoreErr = () => document.querySelector("dialog.restore-dialog .err-line")!.textContent;
const passwordInputs = () => [...document.querySelectorAll<HTMLInputElement>("dialog.restore-dialog input")];
const visibleInputs = () => passwordInputs().filter((i) => !hiddenUp(i));
function advancedRow(title: string): HTMLButtonElement {
  const b = [...document.querySelectorAll<HTMLButtonElement>("#sec-advanced .setrow")].find(
    (e) => e.querySelector(".row-title")?.textContent === title && !hiddenUp(e),
  );
  if (!b) throw new Error("no visible row " + title);
  return b;
}
const labelOf = (i: HTMLInputElement) => document.querySelector(`label[for="${i.id}"]`)?.textContent;

/** Opens the panel on Advanced and the Backup configuration dialog from its row. */
async function openBackup(d: DeviceInfo = wifiDev()): Promise<void> {
  t.c.state.settings = settings();
  await openInfo(t, d, "advanced");
  advancedRow("Backup configuration").click();
  await flush();
}

async function openRestore(p: RestorePlan): Promise<void> {
  t.bridge.answers.PreflightConfiguration = () => p;
  button("Restore from file…", backupDlg()!).click();
  await flush();
}

describe("texts", () => {
  test.each([
    [plan(), "Restore settings to panel E661 and Wi-Fi module MOD1. The module restarts.", "Changes: Port off, module name."],
    [
      plan({ kind: "panel", panelChanges: [], moduleChanges: null, note: "Calibrate afterwards." }),
      "Restore panel settings to panel E661. Calibrate afterwards.",
      "The file matches the current settings; restoring writes them again and verifies them.",
    ],
  ])("restore description and changes %#", (p, desc, changes) => {
    expect(restoreDescription(p)).toBe(desc);
    expect(restoreChanges(p)).toBe(changes);
  });

  test("outcome: field errors by their names, else the plan's note", () => {
    const partly: SaveResult = { saved: ["openingOffset"], errors: { asiairOff: "out of range", "asiairPresets.1": "too big" }, settings: null };
    expect(restoreOutcome(partly, plan())).toBe("Partly restored; stopped at: Port off — out of range; 10 % step — too big");
    expect(restoreOutcome({ saved: [], errors: null, settings: null }, plan())).toBe(
      "Configuration restored and verified. The module restarts.",
    );
  });
});

describe("backup configuration dialog", () => {
  test.each([
    ["with a module route", wifiDev(), INTRO_MODULE],
    ["over USB without the module", device(), INTRO_PANEL],
  ])("introduction %s", async (_, d, intro) => {
    await openBackup(d);
    expect(backupDlg()!.querySelector(".modal-body > .modal-text")?.textContent).toBe(intro);
    expect(hasButton("Download panel settings only", backupDlg()!)).toBe(false);
  });

  test("the panel-stored backup: saved, read into a block, hidden when SCBF is missing", async () => {
    await openBackup(device());
    t.bridge.answers.ReadPanelBackup = () => "<b>settings</b>";
    button("Save backup on panel", backupDlg()!).click();
    await flush();
    expect(t.bridge.called("SaveBackup")).toHaveLength(1);
    expect(t.ui.toasts.el.textContent).toContain("Backup saved on the panel");
    button("Read backup from panel", backupDlg()!).click();
    await flush();
    const pre = backupDlg()!.querySelector<HTMLElement>("pre.backup-text")!;
    expect(pre.hidden).toBe(false);
    expect(pre.textContent).toBe("<b>settings</b>");
    expect(pre.querySelector("b")).toBeNull();
    button("Close", backupDlg()!).click();

    t.c.state.device = device({ missing: ["SCBF"] });
    advancedRow("Backup configuration").click();
    expect(hasButton("Save backup on panel", backupDlg()!)).toBe(false);
    expect(hiddenUp(backupDlg()!.querySelector(".backup-stored h3"))).toBe(true);
  });

  test("while a board is written the buttons that write to the panel are off", async () => {
    await openBackup(device());
    t.bridge.emit("status", status({ busy: "firmware update" }));
    const dlg = backupDlg()!;
    expect(["Restore from file…", "Save backup on panel"].map((b) => button(b, dlg).disabled)).toEqual([true, true]);
    expect(button("Download backup", dlg).disabled).toBe(false);
    t.bridge.emit("status", status());
    expect(["Restore from file…", "Save backup on panel"].map((b) => button(b, dlg).disabled)).toEqual([false, false]);
  });

  test("a failed combined export offers the panel file and writes nothing until it is chosen", async () => {
    t.bridge.answers.ExportConfiguration = (panelOnly) => {
      if (!panelOnly) throw new Error("Error: the Wi-Fi module is not reachable: timeout");
      return { saved: true, name: "NX7-E661-settings.json", note: "" };
    };
    await openBackup(wifiDev());
    button("Download backup", backupDlg()!).click();
    await flush();
    expect(t.bridge.called("ExportConfiguration").map((c) => c.args)).toEqual([[false]]);
    expect(statusLine()).toBe("the Wi-Fi module is not reachable: timeout");
    expect(t.ui.bannerShown).toBeNull();
    await vi.advanceTimersByTimeAsync(10000);
    expect(t.bridge.called("ExportConfiguration")).toHaveLength(1);
    button("Download panel settings only", backupDlg()!).click();
    await flush();
    expect(t.bridge.called("ExportConfiguration").map((c) => c.args)).toEqual([[false], [true]]);
    expect(statusLine()).toBe("Panel settings downloaded (NX7-E661-settings.json).");
    expect(hasButton("Download panel settings only", backupDlg()!)).toBe(false);
  });

  test("combined export saved, and a cancelled save dialog clears the status", async () => {
    const answers = [
      { saved: true, name: "NX7-E661-configuration.json", note: "Keep it private." },
      { saved: false, name: "", note: "" },
    ];
    t.bridge.answers.ExportConfiguration = () => answers.shift();
    await openBackup(wifiDev());
    button("Download backup", backupDlg()!).click();
    await flush();
    expect(statusLine()).toBe("Configuration downloaded (NX7-E661-configuration.json). Keep it private.");
    button("Download backup", backupDlg()!).click();
    await flush();
    expect(statusLine()).toBe("");
  });

  test("without a module route Download backup writes the panel file", async () => {
    t.bridge.answers.ExportConfiguration = () => {
      throw new Error("no panel serial");
    };
    await openBackup(device());
    button("Download backup", backupDlg()!).click();
    await flush();
    expect(t.bridge.called("ExportConfiguration")[0].args).toEqual([true]);
    expect(hasButton("Download panel settings only", backupDlg()!)).toBe(false);
  });

  test("an export answered in another context changes nothing", async () => {
    const answer = deferred<unknown>();
    t.bridge.answers.ExportConfiguration = () => answer.promise;
    await openBackup(bridgedUsb());
    button("Download backup", backupDlg()!).click();
    await flush();
    expect(statusLine()).toBe("Reading configuration…");
    t.c.state.ctxGen++;
    answer.reject(new Error("late failure"));
    await flush();
    expect(t.ui.bannerShown).toBeNull();
    expect(backupDlg()).toBeNull();
  });
});

describe("restore from file", () => {
  test("a cancelled file dialog changes nothing and shows no error", async () => {
    await openBackup();
    await openRestore(null as unknown as RestorePlan);
    expect(restoreDlg()).toBeNull();
    expect(statusLine()).toBe("");
    expect(t.ui.bannerShown).toBeNull();
    expect(t.bridge.called("CancelRestore")).toHaveLength(0);
  });

  test("a refused file goes to the status line", async () => {
    await openBackup();
    t.bridge.answers.PreflightConfiguration = () => {
      throw new Error("Error: settings.json is too large");
    };
    button("Restore from file…", backupDlg()!).click();
    await flush();
    expect(statusLine()).toBe("settings.json is too large");
    expect(t.ui.bannerShown).toBeNull();
  });

  test("a plan that arrives in another context is cancelled", async () => {
    await openBackup();
    const answer = deferred<unknown>();
    t.bridge.answers.PreflightConfiguration = () => answer.promise;
    button("Restore from file…", backupDlg()!).click();
    await flush();
    t.c.state.ctxGen++;
    answer.resolve(plan());
    await flush();
    expect(restoreDlg()).toBeNull();
    expect(t.bridge.called("CancelRestore")).toHaveLength(1);
  });

  test("the dialog of a combined file: password fields the platform does not fill", async () => {
    await openBackup();
    await openRestore(plan());
    const dlg = restoreDlg()!;
    expect(dlg.querySelector(".restore-desc")?.textContent).toBe(restoreDescription(plan()));
    expect(dlg.querySelector(".restore-changes")?.textContent).toBe("Changes: Port off, module name.");
    const inputs = visibleInputs();
    expect(inputs.map(labelOf)).toEqual(["Direct-access password", "Password for Home"]);
    for (const i of inputs) {
      expect(i.type).toBe("password");
      expect(i.getAttribute("autocomplete")).toBe("new-password");
    }
    expect(document.activeElement).toBe(inputs[0]);
  });

  test("a panel file asks for no password and focuses the restore button", async () => {
    await openBackup();
    await openRestore(plan({ kind: "panel", stationPasswordRequired: false }));
    expect(visibleInputs()).toHaveLength(0);
    expect(document.activeElement?.textContent).toBe("Restore configuration");
  });

  test("an unnamed network and no station password", async () => {
    await openBackup();
    await openRestore(plan({ ssid: undefined }));
    expect(visibleInputs().map(labelOf)).toEqual(["Direct-access password", "Password for the Wi-Fi network"]);
    button("Cancel", restoreDlg()!).click();
    await openRestore(plan({ stationPasswordRequired: false }));
    expect(visibleInputs().map(labelOf)).toEqual(["Direct-access password"]);
  });

  test.each([
    ["no direct-access password", "", "wifi-secret", AP_PASSWORD_ERROR, 0],
    ["a short direct-access password", "1234567", "wifi-secret", AP_PASSWORD_ERROR, 0],
    ["no required Wi-Fi password", "ap-secret", "", WIFI_PASSWORD_ERROR, 1],
    ["a Wi-Fi password of 64 characters", "ap-secret", "w".repeat(64), WIFI_PASSWORD_ERROR, 1],
    ["a direct-access password of 70 characters", "a".repeat(70), "wifi-secret", AP_PASSWORD_ERROR, 0],
    // Bytes, as the module counts them: 32 two-byte letters are 64 bytes.
    ["a Wi-Fi password of 64 bytes", "ap-secret", "é".repeat(32), WIFI_PASSWORD_ERROR, 1],
  ])("%s is refused in the dialog", async (_, ap, wifi, text, focus) => {
    await openBackup();
    await openRestore(plan());
    const [apIn, wifiIn] = visibleInputs();
    // Nothing cuts a typed or pasted password short; the rule refuses it whole.
    expect([apIn.hasAttribute("maxlength"), wifiIn.hasAttribute("maxlength")]).toEqual([false, false]);
    type(apIn, ap);
    type(wifiIn, wifi);
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(restoreErr()).toBe(text);
    expect(document.activeElement).toBe(visibleInputs()[focus]);
    expect(t.bridge.called("RestoreConfiguration")).toHaveLength(0);
  });

  test.each([
    ["Cancel", () => button("Cancel", restoreDlg()!).click()],
    ["Escape", () => escape(restoreDlg()!)],
    ["a new context", () => {
      t.c.state.ctxGen++;
      t.c.render();
    }],
  ])("closed by %s: fields empty and the remembered file forgotten", async (_, close) => {
    await openBackup();
    await openRestore(plan());
    const inputs = visibleInputs();
    type(inputs[0], "ap-secret");
    type(inputs[1], "wifi-secret");
    close();
    await flush();
    expect(restoreDlg()).toBeNull();
    expect(passwordInputs().map((i) => i.value)).toEqual(["", ""]);
    expect(t.bridge.called("CancelRestore")).toHaveLength(1);
    expect(t.bridge.called("RestoreConfiguration")).toHaveLength(0);
  });

  test("a restore with field errors: fields cleared at once, refreshes paused, Partly restored in the status", async () => {
    await openBackup();
    await openRestore(plan());
    const answer = deferred<SaveResult>();
    t.bridge.answers.RestoreConfiguration = () => answer.promise;
    const [apIn, wifiIn] = visibleInputs();
    type(apIn, "ap-secret");
    type(wifiIn, "wifi-secret");
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(t.bridge.called("RestoreConfiguration")[0].args).toEqual(["ap-secret", "wifi-secret"]);
    expect([apIn.value, wifiIn.value]).toEqual(["", ""]);
    expect(restoreErr()).toBe(RESTORING_TEXT);
    expect(apIn.disabled).toBe(true);
    expect(t.c.outstanding).toBe(1);
    expect(t.mod.store.due()).toBe(false);
    escape(restoreDlg()!);
    t.c.render();
    expect(restoreDlg()).not.toBeNull();
    // Typed into while the restore runs: cleared again on the way out.
    apIn.value = "typed-late";

    const reads = t.bridge.called("ReadSettings").length;
    answer.resolve({ saved: ["openingOffset"], errors: { asiairOff: "refused" }, settings: null });
    await flush();
    expect(restoreDlg()).toBeNull();
    expect(apIn.value).toBe("");
    expect(t.c.outstanding).toBe(0);
    expect(statusLine()).toBe("Partly restored; stopped at: Port off — refused");
    expect(t.bridge.called("CancelRestore")).toHaveLength(0);
    expect(t.bridge.called("ReadSettings").length).toBe(reads + 1);
    expect(t.bridge.called("ReadPresets").length).toBeGreaterThan(0);
    // Nothing typed reached the page state.
    expect(JSON.stringify(t.c.state)).not.toMatch(/secret/);
  });

  test("a failed restore reports its stage message; a panel file sends empty passwords", async () => {
    await openBackup();
    await openRestore(plan({ kind: "panel" }));
    t.bridge.answers.RestoreConfiguration = () => {
      throw new Error("Error: the panel settings were not all written; nothing was restored to the module");
    };
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(t.bridge.called("RestoreConfiguration")[0].args).toEqual(["", ""]);
    expect(statusLine()).toBe("the panel settings were not all written; nothing was restored to the module");
    expect(t.ui.bannerShown).toBeNull();
  });

  test("a restore that stopped after writing reports the stage and what it wrote", async () => {
    await openBackup();
    await openRestore(plan({ stationPasswordRequired: false }));
    t.bridge.answers.RestoreConfiguration = () => {
      throw new CallError(
        "Restore stopped at panel read-back after 2 verified panel changes. panel configuration differs after restore (Cover motor)",
        { saved: ["asiairOff", "openingOffset"], errors: null, settings: null },
      );
    };
    type(visibleInputs()[0], "ap-secret");
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(restoreDlg()).toBeNull();
    expect(statusLine()).toBe(
      "Restore stopped at panel read-back after 2 verified panel changes. panel configuration differs after restore " +
        "(Cover motor). Written before it stopped: Port off, Opening offset.",
    );
  });

  test("passwords are measured in bytes: five two-byte letters pass, and both go whole", async () => {
    await openBackup();
    await openRestore(plan());
    t.bridge.answers.RestoreConfiguration = () => ({ saved: ["module"], errors: null, settings: null });
    const [apIn, wifiIn] = visibleInputs();
    type(apIn, "ééééé");
    type(wifiIn, "w".repeat(63));
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(t.bridge.called("RestoreConfiguration")[0].args).toEqual(["ééééé", "w".repeat(63)]);
  });

  test("a successful restore reads the note and the module again", async () => {
    await openBackup();
    await openRestore(plan({ stationPasswordRequired: false }));
    t.bridge.answers.RestoreConfiguration = () => ({ saved: ["asiairOff"], errors: null, settings: null });
    type(visibleInputs()[0], "ap-secret");
    const reads = t.bridge.called("ModuleState").length;
    button("Restore configuration", restoreDlg()!).click();
    await flush();
    expect(t.bridge.called("RestoreConfiguration")[0].args).toEqual(["ap-secret", ""]);
    expect(statusLine()).toBe("Configuration restored and verified. The module restarts.");
    expect(t.bridge.called("ModuleState").length).toBeGreaterThan(reads);
  });
});

describe("reset settings dialog", () => {
  const resetDlg = () => openDialog("reset-dialog");
  async function openReset(d: DeviceInfo): Promise<void> {
    await openInfo(t, d, "advanced");
    advancedRow("Reset settings").click();
    await flush();
  }

  test("over USB without the module: only the panel row, with the note", async () => {
    await openReset(device());
    const dlg = resetDlg()!;
    expect(hasButton("Reset panel settings", dlg)).toBe(true);
    expect(hasButton("Reset Wi-Fi module settings", dlg)).toBe(false);
    expect(hasButton("Reset network settings", dlg)).toBe(false);
    const note = dlg.querySelector<HTMLElement>(".reset-note")!;
    expect([note.hidden, note.textContent]).toEqual([false, MODULE_RESET_NOTE]);
  });

  test("module tabs without a module route: rows shown but off, with the note", async () => {
    await openReset(device({ accessory: "WIFI" }));
    const dlg = resetDlg()!;
    expect(button("Reset Wi-Fi module settings", dlg).disabled).toBe(true);
    expect(dlg.querySelector<HTMLElement>(".reset-note")!.hidden).toBe(false);
  });

  test("panel reset: confirmed, the answer becomes the settings, presets read again", async () => {
    const fresh = settings({ obstacle: 1 });
    t.bridge.answers.ResetDefaults = () => fresh;
    await openReset(device());
    button("Reset panel settings", resetDlg()!).click();
    await flush();
    expect(document.querySelector("dialog.confirm[open] .modal-title")?.textContent).toBe("Reset panel settings?");
    const presetReads = t.bridge.called("ReadPresets").length;
    await answerConfirm("Reset panel");
    expect(t.c.state.settings).toBe(fresh);
    expect(t.bridge.called("ReadPresets").length).toBe(presetReads + 1);
    expect(t.ui.toasts.el.textContent).toContain("Panel settings reset");
  });

  test("declined: nothing is sent", async () => {
    await openReset(device());
    button("Reset panel settings", resetDlg()!).click();
    await answerConfirm("Cancel");
    expect(t.bridge.called("ResetDefaults")).toHaveLength(0);
  });

  test.each([
    ["Reset Wi-Fi module settings", "Reset module", "module.reset", "Wi-Fi module reset; it restarts"],
    ["Reset network settings", "Reset network", "network.reset", "Network settings reset; the module restarts"],
  ])("%s over Wi-Fi", async (label, confirm, op, toast) => {
    await openReset(wifiDev());
    const dlg = resetDlg()!;
    expect(dlg.querySelector<HTMLElement>(".reset-note")!.hidden).toBe(true);
    button(label, dlg).click();
    await answerConfirm(confirm);
    expect(t.bridge.called("ModuleOp")[0].args).toEqual([op, { confirm: true }]);
    expect(t.ui.toasts.el.textContent).toContain(toast);
  });

  test("the panel row is off while busy and the dialog closes with its context", async () => {
    await openReset(device());
    t.bridge.emit("status", status({ busy: "calibration" }));
    expect(button("Reset panel settings", resetDlg()!).disabled).toBe(true);
    t.bridge.emit("status", status({ busy: "reconnecting" }));
    expect(resetDlg()).toBeNull();
  });
});
