// Settings over USB: reading every setting, saving with a plan and a verified
// read-back, factory defaults and the panel's own configuration backup.
#include <fmt/format.h>

#include "nx7/nx7.h"
#include "session/session.h"
#include "nx7/settings_table.h"

namespace nx7::session {

namespace {

constexpr Ms kBackupReadTimeout{10000};
constexpr Ms kAfterReset{300};

}  // namespace

Result<core::Settings> Session::ReadSettings() {
  const core::Caps caps = Caps();
  core::Settings s = EmptySettings();

  // "unknown command" means the firmware does not report that setting; anything else ends the read.
  auto read = [&](const std::string& cmd) -> Result<std::optional<int64_t>> {
    auto v = num(cmd);
    if (v) return std::optional<int64_t>(*v);
    if (nx7::IsUnknownCommand(v.error())) return std::optional<int64_t>();
    return core::fail(v.error());
  };

  if (caps.Light) {
    int got = 0;
    for (int i = 0; i < kButtonPresetCount; ++i) {
      auto v = read(ButtonPresetReadCmd(i));
      if (!v) return core::fail(v.error());
      if (*v) {
        s.ButtonPresets[i] = **v;
        ++got;
      }
    }
    s.Has[std::string(kButtonPresetsKey)] = got == kButtonPresetCount;
  }

  {
    auto v = read(std::string(kCircuitLedRead));
    if (!v) return core::fail(v.error());
    s.CircuitLed = v->value_or(0) == 1;
    s.Has[std::string(kCircuitLedKey)] = v->has_value();
  }

  for (const auto& spec : SettingsTable()) {
    if (!ReadsFor(spec, caps)) continue;
    auto v = read(std::string(spec.Read));
    if (!v) return core::fail(v.error());
    if (*v) s.*(spec.Field) = **v;
    s.Has[std::string(spec.Key)] = v->has_value();
  }

  {
    int got = 0;
    for (int i = 0; i < kAsiairPresetCount; ++i) {
      auto v = read(AsiairPresetReadCmd(i));
      if (!v) return core::fail(v.error());
      if (*v) {
        s.AsiairPresets[i] = **v;
        ++got;
      }
    }
    s.Has[std::string(kAsiairPresetsKey)] = got == kAsiairPresetCount;
  }

  {
    std::lock_guard lk(mu);
    settings = s;
  }
  return s;
}

std::optional<core::Settings> Session::Settings() {
  std::lock_guard lk(mu);
  return settings;
}

core::Partial<core::SaveResult> Session::SaveSettings(const core::Settings& wanted) {
  std::optional<core::Settings> current = Settings();
  if (!current) {
    auto r = ReadSettings();
    if (!r) return core::fail(r.error());
    current = std::move(*r);
  }

  SettingsPlan plan = Plan(*current, wanted);
  core::SaveResult result;
  result.Errors = std::move(plan.Errors);
  // Once a write goes out, only a successful read-back says what the panel holds: a
  // later save planned against the old cache would skip values that did change.
  if (!plan.Changes.empty()) {
    std::lock_guard lk(mu);
    settings.reset();
  }
  for (const auto& change : plan.Changes) {
    bool okAll = true;
    // A change whose first command failed never sends its second one.
    for (const auto& cmd : ChangeCommands(change)) {
      if (auto r = ok(cmd); !r) {
        result.Errors[change.Key] = r.error().message();
        okAll = false;
        break;
      }
    }
    if (okAll) result.Saved.push_back(change.Key);
  }

  auto back = ReadSettings();
  if (!back) return Unverified(std::move(result), back.error());
  result.Settings = *back;
  Verify(result, wanted, *back);
  if (!result.Saved.empty()) info("info", fmt::format("Saved {} setting(s)", result.Saved.size()));
  return result;
}

Result<core::Settings> Session::ResetDefaults() {
  {
    std::lock_guard lk(mu);
    settings.reset();  // whatever the reset did, only the read below tells
  }
  if (auto r = ok("RSET"); !r) return core::fail(r.error());
  if (!sleep(kAfterReset)) return core::fail("not connected");
  pollSoon();
  return ReadSettings();
}

Result<> Session::SaveBackup() { return ok("SCBF"); }

Result<std::string> Session::ReadBackup() { return Long("GCBF", kBackupReadTimeout); }

}  // namespace nx7::session
