// Record builders for the settings pages' tests.
import type { Presets, Settings } from "../src/types";

export function settings(over: Partial<Settings> = {}): Settings {
  return {
    has: {
      buttonPresets: true, circuitLed: true, openingOffset: true, closingOffset: true, settleMs: true, customOpen: true,
      customOpenCurrent: true, obstacle: true, asiairOff: true, asiairMin: true, asiairMax: true, openedPulse: true,
      closedPulse: true, asiairPresets: true,
    },
    buttonPresets: [100, 200, 300, 400, 500, 600, 700],
    circuitLed: true,
    openingOffset: 300,
    closingOffset: 300,
    settleMs: 200,
    customOpen: 0,
    customOpenCurrent: 100,
    obstacle: 2000,
    asiairOff: 4097,
    asiairPresets: [0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700],
    asiairMin: 1000,
    asiairMax: 2000,
    openedPulse: 500,
    closedPulse: 2500,
    ...over,
  };
}

export function presets(over: Partial<Presets> = {}, active = [0, 1, 2]): Presets {
  return {
    available: true,
    named: true,
    revision: 3,
    entries: [0, 1, 2, 3, 4, 5, 6].map((slot) => ({
      slot,
      active: active.includes(slot),
      name: active.includes(slot) ? "P" + (slot + 1) : "",
      value: active.includes(slot) ? (slot + 1) * 500 : 0,
    })),
    reason: "",
    ...over,
  };
}
