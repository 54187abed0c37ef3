import { describe, expect, test } from "vitest";
import {
  applyDraft, calibrationSummary, draftDirty, fieldErrorsText, fieldName, firstFreeSlot, mappingLine, mappingOf,
  motorSummary, newDraft, parseWhole, preservedStep, presetNameError, requireWhole, storedNote, valueLabel,
} from "../src/settings/rules";
import { device } from "./fakes";
import { settings } from "./settings-fixtures";

const nx7 = { ...device().caps, motorFields: ["settleMs", "customOpen", "obstacle"], manualCal: true };
const lightOnly = { ...nx7, motor: false, light: true, manualCal: false, motorFields: null };
const motorOnly = { ...nx7, light: false };

describe("preset names", () => {
  test.each([
    ["", "Enter a name"],
    ["   ", "Enter a name"],
    ["Flat", null],
    ["  Flat  ", null], // trimmed before the rules
    ["ABCDEFGHIJ", null],
    ["ABCDEFGHIJK", "At most 10 characters"],
    ["ÄÖÜäöüßéèê", null], // ten two-byte letters: 20 bytes
    ["ÄÖÜäöüßéèêë", "At most 10 characters"],
    ["🌕🌕🌕🌕🌕🌕🌕🌕🌕🌕", null], // ten code points (twenty UTF-16 units), 40 bytes
    ["🌕🌕🌕🌕🌕🌕🌕🌕🌕🌕🌕", "At most 10 characters"],
    ["a|b", "[ ] | and control characters are not allowed"],
    ["[x]", "[ ] | and control characters are not allowed"],
    ["tab\there", "[ ] | and control characters are not allowed"],
    ["c1\u0085", "[ ] | and control characters are not allowed"],
    ["del\u007f", "[ ] | and control characters are not allowed"],
  ])("%j → %s", (name, want) => {
    expect(presetNameError(name)).toBe(want);
  });

  test("the first free slot is the lowest inactive one", () => {
    const entries = [0, 1, 2, 3, 4, 5, 6].map((slot) => ({ slot, active: slot !== 4 && slot !== 2, name: "", value: 9 }));
    expect(firstFreeSlot({ available: true, named: true, revision: 1, entries, reason: "" })).toBe(2);
    const full = entries.map((e) => ({ ...e, active: true }));
    expect(firstFreeSlot({ available: true, named: true, revision: 1, entries: full, reason: "" })).toBeNull();
  });
});

describe("numbers and field names", () => {
  test.each([
    ["12", 12],
    [" 12.6 ", 13],
    ["", null],
    ["  ", null],
    ["abc", null],
  ])("parseWhole(%j) = %s", (text, want) => {
    expect(parseWhole(text)).toBe(want);
  });

  test("a missing number names the field", () => {
    expect(() => requireWhole("", "Settle time (ms)")).toThrow("Enter a number for Settle time (ms)");
  });

  test.each([
    ["asiairOff", "Port off"],
    ["asiairPresets.0", "5 % step"],
    ["asiairPresets.7", "40 % step"],
    ["obstacle", "Obstacle detection (mA)"],
    ["asiairPulse", "asiairPulse"],
  ])("%s reads %s", (key, want) => {
    expect(fieldName(key)).toBe(want);
  });

  test("a partly refused save counts only the confirmed changes", () => {
    expect(
      fieldErrorsText({
        saved: ["settleMs"],
        errors: { obstacle: "must be 0 (off) or 500–4000" },
        settings: null,
      }),
    ).toBe("Saved 1 change(s), but not: Obstacle detection (mA) — must be 0 (off) or 500–4000");
    expect(
      fieldErrorsText({ saved: null, errors: { asiairOff: "x", "asiairPresets.3": "y" }, settings: null }),
    ).toBe("Not saved: Port off — x; 20 % step — y");
    expect(fieldErrorsText({ saved: ["settleMs"], errors: null, settings: null })).toBeNull();
  });
});

describe("Advanced summaries", () => {
  test("cover motor lists the offered fields without units", () => {
    const s = settings({ settleMs: 250, customOpen: 0, obstacle: 2000 });
    expect(motorSummary("NX7", nx7, s)).toBe("Movement parameters for your NX7: Settle time 250 · Custom open angle 0 · Obstacle detection 2000");
    expect(motorSummary("", nx7, null)).toBe("Movement parameters for your panel");
    // A field the panel did not report is not offered.
    const partial = settings({ has: { ...settings().has, obstacle: false } });
    expect(motorSummary("NX7", nx7, partial)).not.toContain("Obstacle");
  });

  test("calibration", () => {
    expect(calibrationSummary(true, { ...nx7, manualCal: false }, null)).toBe("Not calibrated");
    expect(calibrationSummary(false, nx7, settings({ openedPulse: 500, closedPulse: 2500 }))).toBe(
      "Automatic calibration and manual end positions (500 / 2500)",
    );
    expect(calibrationSummary(false, nx7, settings({ openedPulse: 0 }))).toBe("Automatic calibration and manual end positions");
  });
});

describe("ASIAIR cable", () => {
  test.each([
    [4097, 0, "normal"],
    [0, 4097, "shutdown"],
    [4097, 4097, "custom"],
    [0, 0, "custom"],
  ] as const)("port off %d and 5 %% %d is %s", (off, step5, want) => {
    expect(mappingOf(off, step5)).toBe(want);
  });

  test("a custom mapping names both values", () => {
    expect(mappingLine("custom", 4097, 4097, nx7)).toBe(
      "Custom mapping saved earlier — port off: Open · 5 %: Open. It is kept until you choose Normal or Shutdown mode and save.",
    );
    expect(valueLabel(800, nx7)).toBe("Closed + light 800");
    expect(valueLabel(0, nx7)).toBe("Closed, light off");
    expect(valueLabel(0, lightOnly)).toBe("Light off");
    expect(valueLabel(800, motorOnly)).toBe("Closed, light off");
  });

  test("a stored value the product cannot express gets a note", () => {
    expect(storedNote(4097, lightOnly)).toBe("Stored: Open (4097) — choose an action to replace it.");
    expect(storedNote(4097, nx7)).toBeNull();
    expect(storedNote(0, lightOnly)).toBeNull();
  });

  test("an empty field always counts as a change", () => {
    const s = settings();
    const d = newDraft(s);
    expect(draftDirty(d, s)).toBe(false);
    d.steps[4] = null;
    expect(draftDirty(d, s)).toBe(true);
    d.steps[4] = s.asiairPresets![4];
    d.off = 0;
    expect(draftDirty(d, s)).toBe(true);
  });

  test("a stored value above 4096 goes back unchanged unless replaced", () => {
    const steps = settings().asiairPresets!.slice();
    steps[7] = 4097; // 40 %
    const s = settings({ asiairPresets: steps });
    const d = newDraft(s);
    expect(preservedStep(d, s, 7)).toBe(4097);
    d.steps[2] = 900;
    const copy = { ...s, asiairPresets: [...steps] };
    applyDraft(d, copy, s);
    expect(copy.asiairPresets![7]).toBe(4097);
    expect(copy.asiairPresets![2]).toBe(900);

    d.replaced.add(7);
    expect(preservedStep(d, s, 7)).toBeNull();
  });

  test.each([
    [(d: ReturnType<typeof newDraft>) => (d.steps[4] = null), "Brightness at 25 % must be 0–4096"],
    [(d: ReturnType<typeof newDraft>) => (d.steps[9] = 4097), "Brightness at 50 % must be 0–4096"],
    [(d: ReturnType<typeof newDraft>) => (d.off = 4098), "Invalid value for Port off"],
    [(d: ReturnType<typeof newDraft>) => (d.steps[0] = null), "Invalid value for 5 %"],
  ])("refused before sending: %#", (edit, message) => {
    const s = settings();
    const d = newDraft(s);
    edit(d);
    expect(() => applyDraft(d, { ...s }, s)).toThrow(message);
  });
});
