#pragma once
// The panel settings table and the pure work built on it: planning the writes
// from current to wanted settings, verifying a read-back, the value maps of
// backup and configuration files, listing differences and checking preset edits.
// Nothing here does input or output, so the Wi-Fi device and the backup restore
// share it with the USB session.
// It sits below both devices (the Wi-Fi one links nx7, not session) and keeps the
// session's namespace, where most of its callers live.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/partial.h"
#include "core/records.h"
#include "nx7/nx7.h"

namespace nx7::session {

using core::Result;

// When a table entry is read (and restored from a value map).
enum class ReadWhen {
  MotorField,  // the product lists the key among its motor fields
  Always,
  HasMotor,
};

// One panel setting.
struct SettingSpec {
  std::string_view Key;        // `Settings` field name and JSON member
  std::string_view Read;       // read command
  std::string_view Write;      // write command; empty for read-only settings
  int64_t Min = 0;             // lowest accepted value (lowest non-zero one when ZeroOff)
  int64_t Max = 0;             // highest accepted value
  bool ZeroOff = false;        // 0 is also accepted and means off
  std::string_view Label;      // shown in difference lists
  std::string_view ModuleKey;  // key of the module's "settings.set"; empty when none
  ReadWhen When = ReadWhen::Always;
  int64_t core::Settings::*Field = nullptr;
};

// The table in its fixed order (reading, planning and listing follow it).
std::span<const SettingSpec> SettingsTable();
// The entry with this key, or null.
const SettingSpec* FindSetting(std::string_view key);
// Whether a product with these caps reports the entry.
bool ReadsFor(const SettingSpec& spec, const core::Caps& caps);

// Keys of the non-table members of `Settings` and of the pulse pair change.
inline constexpr std::string_view kButtonPresetsKey = "buttonPresets";
inline constexpr std::string_view kCircuitLedKey = "circuitLed";
inline constexpr std::string_view kAsiairPresetsKey = "asiairPresets";
inline constexpr std::string_view kAsiairPulseKey = "asiairPulse";
inline constexpr std::string_view kAsiairMinKey = "asiairMin";
inline constexpr std::string_view kAsiairMaxKey = "asiairMax";

// The protocol's counts and limits (defined in nx7/nx7.h).
using nx7::kAsiairPresetCount;
using nx7::kBrightnessMax;
using nx7::kButtonPresetCount;
using nx7::kPulseMax;

// Commands of the non-table members.
std::string ButtonPresetReadCmd(int slot);                // "GLPV%d"
std::string ButtonPresetWriteCmd(int slot, int64_t v);    // "SLPV|%d|%d"
std::string AsiairPresetReadCmd(int index);               // "GASP%d"
std::string AsiairPresetWriteCmd(int index, int64_t v);   // "SASP|%d|%d"
inline constexpr std::string_view kCircuitLedRead = "GCLO";
inline constexpr std::string_view kCircuitLedWrite = "SCLO";

// Whether the settings report the key (a missing entry counts as not reported).
bool Reported(const core::Settings& s, std::string_view key);
// Settings with nothing reported and preset lists of their full length.
core::Settings EmptySettings();

// One planned write.
struct Change {
  std::string Key;        // change key: a table key, "circuitLed", "asiairPulse", "buttonPresets.N", "asiairPresets.N"
  std::string Cmd;        // one or more commands without brackets, separated by ";", sent in order
  std::optional<json> Op;  // the same change as a Wi-Fi module operation ("operation" first, then its members)
  bool operator==(const Change&) const = default;
};

struct SettingsPlan {
  std::vector<Change> Changes;
  std::map<std::string, std::string> Errors;  // change key -> message; these never reach the panel
};

// The writes that turn current into wanted. Only what current reports is
// considered; wanted is taken as complete.
SettingsPlan Plan(const core::Settings& current, const core::Settings& wanted);

// base with every item that top reports taken from top (Has stays base's): the
// complete wanted settings for a plan that must write only what top holds.
core::Settings Overlay(const core::Settings& base, const core::Settings& top);

// The commands of a change, in the order they are sent.
std::vector<std::string> ChangeCommands(const Change& c);

// Moves keys from result.Saved to result.Errors where the read-back disagrees
// with wanted or lacks the setting; sorts Saved.
void Verify(core::SaveResult& result, const core::Settings& wanted, const core::Settings& readBack);
// A save whose read-back failed: nothing it wrote is verified, so every saved key
// becomes "write acknowledged, readback failed: <error>"; the result comes back
// with the read error.
core::Partial<core::SaveResult> Unverified(core::SaveResult result, const core::Error& readError);

// The "values" map of backup and configuration files: read command -> "(%d)".
std::map<std::string, std::string> ValuesFromSettings(const core::Settings& s);
// The settings a value map describes for a product; values that do not decode
// as a reply holding an integer are ignored.
core::Settings SettingsFromValues(const std::map<std::string, std::string>& values, const core::Caps& caps);

// What differs between two settings where both report the item, as lines for the user.
std::vector<std::string> Diff(const core::Settings& before, const core::Settings& after);

// Checks a preset edit before anything is sent.
Result<> CheckPresetEdit(const core::PresetEdit& edit);

// The settings taken before a firmware update (also written to a file).
struct Snapshot {
  std::string Time;  // local RFC 3339 with offset, seconds precision
  std::string ID;
  std::string Serial;
  int64_t Product = 0;
  std::string Firmware;
  std::optional<core::Settings> Settings;
  int64_t Brightness = -1;
  int64_t Heater = -1;
  bool operator==(const Snapshot&) const = default;
};

void to_json(json& j, const Snapshot& v);
void from_json(const json& j, Snapshot& v);

}  // namespace nx7::session
