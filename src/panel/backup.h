#pragma once
// The two files a user keeps of a panel: the panel settings file and the combined
// configuration of a panel and its Wi-Fi module. Their exact form, lenient reading,
// the checks of a combined file, the restore notes and the differences shown before
// a restore. No input or output here; the service's restores live in restore.cpp.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/timefmt.h"

namespace nx7::panel {

using core::Result;

inline constexpr const char* kPanelFileFormat = "nx7-panel-settings-v2";
inline constexpr const char* kSystemFileFormat = "nx7-system-configuration-v1";
inline constexpr size_t kPanelFileLimit = 16384;
inline constexpr size_t kSystemFileLimit = 32768;

// The presets member of a panel file; entries null when the product has no light.
struct FilePresets {
  bool Available = false;
  uint32_t Revision = 0;
  std::optional<std::vector<core::Preset>> Entries;
  bool operator==(const FilePresets&) const = default;
};

// One panel's stored settings as the panel settings file holds them.
struct PanelFile {
  std::string Format = kPanelFileFormat;
  std::string Serial;
  int64_t Product = 0;
  std::string Firmware;
  std::map<std::string, std::string> Values;  // read command -> the panel's reply text
  FilePresets Presets;
  std::optional<int64_t> Brightness;  // none: the file holds none, and none is written
  int64_t Heater = -1;  // only 0 (off) and 2 (automatic) are ever written back
  std::string Created;
  std::string App;
  bool operator==(const PanelFile&) const = default;
};

// Two-blank indent, no trailing line break, values sorted.
std::string EncodePanelFile(const PanelFile& f);
// Unknown members ignored, names in any case; the error is the reader's message.
Result<PanelFile> DecodePanelFile(std::string_view text);
// A panel file chosen for a restore: the size limit, then DecodePanelFile, in the
// words every restore path uses.
Result<PanelFile> ReadPanelFile(std::string_view text);
// "nx7-panel-settings-<serial>-<yyyymmdd-hhmmss>.json", the serial made fit for a file name
std::string PanelFileName(const std::string& serial, core::SysTime t = std::chrono::system_clock::now());
// What a user must know after a restore onto this product.
std::string RestoreNote(int64_t product);

// The panel part of a combined configuration.
struct SysPanel {
  std::string Serial;
  int64_t Product = 0;
  std::map<std::string, std::string> Values;
  std::vector<core::Preset> Presets;  // seven, or none for a product without a light
  int64_t Brightness = 0;
  std::optional<int64_t> Heater;
  std::optional<int64_t> PresetCursor;  // informational, never restored
  std::optional<bool> Calibrated;
  bool operator==(const SysPanel&) const = default;
};

struct SystemConfig {
  std::string Format = kSystemFileFormat;
  std::string ModuleID;
  json Module = json::object();  // the normalised module configuration, members sorted
  bool StationPasswordRequired = false;
  SysPanel Panel;
};

std::string EncodeSystemConfig(const SystemConfig& c);
// "NX7-<serial>-configuration.json", the serial made fit for a file name
std::string SystemFileName(const std::string& serial);

// A configuration file as chosen for a restore: a panel file (handed back as text
// for the panel path) or a combined one.
struct ParsedConfig {
  bool PanelOnly = false;
  SystemConfig System;
};
Result<ParsedConfig> ParseConfig(std::string_view text);

// The module settings reduced to the configuration's members, numbers whole.
Result<json> NormalizeModule(const json& settings);

// The panel value keys a combined configuration holds for a product.
std::vector<std::string> CapturedKeys(int64_t product);

// How the differences treat the end positions (GOPU, GCPU), which a restore writes only
// for a panel with manual calibration (and, from a combined file, only a calibrated one).
enum class Ends {
  Restored,     // a difference is one the restore makes
  NotRestored,  // a difference is named as left as the panel has it
  Ignored,      // no difference counts (the read-back of a restore that did not write them)
};
inline constexpr const char* kEndsNotRestored = "Calibration end positions (not restored)";
inline constexpr const char* kEndsNotRestoredNote =
    "The file's calibration end positions are not restored: run motor calibration in Advanced before moving the cover.";
inline constexpr const char* kPresetsNotRestoredNote =
    "This panel's firmware keeps no brightness presets, so none are restored.";

// What a restore of file would change on a panel now described by current, and on a module.
std::vector<std::string> PanelDifferences(const SysPanel& file, const SysPanel& current, Ends ends = Ends::Restored);
std::vector<std::string> ModuleDifferences(const json& file, const json& current);

// The panel file a combined configuration's panel record stands for (checks of the
// record itself; the dry run against the panel is the service's).
Result<PanelFile> PanelFileOf(const SysPanel& p);

// "LED preset idx" and "motorIsCalibrated" from the panel's diagnostic text.
struct DebugFacts {
  std::optional<int64_t> PresetCursor;
  std::optional<bool> Calibrated;
};
DebugFacts ReadDebugFacts(std::string_view text);

}  // namespace nx7::panel
