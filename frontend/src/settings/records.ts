// Records of the settings and preset writes (JSON members as sent).
import type { Presets, Settings } from "../types";

export interface SaveResult {
  /** Keys written and confirmed by the read-back, sorted. */
  saved: string[] | null;
  /** Key → message. */
  errors: Record<string, string> | null;
  /** What the panel reported afterwards. */
  settings: Settings | null;
}

export interface PresetEdit {
  revision: number;
  slot: number;
  active: boolean;
  name: string;
  value: number;
}

export interface PresetResult {
  presets: Presets | null;
  conflict: boolean;
  error: string;
}
