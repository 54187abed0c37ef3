// Records of the Firmware update section: packages, plans and results.
import type { BoardPlan, FirmwareTarget, FlashResult, PackageView } from "../src/types";

export function pkgView(over: Partial<PackageView> = {}): PackageView {
  return {
    name: "NX7-System-2.2.0.vlm", format: "vlm-nx7-system-v1", version: "2.2.0", release: "2.2.0", notes: "",
    sha256: "ab".repeat(32), size: 1 << 20, appSize: 1 << 19, hasUf2: true, system: true, espVersion: "1.5.0",
    ...over,
  };
}

export function board(b: "panel" | "module", over: Partial<BoardPlan> = {}): BoardPlan {
  return {
    board: b, installed: b === "panel" ? "2.1.0" : "1.4.0", offered: b === "panel" ? "2.2.0" : "1.5.0", action: "install",
    reason: "Will be installed", selected: true, canReinstall: false,
    ...over,
  };
}

export const skip = (b: "panel" | "module", over: Partial<BoardPlan> = {}): BoardPlan =>
  board(b, { installed: b === "panel" ? "2.2.0" : "1.5.0", action: "skip", reason: "Already current", selected: false, canReinstall: true, ...over });

export const keepNewer = (b: "panel" | "module"): BoardPlan =>
  board(b, {
    installed: b === "panel" ? "2.3.0" : "1.6.0", action: "keep_newer", reason: "A newer version is installed; it is kept (no downgrade)",
    selected: false, canReinstall: false,
  });

export function plan(over: Partial<FirmwareTarget> = {}): FirmwareTarget {
  return {
    current: "2.1.0", available: "2.2.0",
    stages: [
      { id: "backup", label: "Back up settings" }, { id: "panel", label: "Panel firmware" },
      { id: "module", label: "Wi-Fi module firmware" }, { id: "verify", label: "Check versions" },
    ],
    blocked: "", notes: null, system: true, panel: board("panel"), module: board("module", { action: "none", reason: "No Wi-Fi module answered; only the panel is updated", selected: false, installed: "" }),
    route: "usb",
    ...over,
  };
}

export function flashResult(over: Partial<FlashResult> = {}): FlashResult {
  return {
    ok: true, version: "2.2.0", message: "Panel: Installed and verified", snapshot: "/data/backups/nx7-E661.json",
    settingsDiffer: false, settingsCheck: "Settings unchanged (read back)", differences: null, backupConsent: false,
    panelResult: "Installed and verified", moduleResult: "",
    ...over,
  };
}
