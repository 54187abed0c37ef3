// @vitest-environment jsdom
// A button pressed from the keyboard that turns itself off while its call runs keeps
// the focus, and a confirmation gives it back to the button it was asked from.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { RestorePlan } from "../src/types";
import { deferred, device, flush, type Deferred } from "./fakes";
import { answerConfirm, button, harness, hiddenUp, openDialog, openInfo, snapshot, type, wifiDev, type Harness } from "./device-fixtures";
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

function advancedRow(title: string): HTMLButtonElement {
  const b = [...document.querySelectorAll<HTMLButtonElement>("#sec-advanced .setrow")].find(
    (e) => e.querySelector(".row-title")?.textContent === title && !hiddenUp(e),
  );
  if (!b) throw new Error("no visible row " + title);
  return b;
}

async function openAdvanced(row: string, cls: string, wifi = true): Promise<HTMLElement> {
  t.c.state.settings = settings();
  await openInfo(t, wifi ? wifiDev() : device(), "advanced");
  advancedRow(row).click();
  await flush();
  return openDialog(cls)!;
}

const backup = () => openAdvanced("Backup configuration", "backup-dialog");
const reset = () => openAdvanced("Reset settings", "reset-dialog");
const info = async () => {
  await openInfo(t, wifiDev());
  return document.getElementById("sec-info")!;
};

const panelPlan: RestorePlan = {
  kind: "panel", serial: "E661", module: "", product: 1, ssid: "", stationPasswordRequired: false,
  panelChanges: ["Port off"], moduleChanges: null, note: "Calibrate afterwards.",
};

/** The focus as a browser reports it: one on a control that became disabled falls to the page body (jsdom keeps it). */
function focused(): Element | null {
  const el = document.activeElement;
  return el instanceof HTMLButtonElement && el.disabled ? document.body : el;
}

interface Row {
  /** Opens the place the button is in; returns what to look for it in. */
  open: () => Promise<HTMLElement>;
  label: string;
  /** The confirmation's button, when the button asks first. */
  confirm?: string;
  method: string;
  answer: unknown;
  /** Where the focus is once the call ended, when not on the button itself (its dialog closed). */
  after?: () => HTMLElement;
}

const rows: [string, Row][] = [
  ["Download backup", { open: backup, label: "Download backup", method: "ExportConfiguration", answer: { saved: true, name: "f.json", note: "" } }],
  ["Restore from file…", { open: backup, label: "Restore from file…", method: "PreflightConfiguration", answer: null }],
  [
    "Download panel settings only",
    {
      open: async () => {
        t.bridge.answers.ExportConfiguration = () => {
          throw new Error("Error: the Wi-Fi module is not reachable");
        };
        const dlg = await backup();
        button("Download backup", dlg).click();
        await flush();
        return dlg;
      },
      label: "Download panel settings only",
      method: "ExportConfiguration",
      answer: { saved: true, name: "p.json", note: "" },
    },
  ],
  ["Save backup on panel", { open: backup, label: "Save backup on panel", method: "SaveBackup", answer: null }],
  ["Read backup from panel", { open: backup, label: "Read backup from panel", method: "ReadPanelBackup", answer: "text" }],
  [
    "Restore configuration",
    {
      open: async () => {
        const dlg = await backup();
        t.bridge.answers.PreflightConfiguration = () => panelPlan;
        button("Restore from file…", dlg).focus();
        button("Restore from file…", dlg).click();
        await flush();
        return openDialog("restore-dialog")!;
      },
      label: "Restore configuration",
      method: "RestoreConfiguration",
      answer: { saved: ["asiairOff"], errors: null, settings: null },
      after: () => button("Restore from file…", openDialog("backup-dialog")!),
    },
  ],
  ["Reset panel settings", { open: reset, label: "Reset panel settings", confirm: "Reset panel", method: "ResetDefaults", answer: settings() }],
  ["Reset Wi-Fi module settings", { open: reset, label: "Reset Wi-Fi module settings", confirm: "Reset module", method: "ModuleOp", answer: null }],
  ["Reset network settings", { open: reset, label: "Reset network settings", confirm: "Reset network", method: "ModuleOp", answer: null }],
  ["Restart panel", { open: info, label: "Restart panel", confirm: "Restart", method: "Reboot", answer: null }],
  ["Restart module", { open: info, label: "Restart module", confirm: "Restart module", method: "ModuleOp", answer: null }],
  [
    "identity Save",
    {
      open: async () => {
        const sec = await info();
        sec.querySelectorAll<HTMLButtonElement>(".identity-rows button")[0].click();
        const dlg = openDialog("identity-dialog")!;
        type(dlg.querySelector("input")!, "Observatory");
        return dlg;
      },
      label: "Save",
      method: "ModuleSettings",
      answer: null,
      after: () => document.querySelectorAll<HTMLButtonElement>("#sec-info .identity-rows button")[0],
    },
  ],
];

test.each(rows)("%s pressed from the keyboard keeps the focus while it works", async (_, row) => {
  const within = await row.open();
  const pending: Deferred<unknown> = deferred();
  t.bridge.answers[row.method] = () => pending.promise;
  const b = button(row.label, within);
  b.focus();
  b.click();
  if (row.confirm) await answerConfirm(row.confirm);
  await flush();
  expect(t.bridge.called(row.method).length).toBeGreaterThan(0);
  const calls = t.bridge.called(row.method).length;

  expect(focused()).toBe(b);
  expect(t.c.isDisabled(b)).toBe(true);
  // Off while it works: pressed again, it does nothing.
  b.click();
  await flush();
  expect(t.bridge.called(row.method)).toHaveLength(calls);
  expect(document.querySelector("dialog.confirm[open]")).toBeNull();

  pending.resolve(row.answer);
  await flush();
  expect(t.c.isDisabled(b)).toBe(false);
  expect(b.hasAttribute("aria-disabled")).toBe(false);
  const focus = row.after ? row.after() : b;
  expect(focused()).toBe(focus);
  expect(t.c.isDisabled(focus as HTMLButtonElement)).toBe(false);
});
