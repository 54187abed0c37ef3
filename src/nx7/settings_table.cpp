/*
 * Converts between settings records, panel commands and the text values kept in files, with the
 * table below as the shared source of keys, commands and ranges. Plan compares two records and
 * yields the writes plus the refused values, ChangeCommands splits a planned write into single
 * commands, and Verify then checks the saved keys against a read-back. The `Has` map ties these
 * steps together: an item that a record does not report is left out of planning, overlaying,
 * exporting and listing. The functions keep no state between calls; the table is constant.
 */
#include "nx7/settings_table.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "nx7/nx7.h"

namespace nx7::session {

namespace {

using S = core::Settings;

// Row order decides the order of planned writes and difference lines. The array size must equal
// the number of rows: a spare element would have an empty key and a null Field, which the loops
// below would dereference once its key was reported. Rows with an empty write command are
// read-only, and Plan skips them before looking at their range.
const std::array<SettingSpec, 11> kTable{{
    {"openingOffset", "GMJO", "SMJO", 0, 800, false, "Motor opening offset", "opening_offset", ReadWhen::MotorField,
     &S::OpeningOffset},
    {"closingOffset", "GMJC", "SMJC", 0, 800, false, "Motor closing offset", "closing_offset", ReadWhen::MotorField,
     &S::ClosingOffset},
    {"settleMs", "GMSD", "SMSD", 0, 2000, false, "Motor settle time", "settle_ms", ReadWhen::MotorField,
     &S::SettleMs},
    {"customOpen", "GCEP", "SCEP", 0, 180, false, "Custom open position", "custom_open", ReadWhen::MotorField,
     &S::CustomOpen},
    {"customOpenCurrent", "GCET", "SCET", 20, 400, false, "Custom open current threshold", "custom_open_current",
     ReadWhen::MotorField, &S::CustomOpenCurrent},
    {"obstacle", "GOBT", "SOBT", 500, 4000, true, "Obstacle detection threshold", "obstacle", ReadWhen::MotorField,
     &S::Obstacle},
    {"asiairOff", "GAOP", "SAOP", 0, nx7::kAsiairValueMax, false, "ASIAIR port-off action", "asiair_off",
     ReadWhen::Always, &S::AsiairOff},
    // The pulse pair is checked and written together (see Plan), not per entry.
    {"asiairMin", "GAMI", "SAMI", 0, kPulseMax, false, "ASIAIR minimum pulse", "", ReadWhen::Always, &S::AsiairMin},
    {"asiairMax", "GAMA", "SAMA", 0, kPulseMax, false, "ASIAIR maximum pulse", "", ReadWhen::Always, &S::AsiairMax},
    {"openedPulse", "GOPU", "", 0, 0, false, "Open end position", "", ReadWhen::HasMotor, &S::OpenedPulse},
    {"closedPulse", "GCPU", "", 0, 0, false, "Closed end position", "", ReadWhen::HasMotor, &S::ClosedPulse},
}};

// Lists shorter than expected read as zero past their end, so callers that
// pass partial records cannot make us index out of range.
int64_t at(const std::vector<int64_t>& v, size_t i) { return i < v.size() ? v[i] : 0; }

// Keeps both pulse rows out of Plan's per-row loop. Reading, overlaying and listing still treat
// them as ordinary rows.
bool isPair(std::string_view key) { return key == kAsiairMinKey || key == kAsiairMaxKey; }

json op(std::string_view operation) {
  json j = json::object();
  j["operation"] = operation;
  return j;
}

json settingsSet(std::string_view key, int64_t value) {
  json j = op("settings.set");
  j["key"] = key;
  j["value"] = value;
  return j;
}

// For the obstacle row this gives "must be 0 (off) or 500–4000"; a row without ZeroOff gives just
// its two bounds.
std::string rangeError(const SettingSpec& s) {
  if (s.ZeroOff) return fmt::format("must be 0 (off) or {}–{}", s.Min, s.Max);
  return fmt::format("must be {}–{}", s.Min, s.Max);
}

// ZeroOff opens a gap below Min: for the obstacle row 0 and 500 pass, while 300 fails. Both bounds
// are inclusive.
bool inRange(const SettingSpec& s, int64_t v) { return (s.ZeroOff && v == 0) || (v >= s.Min && v <= s.Max); }

// The number of a preset change key ("buttonPresets.3" -> 3), or -1.
int keyIndex(std::string_view key, std::string_view base, int count) {
  // The length test comes first, so key[base.size()] is in range and at least one character
  // follows the dot.
  if (key.size() <= base.size() + 1 || key.substr(0, base.size()) != base || key[base.size()] != '.') return -1;
  auto rest = key.substr(base.size() + 1);
  // Two digits at most keep n at 99 or below, so the sum in the loop cannot overflow.
  if (rest.size() > 2) return -1;
  int n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // Refuses "buttonPresets.03", so each slot has a single spelling, the one Plan produces.
  if (rest.size() > 1 && rest[0] == '0') return -1;
  return n < count ? n : -1;
}

// Whether the read-back agrees with wanted for one saved key.
bool agrees(std::string_view key, const S& wanted, const S& got) {
  // Saved keys are change keys, not always table keys, so the special forms are tried before the
  // table. The single pulse key stands for two fields, and both must match.
  if (key == kCircuitLedKey) return wanted.CircuitLed == got.CircuitLed;
  if (key == kAsiairPulseKey) return wanted.AsiairMin == got.AsiairMin && wanted.AsiairMax == got.AsiairMax;
  if (int i = keyIndex(key, kButtonPresetsKey, kButtonPresetCount); i >= 0)
    return at(wanted.ButtonPresets, i) == at(got.ButtonPresets, i);
  if (int i = keyIndex(key, kAsiairPresetsKey, kAsiairPresetCount); i >= 0)
    return at(wanted.AsiairPresets, i) == at(got.AsiairPresets, i);
  if (const auto* spec = FindSetting(key)) return wanted.*(spec->Field) == got.*(spec->Field);
  return true;
}

}  // namespace

std::span<const SettingSpec> SettingsTable() { return kTable; }

// The pointer refers to an element of the constant table, so callers may keep it but do not own
// it.
const SettingSpec* FindSetting(std::string_view key) {
  for (const auto& s : kTable) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

bool ReadsFor(const SettingSpec& spec, const core::Caps& caps) {
  switch (spec.When) {
    case ReadWhen::Always:
      return true;
    case ReadWhen::HasMotor:
      return caps.Motor;
    case ReadWhen::MotorField:
      // Motor rows are matched by key, so a product can support some of them and lack others.
      return std::find(caps.MotorFields.begin(), caps.MotorFields.end(), spec.Key) != caps.MotorFields.end();
  }
  return false;
}

std::string ButtonPresetReadCmd(int slot) { return fmt::format("GLPV{}", slot); }
std::string ButtonPresetWriteCmd(int slot, int64_t v) { return fmt::format("SLPV|{}|{}", slot, v); }
std::string AsiairPresetReadCmd(int index) { return fmt::format("GASP{}", index); }
std::string AsiairPresetWriteCmd(int index, int64_t v) { return fmt::format("SASP|{}|{}", index, v); }

// An entry stored as false counts as not reported too. Using find leaves the record unchanged,
// which operator[] would not.
bool Reported(const core::Settings& s, std::string_view key) {
  auto it = s.Has.find(std::string(key));
  return it != s.Has.end() && it->second;
}

// Full-length preset lists let SettingsFromValues assign by index, and they pass the size checks
// in Plan and Overlay.
core::Settings EmptySettings() {
  core::Settings s;
  s.ButtonPresets.assign(kButtonPresetCount, 0);
  s.AsiairPresets.assign(kAsiairPresetCount, 0);
  return s;
}

// One bad value does not stop the plan: it goes to Errors under its key and the other items are
// still planned. Equality is tested before the range, so a value already on the panel raises no
// error when it is left as it is, even if it lies outside the range.
SettingsPlan Plan(const core::Settings& current, const core::Settings& wanted) {
  SettingsPlan p;

  // A wanted list of any other length is skipped whole, because the loop indexes it directly. The
  // current list goes through at() and may be shorter.
  if (Reported(current, kButtonPresetsKey) && wanted.ButtonPresets.size() == kButtonPresetCount) {
    for (int i = 0; i < kButtonPresetCount; ++i) {
      int64_t v = wanted.ButtonPresets[i];
      if (v == at(current.ButtonPresets, i)) continue;
      std::string key = fmt::format("{}.{}", kButtonPresetsKey, i);
      if (v < 0 || v > kBrightnessMax) {
        p.Errors[key] = fmt::format("must be 0–{}", kBrightnessMax);
        continue;
      }
      // Button presets carry no module operation, so Op stays empty here.
      p.Changes.push_back({key, ButtonPresetWriteCmd(i, v), std::nullopt});
    }
  }

  if (Reported(current, kCircuitLedKey) && current.CircuitLed != wanted.CircuitLed) {
    int v = wanted.CircuitLed ? 1 : 0;
    p.Changes.push_back({std::string(kCircuitLedKey), fmt::format("{}{}", kCircuitLedWrite, v), settingsSet("circuit_led", v)});
  }

  // Both values must be reported, because the order of the two writes depends on the current
  // maximum as well as on the wanted pair.
  if (Reported(current, kAsiairMinKey) && Reported(current, kAsiairMaxKey) &&
      (current.AsiairMin != wanted.AsiairMin || current.AsiairMax != wanted.AsiairMax)) {
    int64_t lo = wanted.AsiairMin, hi = wanted.AsiairMax;
    // The comparison is strict, so equal values such as 0 and 0 are refused. The error is filed
    // under the minimum's key, not under the key of the pair.
    if (!(lo >= 0 && lo < hi && hi <= kPulseMax)) {
      p.Errors[std::string(kAsiairMinKey)] = fmt::format("minimum pulse must be below the maximum (0–{})", kPulseMax);
    } else {
      std::string setMin = fmt::format("SAMI{}", lo), setMax = fmt::format("SAMA{}", hi);
      bool minChanged = lo != current.AsiairMin, maxChanged = hi != current.AsiairMax;
      std::string cmd;
      // Suppose the panel holds 100/200. For 300/400 the maximum goes first, giving 100/400 and
      // then 300/400; minimum first would pass through 300/200. For 50/80 the minimum goes first,
      // giving 50/200 and then 50/80; maximum first would pass through 100/80.
      if (minChanged && maxChanged) {
        // The panel must never hold a minimum at or above its maximum in between.
        cmd = lo < current.AsiairMax ? setMin + ";" + setMax : setMax + ";" + setMin;
      } else {
        // The value that is not sent already equals the wanted one, so the panel ends up with
        // exactly the pair checked above.
        cmd = minChanged ? setMin : setMax;
      }
      // The operation names both values even when only one changed, unlike the command text.
      json o = op("asiair.pulse");
      o["min"] = lo;
      o["max"] = hi;
      p.Changes.push_back({std::string(kAsiairPulseKey), cmd, o});
    }
  }

  for (const auto& s : kTable) {
    // The pair was handled above. Planning its rows here as well would write them twice and lose
    // the safe order.
    if (isPair(s.Key) || s.Write.empty() || !Reported(current, s.Key)) continue;
    int64_t v = wanted.*(s.Field);
    if (v == current.*(s.Field)) continue;
    if (!inRange(s, v)) {
      p.Errors[std::string(s.Key)] = rangeError(s);
      continue;
    }
    std::optional<json> o;
    if (!s.ModuleKey.empty()) o = settingsSet(s.ModuleKey, v);
    // The number follows the command name directly, as in "SOBT500", whereas preset writes
    // separate their parts with "|".
    p.Changes.push_back({std::string(s.Key), fmt::format("{}{}", s.Write, v), o});
  }

  if (Reported(current, kAsiairPresetsKey) && wanted.AsiairPresets.size() == kAsiairPresetCount) {
    for (int i = 0; i < kAsiairPresetCount; ++i) {
      int64_t v = wanted.AsiairPresets[i];
      if (v == at(current.AsiairPresets, i)) continue;
      std::string key = fmt::format("{}.{}", kAsiairPresetsKey, i);
      // This limit applies to the value; the slot number comes from the loop and is in range by
      // construction.
      if (v < 0 || v > nx7::kAsiairValueMax) {
        p.Errors[key] = "invalid value";
        continue;
      }
      json o = op("asiair.preset");
      o["slot"] = i;
      o["value"] = v;
      p.Changes.push_back({key, AsiairPresetWriteCmd(i, v), o});
    }
  }
  return p;
}

// Items that top does not report keep base's value, so Plan(base, result) finds them equal and
// writes nothing for them.
core::Settings Overlay(const core::Settings& base, const core::Settings& top) {
  core::Settings out = base;
  if (Reported(top, kButtonPresetsKey) && top.ButtonPresets.size() == kButtonPresetCount)
    out.ButtonPresets = top.ButtonPresets;
  if (Reported(top, kCircuitLedKey)) out.CircuitLed = top.CircuitLed;
  // The pulse rows are copied one by one. If top reports only the minimum, it is combined with
  // base's maximum, and Plan then checks that mixed pair.
  for (const auto& s : kTable) {
    if (Reported(top, s.Key)) out.*(s.Field) = top.*(s.Field);
  }
  if (Reported(top, kAsiairPresetsKey) && top.AsiairPresets.size() == kAsiairPresetCount)
    out.AsiairPresets = top.AsiairPresets;
  return out;
}

std::vector<std::string> ChangeCommands(const Change& c) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "SAMI50;SAMA80" start goes 0, 7, 14 and the loop ends, since 14 is past the length of 13.
  // Empty pieces are dropped, so an empty Cmd gives an empty list.
  while (start <= c.Cmd.size()) {
    size_t end = c.Cmd.find(';', start);
    if (end == std::string::npos) end = c.Cmd.size();
    if (end > start) out.push_back(c.Cmd.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void Verify(core::SaveResult& result, const core::Settings& wanted, const core::Settings& readBack) {
  std::vector<std::string> kept;
  for (const auto& key : result.Saved) {
    // "buttonPresets.3" becomes "buttonPresets", because `Has` records a preset list as a whole. A
    // key without a dot stays intact, as find returns npos.
    std::string base = key.substr(0, key.find('.'));
    // The pulse key exists only as a change key and is not in the table, so its two members are
    // looked up instead.
    bool reported = base == kAsiairPulseKey ? Reported(readBack, kAsiairMinKey) && Reported(readBack, kAsiairMaxKey)
                                            : Reported(readBack, base);
    if (!reported) {
      result.Errors[key] = "the panel did not return this setting";
    } else if (agrees(key, wanted, readBack)) {
      kept.push_back(key);
    } else {
      result.Errors[key] = "the panel stored a different value";
    }
  }
  std::sort(kept.begin(), kept.end());
  result.Saved = std::move(kept);
}

core::Partial<core::SaveResult> Unverified(core::SaveResult result, const core::Error& readError) {
  // The messages must be written before Saved is cleared, since the loop takes its keys from
  // there. Errors already present for other keys remain.
  for (const auto& key : result.Saved) result.Errors[key] = "write acknowledged, readback failed: " + readError.message();
  result.Saved.clear();
  return {std::move(result), readError};
}

// Button presets are not put in the map, and SettingsFromValues does not look for them, so they
// stay unreported after a round trip.
std::map<std::string, std::string> ValuesFromSettings(const core::Settings& s) {
  std::map<std::string, std::string> out;
  auto put = [&](std::string key, int64_t v) { out[std::move(key)] = fmt::format("({})", v); };
  if (Reported(s, kCircuitLedKey)) put(std::string(kCircuitLedRead), s.CircuitLed ? 1 : 0);
  for (const auto& spec : kTable) {
    if (Reported(s, spec.Key)) put(std::string(spec.Read), s.*(spec.Field));
  }
  if (Reported(s, kAsiairPresetsKey)) {
    for (size_t i = 0; i < s.AsiairPresets.size(); ++i) put(AsiairPresetReadCmd(static_cast<int>(i)), s.AsiairPresets[i]);
  }
  return out;
}

core::Settings SettingsFromValues(const std::map<std::string, std::string>& values, const core::Caps& caps) {
  core::Settings s = EmptySettings();
  // A missing key, text that is not a reply and a reply without a number all give nullopt, so the
  // caller leaves that item unreported.
  auto value = [&](const std::string& key) -> std::optional<int64_t> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    auto v = nx7::ParseReply(it->second);
    if (!v) return std::nullopt;
    auto n = nx7::Num(*v);
    if (!n) return std::nullopt;
    return *n;
  };
  if (auto v = value(std::string(kCircuitLedRead))) {
    // Any number other than 1 reads as off, but the LED still counts as reported.
    s.CircuitLed = *v == 1;
    s.Has[std::string(kCircuitLedKey)] = true;
  }
  for (const auto& spec : kTable) {
    // Entries the product does not support are ignored even if the map holds them, so values taken
    // from another product cannot mark them as reported.
    if (!ReadsFor(spec, caps)) continue;
    if (auto v = value(std::string(spec.Read))) {
      s.*(spec.Field) = *v;
      s.Has[std::string(spec.Key)] = true;
    }
  }
  // The preset list has one flag for all its slots, so it is reported only when every slot was
  // decoded. With one missing, the values found stay in the list but the flag stays unset.
  int counted = 0;
  for (int i = 0; i < kAsiairPresetCount; ++i) {
    if (auto v = value(AsiairPresetReadCmd(i))) {
      s.AsiairPresets[i] = *v;
      ++counted;
    }
  }
  if (counted == kAsiairPresetCount) s.Has[std::string(kAsiairPresetsKey)] = true;
  return s;
}

std::vector<std::string> Diff(const core::Settings& before, const core::Settings& after) {
  std::vector<std::string> out;
  if (Reported(before, kButtonPresetsKey) && Reported(after, kButtonPresetsKey)) {
    // The shorter length bounds the loop, so slots present on one side only are not listed.
    size_t n = std::min(before.ButtonPresets.size(), after.ButtonPresets.size());
    for (size_t i = 0; i < n; ++i) {
      // Button presets are numbered from 1 in the text, while ASIAIR presets further down keep
      // their index from 0.
      if (before.ButtonPresets[i] != after.ButtonPresets[i])
        out.push_back(fmt::format("Button preset {}: {} → {}", i + 1, before.ButtonPresets[i], after.ButtonPresets[i]));
    }
  }
  if (Reported(before, kCircuitLedKey) && Reported(after, kCircuitLedKey) && before.CircuitLed != after.CircuitLed)
    out.emplace_back("Circuit LED");
  for (const auto& spec : kTable) {
    if (!Reported(before, spec.Key) || !Reported(after, spec.Key)) continue;
    int64_t a = before.*(spec.Field), b = after.*(spec.Field);
    if (a != b) out.push_back(fmt::format("{}: {} → {}", spec.Label, a, b));
  }
  if (Reported(before, kAsiairPresetsKey) && Reported(after, kAsiairPresetsKey)) {
    size_t n = std::min(before.AsiairPresets.size(), after.AsiairPresets.size());
    for (size_t i = 0; i < n; ++i) {
      if (before.AsiairPresets[i] != after.AsiairPresets[i])
        out.push_back(fmt::format("ASIAIR preset {}: {} → {}", i, before.AsiairPresets[i], after.AsiairPresets[i]));
    }
  }
  return out;
}

Result<> CheckPresetEdit(const core::PresetEdit& edit) {
  if (edit.Slot < 0 || edit.Slot >= kButtonPresetCount) return core::fail("invalid preset slot");
  if (edit.Value < 0 || edit.Value > kBrightnessMax) return core::fail(fmt::format("brightness must be 0–{}", kBrightnessMax));
  // Zero passes the range check above, so an inactive preset may hold it; only an active one is
  // refused.
  if (edit.Active && edit.Value == 0)
    return core::fail(fmt::format("an active preset needs a brightness of 1–{}", kBrightnessMax));
  return nx7::ValidPresetName(edit.Name);
}

void to_json(json& j, const Snapshot& v) {
  j = json::object();
  j["time"] = v.Time;
  j["id"] = v.ID;
  j["serial"] = v.Serial;
  j["product"] = v.Product;
  j["firmware"] = v.Firmware;
  if (v.Settings) {
    // An absent record is written as null, so the member is present either way; from_json treats
    // null and a missing member alike.
    j["settings"] = *v.Settings;
  } else {
    j["settings"] = nullptr;
  }
  j["brightness"] = v.Brightness;
  j["heater"] = v.Heater;
}

void from_json(const json& j, Snapshot& v) {
  // Resetting first keeps an old Settings value in a reused object from surviving when the JSON
  // has none.
  v = Snapshot{};
  v.Time = j.value("time", std::string());
  v.ID = j.value("id", std::string());
  v.Serial = j.value("serial", std::string());
  v.Product = j.value("product", int64_t{0});
  v.Firmware = j.value("firmware", std::string());
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) v.Settings = it->get<core::Settings>();
  // The fallback of -1 matches the struct's own default, so a missing reading stays distinct from
  // a real 0.
  v.Brightness = j.value("brightness", int64_t{-1});
  v.Heater = j.value("heater", int64_t{-1});
}

}  // namespace nx7::session
