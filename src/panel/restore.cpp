// Backups and configuration restores: the panel settings file, the combined panel and
// module configuration, and the ordered writes both restores share.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "nx7/settings_table.h"
#include "panel/backup.h"
#include "panel/panel.h"

namespace nx7::panel {

using core::fail;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSerialUnknown = "the panel serial is not known yet";
constexpr const char* kOtherPair = "choose a combined configuration file from this panel and Wi-Fi module";
constexpr const char* kOldModule =
    "this Wi-Fi module firmware cannot read or restore a combined configuration over this connection; update the "
    "Wi-Fi module, or use a panel settings file";
constexpr const char* kConnectionChanged = "the connection changed during the restore; nothing more was written";
constexpr const char* kPanelRestarted = "the panel restarted during the restore";
constexpr const char* kTakenOver = "another client took control of the panel during the restore";
constexpr const char* kModuleChanged = "the Wi-Fi module changed";

// The settings a restore takes from a file; the rest stays as the panel has it.
constexpr std::string_view kRestoredKeys[] = {"openingOffset", "closingOffset", "settleMs", "customOpen",
                                              "customOpenCurrent", "obstacle", "asiairOff", "asiairMin",
                                              "asiairMax", "circuitLed", "asiairPresets"};

// An empty `a` matches nothing, so a serial that is not known yet can never pass as the same
// panel. Letter case is ignored: "ab12" equals "AB12".
bool sameSerial(const std::string& a, const std::string& b) {
  return !a.empty() && core::ToUpper(a) == core::ToUpper(b);
}

// A negative `Selected` means no usable value, so the reported brightness stands in, raised to at
// least 0: Selected -1 with Brightness -1 gives 0. A `Selected` of 0 is a real value and is kept.
int64_t selectedBrightness(const core::Status& st) {
  return st.Selected >= 0 ? st.Selected : std::max<int64_t>(st.Brightness, 0);
}

// Byte counts, as the module counts them.
bool passwordLength(const std::string& pw) { return pw.size() >= kAPPasswordMin && pw.size() <= kPasswordMax; }

// Checks around every write of a restore; each may stop it.
struct ApplyChecks {
  std::shared_ptr<core::Device> dev;  // for brightness and heater; none: both are reported not written
  // An error from either check ends apply() with that error. A write that fails goes into the
  // result's `Errors` instead, so the two kinds reach the caller by different ways.
  std::function<Result<>()> before;
  std::function<Result<>()> after;
  // Writes the end positions even when the panel already reports the same numbers, and so makes
  // their range check apply as well.
  bool forceEnds = false;
};

// An empty function counts as a passed check, so apply() can run with no checks around its writes.
Result<> run(const std::function<Result<>()>& check) { return check ? check() : Result<>{}; }

// Copies one setting from the file into `target`. A key the file does not report leaves the value
// `target` already has. The circuit LED and the asiair presets have members of their own; other
// keys go through the member pointer in their table entry, and a key without an entry is ignored.
void take(core::Settings& target, const core::Settings& file, std::string_view key) {
  if (!session::Reported(file, key)) return;
  if (key == session::kCircuitLedKey) {
    target.CircuitLed = file.CircuitLed;
  } else if (key == session::kAsiairPresetsKey) {
    target.AsiairPresets = file.AsiairPresets;
  } else if (const auto* spec = session::FindSetting(key)) {
    target.*(spec->Field) = file.*(spec->Field);
  }
}

// Whether the restore writes this entry onto a panel whose presets are now `now`: an
// equal entry is left, and a panel without names keeps no inactive slots.
bool presetWritten(const core::Presets& now, const core::Preset& want) {
  // The slot is matched by number, not by position in the list. A slot the panel does not list
  // counts as different, so it goes on to the rule below.
  auto have = std::find_if(now.Entries.begin(), now.Entries.end(), [&](const core::Preset& p) { return p.Slot == want.Slot; });
  if (have != now.Entries.end() && *have == want) return false;
  // On a panel without names, a differing entry that is inactive in the file gives false and is
  // skipped; with names, the same entry is written.
  return now.Named || want.Active;
}

// What the panel has now of what a restore may write.
struct PanelNow {
  core::Settings settings;
  std::optional<core::Presets> presets;  // none: the product has no light
  // The firmware keeps no presets at all (no named-preset record, or none on older
  // firmware): presets are skipped, not refused.
  bool presetsKept() const { return presets && presets->Available; }
};

// The ordered writes of a restore. The file is checked whole before the first write,
// so a refused file changes nothing; after that a failure leaves what was written,
// listed in out. now, when given, receives what the panel had before.
Result<> apply(core::Service& svc, const core::DeviceInfo& info, bool ends, bool dryRun, const ApplyChecks& checks,
               const PanelFile& file, core::SaveResult& out, PanelNow* now = nullptr) {
  // Clears whatever the caller left in `out`, so that its lists describe this run alone.
  out = {};
  const core::Caps caps = nx7::CapsOf(info.Product);
  const core::Settings fromFile = session::SettingsFromValues(file.Values, caps);
  auto current = svc.ReadSettings();
  if (!current) return fail(current.error());
  // What the panel reports now decides what the file must contain: a setting reported here but
  // absent from the file refuses the restore. The button presets key is exempt because presets
  // travel in `file.Presets` and are checked further down.
  for (const auto& [key, has] : current->Has) {
    if (!has || key == session::kButtonPresetsKey) continue;
    if (!session::Reported(fromFile, key)) return fail("the backup has no value for " + key);
  }
  // Starting from the panel's own settings keeps everything outside `kRestoredKeys` as it is; the
  // loop then lays only the listed keys over it.
  core::Settings target = *current;
  for (auto key : kRestoredKeys) take(target, fromFile, key);
  // The plan is made here just for its errors. Asking before the first write lets a bad value
  // refuse the file while the panel is still untouched.
  if (auto plan = session::Plan(*current, target); !plan.Errors.empty())
    return fail(fmt::format("invalid backup values: {}", plan.Errors));

  PanelNow had{.settings = *current};
  // Without a light `had.presets` stays empty, presetsKept() is false, and both the preset checks
  // and the preset writes are passed over.
  if (caps.Light) {
    auto presets = svc.ReadPresets();
    if (!presets) return fail(presets.error());
    had.presets = std::move(*presets);
  }
  if (had.presetsKept()) {
    const auto& entries = file.Presets.Entries;
    if (!file.Presets.Available || !entries || entries->size() != static_cast<size_t>(nx7::kButtonPresetCount))
      return fail("the backup has no named presets");
    // Slots must run from 0 in list order, which rules out missing, repeated and swapped slots at
    // once. Messages count from 1, so a fault in slot 0 is reported as preset 1.
    for (size_t i = 0; i < entries->size(); ++i) {
      const core::Preset& e = (*entries)[i];
      const auto invalid = [&] { return fail(fmt::format("invalid preset {} in the backup", i + 1)); };
      if (e.Slot != static_cast<int64_t>(i) || e.Value < 0 || e.Value > nx7::kBrightnessMax || !nx7::ValidPresetName(e.Name))
        return invalid();
      // The rule the write itself applies, so that a restore never stops at it half-way.
      if (had.presets->Named && presetWritten(*had.presets, e) &&
          !session::CheckPresetEdit(core::PresetEdit{.Slot = e.Slot, .Active = e.Active, .Name = e.Name, .Value = e.Value}))
        return invalid();
    }
  }
  // A file without a brightness is accepted; the value is then simply not written.
  if (file.Brightness && (*file.Brightness < 0 || *file.Brightness > nx7::kBrightnessMax))
    return fail("invalid brightness in the backup");
  // End positions need both the caller's consent in `ends` and a product with manual calibration.
  const bool endsApplied = ends && caps.ManualCal;
  const auto endsDiffer = [&](const core::Settings& panel) {
    return panel.OpenedPulse != fromFile.OpenedPulse || panel.ClosedPulse != fromFile.ClosedPulse;
  };
  // Only end positions that are written must lie in the range a calibration may set:
  // a panel's own ones come back from its file whatever they are.
  if (endsApplied && (endsDiffer(*current) || checks.forceEnds)) {
    const bool have = session::Reported(fromFile, "openedPulse") && session::Reported(fromFile, "closedPulse");
    // Both bounds are included: an opened position of 300 or 700 passes and 299 does not; a closed
    // position must lie from 2300 to 2700.
    if (!have || fromFile.OpenedPulse < 300 || fromFile.OpenedPulse > 700 || fromFile.ClosedPulse < 2300 ||
        fromFile.ClosedPulse > 2700)
      return fail("invalid end positions in the backup");
  }
  // Filled only once the whole file has passed, and before the dry-run return, because a preflight
  // needs this snapshot to describe the changes.
  if (now != nullptr) *now = had;
  // A dry run has made all the reads and checks above but no write, so an empty success here means
  // the file would be accepted.
  if (dryRun) return {};

  if (auto c = run(checks.before); !c) return c;
  auto saved = svc.SaveSettings(target);
  // What a failed save wrote is part of the restore's result.
  if (saved.hasResult()) out = std::move(*saved);
  if (!saved) return fail(saved.error());
  // The check comes before the look at `out.Errors`, so a lost connection or a takeover is
  // reported ahead of errors on single settings.
  if (auto c = run(checks.after); !c) return c;
  // Success is returned although settings failed: callers must read `out.Errors` to learn that the
  // restore stopped here, before presets, calibration, brightness and heater.
  if (!out.Errors.empty()) return {};

  if (had.presetsKept()) {
    for (const core::Preset& want : *file.Presets.Entries) {
      const std::string name = fmt::format("preset.{}", want.Slot);
      // The presets are read again for every entry, because each edit carries the revision just
      // read. A revision kept from before the loop would not reflect the saves made since.
      auto presets = svc.ReadPresets();
      if (!presets) {
        out.Errors["presets"] = presets.error().message();
        return {};
      }
      // Decided on the fresh read, so entries that already match cost no write and do not appear
      // in `Saved`.
      if (!presetWritten(*presets, want)) continue;
      if (auto c = run(checks.before); !c) return c;
      auto r = svc.SavePreset(core::PresetEdit{
          .Revision = presets->Revision, .Slot = want.Slot, .Active = want.Active, .Name = want.Name, .Value = want.Value});
      // A save can fail in two ways: the call itself fails, or it returns a result that carries an
      // error text. Either one is recorded under the slot's name, such as "preset.2", and ends the
      // restore.
      if (!r || !r->Error.empty()) {
        out.Errors[name] = r ? r->Error : r.error().message();
        return {};
      }
      out.Saved.push_back(name);
      if (auto c = run(checks.after); !c) return c;
    }
  }

  // Compares with the settings the save returned, when it returned any, and otherwise with those
  // read at the start. Equal positions are not calibrated again unless `forceEnds` asks for it.
  if (endsApplied && (endsDiffer(out.Settings ? *out.Settings : *current) || checks.forceEnds)) {
    if (auto c = run(checks.before); !c) return c;
    if (auto r = svc.CalibrateManual(fromFile.OpenedPulse, fromFile.ClosedPulse); !r) {
      out.Errors["calibration"] = r.error().message();
      return {};
    }
    out.Saved.emplace_back("calibration");
    if (auto c = run(checks.after); !c) return c;
  }

  const bool brightness = caps.Light && file.Brightness;
  // Only the off and auto states are restored. A file holding any other heater value, such as a
  // negative one, leaves the heater alone without an error.
  const bool heater = caps.Heater && (file.Heater == nx7::kHeaterOff || file.Heater == nx7::kHeaterAuto);
  if (!checks.dev) {
    // Said, not skipped: the user must know these two were not written.
    if (brightness) out.Errors["brightness"] = "not connected";
    if (heater) out.Errors["heater"] = "not connected";
    return {};
  }
  core::Device& dev = *checks.dev;
  // Unlike the steps above, a failed brightness write does not end the restore; the heater still
  // gets its turn. A failed check does end it. The brightness is written without comparing it
  // first.
  if (brightness) {
    if (auto c = run(checks.before); !c) return c;
    if (auto r = dev.SetBrightness(*file.Brightness); !r) {
      out.Errors["brightness"] = r.error().message();
    } else {
      out.Saved.emplace_back("brightness");
      if (auto c = run(checks.after); !c) return c;
    }
  }
  // The heater state is taken from the device at this moment, and a matching one is not written
  // again.
  if (heater && file.Heater != dev.Status().Heater) {
    if (auto c = run(checks.before); !c) return c;
    if (auto r = dev.SetHeater(file.Heater); !r) {
      out.Errors["heater"] = r.error().message();
    } else {
      out.Saved.emplace_back("heater");
      if (auto c = run(checks.after); !c) return c;
    }
  }
  return {};
}

// A status taken after one more poll, so a write just made shows in it.
core::Status freshStatus(core::Device& dev) {
  // The sample time must be noted before the refresh; read afterwards, it could already belong to
  // the new poll and the loop would wait for yet another.
  const int64_t before = dev.Status().SampleMs;
  dev.Refresh();
  const auto until = std::chrono::steady_clock::now() + 2s;
  core::Status st = dev.Status();
  // Looks every 20 ms for a changed sample time, for at most about two seconds. On a timeout the
  // last known status is returned without any sign of it, so callers get the freshest status there
  // is, not a guarantee.
  while (st.SampleMs == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    st = dev.Status();
  }
  return st;
}

// What the module reports of itself and of its panel, read fresh for every check.
struct ModuleView {
  std::string identity;
  // Kept as the module sent it; it has to pass through NormalizeModule before it is compared or
  // sent back.
  json settings;
  bool stationRequired = false;
  // Stays null when the module reports no panel object, which bindingOf() turns into an error.
  json panel;
  bool maintenance = false;
};

// Ties a restore to one run of the panel and one holder of control. A different `boot` stops the
// restore; `epoch` may rise through the restore's own writes and at no other time.
struct Binding {
  int64_t boot = 0;
  int64_t epoch = 0;
};

// Joins two module calls, settings first and state second, into one view. The route is looked up
// on each call, so a changed connection is not read through an old one.
Result<ModuleView> readModule(const std::shared_ptr<core::Device>& dev) {
  auto route = callerOf(dev);
  if (!route) return fail("the Wi-Fi module is not reachable: " + route.error().message());
  const Caller& caller = route->caller;
  auto read = caller.ModuleCall("settings.read", nullptr, kModuleCallLimit);
  if (!read) return fail(read.error());
  const json& r = *read;
  // All three fields must be there with the right type and a non-empty identity. Anything less is
  // taken as firmware that does not support combined configurations.
  if (!r.contains("station_password_required") || !r["station_password_required"].is_boolean() ||
      !r.contains("identity") || !r["identity"].is_string() || r["identity"].get_ref<const std::string&>().empty() ||
      !r.contains("settings") || !r["settings"].is_object())
    return fail(kOldModule);
  ModuleView v;
  v.identity = r["identity"].get<std::string>();
  v.settings = r["settings"];
  v.stationRequired = r["station_password_required"].get<bool>();
  auto state = caller.ModuleCall("state.read", json{{"sections", {"panel"}}}, kModuleCallLimit);
  if (!state) return fail(state.error());
  // The two calls could have reached different modules. The second reply need not name an
  // identity, but if it gives a non-empty one it must equal the first.
  if (auto id = state->find("identity"); id != state->end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
                                         id->get<std::string>() != v.identity)
    return fail("the Wi-Fi module changed while it was read");
  // A missing or wrongly typed part leaves the default: no panel, and no maintenance.
  if (auto p = state->find("panel"); p != state->end() && p->is_object()) v.panel = *p;
  if (auto m = state->find("maintenance"); m != state->end() && m->is_boolean()) v.maintenance = m->get<bool>();
  return v;
}

// Takes the two binding numbers from the view after making sure that the module is attached to the
// panel with this serial.
Result<Binding> bindingOf(const ModuleView& v, const std::string& serial) {
  if (!v.panel.is_object()) return fail("the Wi-Fi module does not report the panel");
  const auto s = v.panel.find("serial");
  // A missing or non-text serial becomes empty and so cannot match a known panel serial.
  const std::string reported = s != v.panel.end() && s->is_string() ? s->get<std::string>() : std::string();
  if (core::ToUpper(reported) != core::ToUpper(serial)) return fail("the Wi-Fi module is attached to a different panel");
  const auto boot = v.panel.find("boot_id");
  const auto epoch = v.panel.find("ownership_epoch");
  // Accepts any JSON number and converts it through ToInteger; other types give no value, and then
  // the binding counts as not ready.
  const auto number = [](const json& v) {
    return v.is_number() ? core::ToInteger<int64_t>(v.get<double>()) : std::nullopt;
  };
  const auto bootId = boot == v.panel.end() ? std::nullopt : number(*boot);
  const auto epochId = epoch == v.panel.end() ? std::nullopt : number(*epoch);
  if (!bootId || !epochId) return fail("the Wi-Fi module has no panel binding yet; wait for the panel connection");
  return Binding{*bootId, *epochId};
}

// Must keep the member names bindingOf() reads, as this is how the module is told which panel and
// which owner the request expects.
json bindingJson(const std::string& serial, const Binding& b) {
  return json{{"serial", serial}, {"boot_id", b.boot}, {"ownership_epoch", b.epoch}};
}

}  // namespace

// One restore or preflight on the device that was open when it began.
class RestoreRun {
 public:
  RestoreRun(Panel& p, std::shared_ptr<core::Device> dev, core::Service& svc)
      : p_(p), dev_(std::move(dev)), svc_(svc), info_(dev_->Info()) {
    // The card and the route belong to the panel object and are copied under its lock, so that
    // connection() has a matching pair to compare with later.
    std::lock_guard lk(p_.mu_);
    card_ = p_.cardID_;
    route_ = p_.route_;
  }

  const core::DeviceInfo& info() const { return info_; }

  // The open device is still the one this run began on.
  Result<> connection(const std::string& serial) {
    bool same = false;
    {
      // The lock covers only the comparison of the panel's fields and is released before the
      // device is asked for its info.
      std::lock_guard lk(p_.mu_);
      same = p_.dev_ == dev_ && p_.cardID_ == card_ && p_.route_ == route_;
    }
    const core::DeviceInfo now = dev_->Info();
    // The address and serial are compared too, since the same device object may by now report
    // another panel.
    if (!same || now.Address != info_.Address || !sameSerial(serial, now.PanelSerial)) return fail(kConnectionChanged);
    return {};
  }

  // The configuration of the connected pair as it is now.
  Result<SystemConfig> capture() {
    // The info is read again rather than taken from `info_`, so the captured record names the
    // panel connected now.
    const core::DeviceInfo info = dev_->Info();
    if (info.PanelSerial.empty()) return fail(kSerialUnknown);
    auto view = readModule(dev_);
    if (!view) return fail(view.error());
    // Only the outcome matters here: a module attached to another panel, or without a binding yet,
    // must not be recorded as a pair with this one.
    if (auto b = bindingOf(*view, info.PanelSerial); !b) return fail(b.error());
    auto module = NormalizeModule(view->settings);
    if (!module) return fail(module.error());
    auto settings = svc_.ReadSettings();
    if (!settings) return fail(settings.error());

    SysPanel p;
    p.Serial = info.PanelSerial;
    p.Product = info.Product;
    const auto values = session::ValuesFromSettings(*settings);
    // Every key listed for the product must be reported. A gap fails the capture instead of
    // producing a record with a setting missing.
    for (const auto& key : CapturedKeys(p.Product)) {
      auto it = values.find(key);
      if (it == values.end()) return fail("the panel did not report " + key);
      p.Values[key] = it->second;
    }
    const core::Status st = freshStatus(*dev_);
    const core::Caps caps = nx7::CapsOf(p.Product);
    // Product 5 is recorded without presets; every other product must deliver the full set or the
    // capture fails.
    if (p.Product != 5) {
      auto presets = svc_.ReadPresets();
      if (!presets) return fail(presets.error());
      if (!presets->Available || presets->Entries.size() != static_cast<size_t>(nx7::kButtonPresetCount))
        return fail("panel presets unavailable");
      for (core::Preset e : presets->Entries) {
        // A preset without a positive value is recorded as inactive: Value 0 with Active true
        // becomes Active false. The read-back after a restore goes through the same rule, so the
        // two sides compare alike.
        if (e.Value <= 0) e.Active = false;
        p.Presets.push_back(std::move(e));
      }
    }
    p.Brightness = selectedBrightness(st);
    // A negative heater state is left out of the record rather than stored as a setting.
    if (caps.Heater && st.Heater >= 0) p.Heater = st.Heater;
    // The debug data is optional: if it cannot be read, the capture goes on without the preset
    // cursor.
    if (auto debug = svc_.Debug(); debug) {
      const DebugFacts facts = ReadDebugFacts(*debug);
      if (p.Product != 5) p.PresetCursor = facts.PresetCursor;
      p.Calibrated = facts.Calibrated;
    }
    // The status flag fills in when the debug data gave no calibration state, and only for
    // products with a motor.
    if (!p.Calibrated && caps.Motor) p.Calibrated = !st.General.NotCalibrated;

    SystemConfig c;
    c.ModuleID = view->identity;
    c.Module = std::move(*module);
    c.StationPasswordRequired = view->stationRequired;
    c.Panel = std::move(p);
    return c;
  }

  // End positions left as the panel has them need the user's eye on the calibration.
  static void noteUnrestoredEnds(core::RestorePlan& plan) {
    // Looks for the entry by its text, so this must run after `PanelChanges` has been filled.
    if (std::ranges::find(plan.PanelChanges, kEndsNotRestored) != plan.PanelChanges.end())
      plan.Note += std::string(" ") + kEndsNotRestoredNote;
  }

  // A combined file's end positions are written only for a calibrated panel with manual
  // calibration; otherwise they are treated as `unwritten` says.
  static Ends endsOf(const SysPanel& record, Ends unwritten) {
    // A calibration state that is unknown counts as not calibrated.
    return nx7::CapsOf(record.Product).ManualCal && record.Calibrated == true ? Ends::Restored : unwritten;
  }

  // The panel file a record stands for, dry-run against the panel.
  Result<PanelFile> validated(const SysPanel& record) {
    // Converts the record to the form apply() takes and runs every check against the connected
    // panel without writing. End positions are included only when the record says it was
    // calibrated, as in the real restore.
    auto file = PanelFileOf(record);
    if (!file) return fail(file.error());
    core::SaveResult dry;
    if (auto r = apply(svc_, info_, record.Calibrated == true, true, {}, *file, dry); !r) return fail(r.error());
    return file;
  }

  // What restoring a panel file would change, in the terms of a combined file's plan:
  // only what the restore writes is compared.
  std::vector<std::string> panelChanges(const PanelFile& file, const PanelNow& now) {
    const core::Caps caps = nx7::CapsOf(info_.Product);
    SysPanel have;
    have.Product = info_.Product;
    have.Values = session::ValuesFromSettings(now.settings);
    if (now.presets) have.Presets = now.presets->Entries;
    const core::Status st = freshStatus(*dev_);
    have.Brightness = selectedBrightness(st);
    if (caps.Heater && st.Heater >= 0) have.Heater = st.Heater;

    // `want` begins as a copy of `have`, so whatever the restore would not write compares equal
    // and stays out of the list.
    SysPanel want = have;
    // Keys the panel does not report are never written.
    for (auto& [key, text] : want.Values) {
      if (auto it = file.Values.find(key); it != file.Values.end()) text = it->second;
    }
    if (now.presetsKept() && file.Presets.Entries) {
      for (const core::Preset& e : *file.Presets.Entries) {
        // One entry that would be written is enough to take over the file's whole list. If none
        // would be, the panel's own list stays and no preset change is shown.
        if (presetWritten(*now.presets, e)) {
          want.Presets = *file.Presets.Entries;
          break;
        }
      }
    }
    if (caps.Light && file.Brightness) want.Brightness = *file.Brightness;
    // The same condition apply() uses; if one is changed without the other, the plan shows changes
    // that are not made or hides some that are.
    if (caps.Heater && (file.Heater == nx7::kHeaterOff || file.Heater == nx7::kHeaterAuto)) want.Heater = file.Heater;
    return PanelDifferences(want, have, caps.ManualCal ? Ends::Restored : Ends::NotRestored);
  }

  Result<core::RestorePlan> preflight(std::string_view text) {
    // The parse decides between the two kinds of file. A panel-only text is then read a second
    // time by ReadPanelFile, which yields the form apply() needs.
    auto parsed = ParseConfig(text);
    if (!parsed) return fail(parsed.error());
    core::RestorePlan plan;
    if (parsed->PanelOnly) {
      auto file = ReadPanelFile(text);
      if (!file) return fail(file.error());
      if (!sameSerial(file->Serial, info_.PanelSerial) || file->Product != info_.Product)
        return fail("this settings backup belongs to a different panel");
      core::SaveResult dry;
      PanelNow now;
      // End positions are requested here as in RestoreBackup, so the preflight refuses what the
      // restore would refuse. `now` brings back the panel's state for the list of changes.
      if (auto r = apply(svc_, info_, true, true, {}, *file, dry, &now); !r) return fail(r.error());
      plan.Kind = "panel";
      plan.Serial = info_.PanelSerial;
      plan.Product = info_.Product;
      plan.PanelChanges = panelChanges(*file, now);
      plan.Note = "Panel settings only (this file has no Wi-Fi module settings). " + RestoreNote(info_.Product);
      noteUnrestoredEnds(plan);
      if (now.presets && !now.presetsKept()) plan.Note += std::string(" ") + kPresetsNotRestoredNote;
      return plan;
    }
    const SystemConfig& file = parsed->System;
    auto current = capture();
    if (!current) return fail(current.error());
    // All three must match: the module, the panel serial and the product. A file from the same
    // panel with another module is refused.
    if (file.ModuleID != current->ModuleID || !sameSerial(file.Panel.Serial, current->Panel.Serial) ||
        file.Panel.Product != current->Panel.Product)
      return fail(kOtherPair);
    auto module = NormalizeModule(file.Module);
    if (!module) return fail(module.error());
    // A required station password without a network name cannot work, so it is refused before
    // anything is written.
    if (file.StationPasswordRequired && (*module)["ssid"].get_ref<const std::string&>().empty())
      return fail("invalid network configuration");
    if (auto v = validated(file.Panel); !v) return fail(v.error());
    plan.Kind = "system";
    plan.Serial = current->Panel.Serial;
    plan.Module = current->ModuleID;
    plan.Product = current->Panel.Product;
    plan.SSID = (*module)["ssid"].get<std::string>();
    plan.Hostname = (*module)["hostname"].get<std::string>();
    plan.StationPasswordRequired = file.StationPasswordRequired;
    // NotRestored makes end positions that will stay unwritten appear in the plan; the read-back
    // in restore() uses Ignored instead, so that they do not fail it.
    plan.PanelChanges = PanelDifferences(file.Panel, current->Panel, endsOf(file.Panel, Ends::NotRestored));
    plan.ModuleChanges = ModuleDifferences(*module, current->Module);
    plan.Note = "Keep the panel stationary with its light off. Network settings are applied last. " +
                RestoreNote(current->Panel.Product);
    noteUnrestoredEnds(plan);
    return plan;
  }

  core::Partial<core::SaveResult> restore(const SystemConfig& file, std::string_view text, const std::string& ap,
                          const std::string& wifi);

 private:
  Panel& p_;
  std::shared_ptr<core::Device> dev_;
  // Held by reference, so the service must outlive the run; the callers keep it in their own
  // `svc`.
  core::Service& svc_;
  // Must stay declared after `dev_`: members are initialised in this order, and the constructor
  // fills this one by calling `dev_`.
  core::DeviceInfo info_;
  std::string card_;
  std::string route_;
};

// Runs in a fixed order: preflight, validation by the module, panel writes, panel read-back,
// module settings, module read-back. The module comes last because its new network settings may
// cut the connection the panel writes depend on. Failures before the panel stage return only an
// error; later ones also return what was written.
core::Partial<core::SaveResult> RestoreRun::restore(const SystemConfig& file, std::string_view text,
                                                    const std::string& ap, const std::string& wifi) {
  core::SaveResult out;
  const std::string& serial = file.Panel.Serial;
  // Before the first write there is nothing to report but the error.
  const auto stop = [](core::Error e) -> core::Partial<core::SaveResult> { return std::unexpected(std::move(e)); };
  if (auto c = connection(serial); !c) return stop(c.error());
  if (auto plan = preflight(text); !plan) return stop(plan.error());
  // The preflight makes many reads, so the connection is checked again before its outcome is
  // relied on.
  if (auto c = connection(serial); !c) return stop(c.error());

  auto view = readModule(dev_);
  if (!view) return stop(view.error());
  auto bound = bindingOf(*view, serial);
  if (!bound) return stop(bound.error());
  if (view->identity != file.ModuleID) return stop(core::Error(kModuleChanged));
  // `base` keeps the boot number for the whole run, while `epoch` moves forward as the restore's
  // own writes are confirmed.
  const Binding base = *bound;
  int64_t epoch = base.epoch;

  // Before every write: the same connection, module and panel boot, nobody else in
  // control, the panel still and dark.
  const auto ready = [&]() -> Result<Binding> {
    if (auto c = connection(serial); !c) return fail(c.error());
    const core::Status st = dev_->Status();
    auto v = readModule(dev_);
    if (!v) return fail(v.error());
    const bool pending = v->panel.is_object() && v->panel.value("pending", false);
    if (v->maintenance || !st.Healthy || st.Moving || st.Light || !st.Busy.empty() || pending)
      return fail("restore requires a stationary panel with its light off and no pending command");
    if (v->identity != file.ModuleID) return fail(kModuleChanged);
    auto b = bindingOf(*v, serial);
    if (!b) return fail(b.error());
    if (b->boot != base.boot) return fail(kPanelRestarted);
    // The epoch must equal the one last confirmed. With 7 at the start and 8 seen after a write,
    // written() stores 8; if the next check then finds 9, someone else has taken control.
    if (b->epoch != epoch) return fail(kTakenOver);
    return b;
  };
  // After every write: the panel's own writes may raise the epoch, never lower it.
  const auto written = [&]() -> Result<> {
    if (auto c = connection(serial); !c) return c;
    auto v = readModule(dev_);
    if (!v) return fail(v.error());
    auto b = bindingOf(*v, serial);
    if (!b) return fail(b.error());
    if (b->boot != base.boot) return fail(kPanelRestarted);
    if (b->epoch < epoch) return fail(kTakenOver);
    // Accepts the raised epoch as the new baseline; without this the next ready() would mistake
    // the restore's own write for a takeover.
    epoch = b->epoch;
    return {};
  };

  auto module = NormalizeModule(file.Module);
  if (!module) return stop(module.error());
  // Used for both validation and the final write, so the module judges the same settings it later
  // receives; only the binding is renewed. `wifi` is empty when the file needs no station
  // password.
  const auto request = [&](const Binding& b) {
    json r = *module;
    r["ap_password"] = ap;
    r["password"] = wifi;
    r["expected_module"] = file.ModuleID;
    r["expected_panel"] = bindingJson(serial, b);
    return r;
  };
  auto route = callerOf(dev_);
  if (!route) return stop(core::Error("the Wi-Fi module is not reachable: " + route.error().message()));
  {
    // The module judges the configuration before the panel is touched, so a rejection here leaves
    // both devices unchanged.
    auto fresh = ready();
    if (!fresh) return stop(fresh.error());
    if (auto v = route->caller.ModuleCall("settings.validate", request(*fresh), kModuleCallLimit); !v)
      return stop(core::Error("the Wi-Fi module rejected the configuration (nothing was changed): " + v.error().message()));
  }
  p_.info("info", "Configuration restore: preflight passed for panel " + serial + " and module " + file.ModuleID);

  // stopped() reads this by reference, so it has to be updated before each new step or the message
  // names the wrong one.
  std::string stage = "panel settings";
  const auto stopped = [&](const std::string& why) {
    std::string msg = fmt::format("Restore stopped at {} after {} verified panel changes. {}", stage, out.Saved.size(), why);
    // The advice to reconnect depends on the wording of the stage: "Wi-Fi module settings" and
    // "module read-back" contain "module", the two panel stages do not. The host name is the one
    // from the file, since the module may already use it.
    if (stage.find("module") != std::string::npos)
      msg += " Reconnect to " + (*module)["hostname"].get<std::string>() + ".local and verify the configuration.";
    // What was written stays written: it comes back with the error.
    return core::Partial<core::SaveResult>(out, core::Error(msg));
  };

  auto panelFile = PanelFileOf(file.Panel);
  if (!panelFile) return stopped(panelFile.error().message());
  // Captured before the first panel write, because the calibration state the panel had until now
  // decides `forceEnds`.
  auto current = capture();
  if (!current) return stopped(current.error().message());
  const bool calibrated = file.Panel.Calibrated == true;
  ApplyChecks checks;
  checks.dev = dev_;
  checks.before = [&]() -> Result<> {
    if (auto b = ready(); !b) return fail(b.error());
    return {};
  };
  checks.after = written;
  // On product 1 a calibrated file restored to a panel that is not calibrated must run the
  // calibration even when the position numbers already agree; comparing numbers alone would skip
  // it.
  checks.forceEnds = file.Panel.Product == 1 && calibrated && current->Panel.Calibrated != true;
  if (auto r = apply(svc_, info_, calibrated, false, checks, *panelFile, out); !r)
    return stopped(r.error().message());
  // apply() returns success when a single write failed, so its errors are checked here. The
  // message names the first one; the full list goes back in `out`.
  if (!out.Errors.empty()) {
    const auto& [name, why] = *out.Errors.begin();
    return stopped(name + ": " + why);
  }

  stage = "panel read-back";
  if (auto c = connection(serial); !c) return stopped(c.error().message());
  auto after = capture();
  if (!after) return stopped(after.error().message());
  // The panel is compared with the file itself, not with what the writes reported. Any difference
  // stops the restore before the module is changed.
  if (auto diff = PanelDifferences(file.Panel, after->Panel, endsOf(file.Panel, Ends::Ignored)); !diff.empty())
    return stopped(fmt::format("panel configuration differs after restore ({})", fmt::join(diff, ", ")));

  stage = "Wi-Fi module settings";
  {
    // Gives the binding as it stands after the panel writes; the one used for validation may carry
    // an older epoch.
    auto fresh = ready();
    if (!fresh) return stopped(fresh.error().message());
    // ready() checks the connection first and then makes its module reads, so it is checked once
    // more right before the write.
    if (auto c = connection(serial); !c) return stopped(c.error().message());
    if (auto s = route->caller.ModuleCall("settings.set", request(*fresh), kModuleCallLimit); !s)
      return stopped(s.error().message());
    // Noted as soon as the module accepts the settings, so a failure during the read-back still
    // reports them as written.
    out.Saved.emplace_back("module");
  }

  stage = "module read-back";
  auto back = readModule(dev_);
  if (!back) return stopped(back.error().message());
  auto backModule = NormalizeModule(back->settings);
  if (!backModule) return stopped(backModule.error().message());
  // Passwords are not part of this comparison; only the normalised settings and whether a station
  // password is required are compared.
  if (!ModuleDifferences(*module, *backModule).empty() || back->stationRequired != file.StationPasswordRequired)
    return stopped("module read-back differs");
  if (back->identity != file.ModuleID) return stopped("the Wi-Fi module changed during the restore");
  // Only the boot number is compared. The epoch guards further writes, and none follows.
  if (auto b = bindingOf(*back, serial); !b || b->boot != base.boot) return stopped(kPanelRestarted);
  if (auto c = connection(serial); !c) return stopped(c.error().message());
  p_.info("info", "Configuration restore: panel and Wi-Fi module verified");
  return out;
}

// ---- the service's operations ----

Result<std::pair<std::string, std::string>> Panel::ExportBackup(const std::string& appVersion) {
  auto svc = service();
  if (!svc) return fail(svc.error());
  auto& [dev, s] = *svc;
  const core::DeviceInfo info = dev->Info();
  if (info.PanelSerial.empty()) return fail(kSerialUnknown);
  auto settings = s->ReadSettings();
  if (!settings) return fail(settings.error());
  // Not the last poll: a command just sent may not show in it yet.
  const core::Status st = freshStatus(*dev);

  PanelFile f;
  f.Serial = info.PanelSerial;
  f.Product = info.Product;
  f.Firmware = fmt::format("(Board={}, Version={})", info.Board, info.Firmware);
  f.Values = session::ValuesFromSettings(*settings);
  f.Created = core::rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  f.App = "NX7 Control Panel " + appVersion;
  f.Brightness = selectedBrightness(st);
  // Stored as reported, even if negative; a restore writes only the off and auto states.
  f.Heater = st.Heater;
  if (nx7::CapsOf(info.Product).Light) {
    auto presets = s->ReadPresets();
    if (!presets) return fail(presets.error());
    f.Presets.Available = presets->Available;
    f.Presets.Revision = presets->Revision;
    f.Presets.Entries = presets->Entries;
  }
  // A file that this panel would refuse is never written.
  core::SaveResult dry;
  if (auto r = apply(*s, info, true, true, {}, f, dry); !r) return fail(r.error());
  return std::pair{EncodePanelFile(f), PanelFileName(f.Serial)};
}

core::Partial<core::SaveResult> Panel::RestoreBackup(const std::string& text) {
  auto svc = service();
  if (!svc) return fail(svc.error());
  auto file = ReadPanelFile(text);
  if (!file) return fail(file.error());
  auto& [dev, s] = *svc;
  const core::DeviceInfo info = dev->Info();
  if (file->Format != kPanelFileFormat || !sameSerial(file->Serial, info.PanelSerial) || file->Product != info.Product)
    return fail("this settings backup belongs to a different panel or format");
  // Nothing else may write to the panel (or replace it) while the restore runs.
  auto busy = hold(kBusyRestoring);
  if (!busy) return fail(busy.error());
  // Made after the hold, so the card and route it remembers are those in force while other writers
  // are kept out.
  RestoreRun run(*this, dev, *s);
  // `dev` was fetched before the hold was taken; this confirms that it is still the open device
  // and the file's panel.
  if (auto c = run.connection(file->Serial); !c) return fail(c.error());
  core::SaveResult out;
  // A stopped restore leaves what it wrote: that comes back with the error.
  if (auto r = apply(*s, info, true, false, ApplyChecks{.dev = dev}, *file, out); !r) return {std::move(out), r.error()};
  // This can still carry entries in `Errors`, so success here does not mean that everything was
  // written.
  return out;
}

Result<std::pair<std::string, std::string>> Panel::ExportSystem() {
  auto svc = service();
  if (!svc) return fail(svc.error());
  RestoreRun run(*this, svc->first, *svc->second);
  auto config = run.capture();
  if (!config) return fail(config.error());
  // A file that could not be restored is never written.
  if (auto v = run.validated(config->Panel); !v) return fail(v.error());
  return std::pair{EncodeSystemConfig(*config), SystemFileName(config->Panel.Serial)};
}

Result<core::RestorePlan> Panel::PreflightRestore(const std::string& text) {
  auto svc = service();
  if (!svc) return fail(svc.error());
  // No hold is taken, as a preflight only reads; the panel may therefore change before the
  // restore, which runs its own preflight again.
  RestoreRun run(*this, svc->first, *svc->second);
  return run.preflight(text);
}

core::Partial<core::SaveResult> Panel::RestoreSystem(const std::string& text, const std::string& apPassword,
                                                     const std::string& wifiPassword) {
  auto parsed = ParseConfig(text);
  if (!parsed) return fail(parsed.error());
  // A panel-only file goes the simpler way and the passwords are not looked at, so they may be
  // empty for it.
  if (parsed->PanelOnly) return RestoreBackup(text);
  const SystemConfig& file = parsed->System;
  if (!passwordLength(apPassword)) return fail("enter the direct-access password (8–63 characters)");
  std::string wifi;
  // A Wi-Fi password given for a file that needs none is dropped, and the module receives an empty
  // one.
  if (file.StationPasswordRequired) {
    if (!passwordLength(wifiPassword)) return fail("enter the Wi-Fi password (8–63 characters)");
    wifi = wifiPassword;
  }
  auto svc = service();
  if (!svc) return fail(svc.error());
  auto busy = hold(kBusyRestoring);
  if (!busy) return fail(busy.error());
  RestoreRun run(*this, svc->first, *svc->second);
  // The text goes along with the parsed file because restore() repeats the whole preflight from it
  // while the hold is in force.
  return run.restore(file, text, apPassword, wifi);
}

}  // namespace nx7::panel
