// Brightness presets over USB (named presets with a revision on protocol v2, plain
// values on older firmware) and the settings snapshot around a firmware update.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "session/session.h"
#include "nx7/settings_table.h"

namespace nx7::session {

namespace {

// How often the named presets are read from the start when their revision changes midway.
constexpr int kReadAttempts = 3;

}  // namespace

// Reads one slot at a time. A panel that has no presets gives a successful result with a Reason
// and Available unset; only a failed or unreadable answer is an error.
Result<core::Presets> Session::ReadPresets() {
  core::DeviceInfo d = Info();
  core::Presets out;
  if (!d.Caps.Light) {
    out.Reason = d.Caps.Name + " has no flat light";
    return out;
  }

  if (d.DevCaps) {
    if (!d.DevCaps->Presets) {
      out.Reason = "the panel's preset record is unavailable";
      return out;
    }
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      // Made anew for each attempt, so entries of an abandoned reading never mix with those of the
      // next.
      core::Presets p;
      p.Available = true;
      p.Named = true;
      bool changed = false;
      for (int slot = 0; slot < kButtonPresetCount && !changed; ++slot) {
        auto v = send(fmt::format("GNPR{}", slot));
        if (!v) return core::fail(v.error());
        auto np = nx7::ParseNamedPreset(*v);
        if (!np) return core::fail(np.error());
        // Slot 0 sets the revision and the others must match it. If slot 0 answers with revision 7
        // and slot 1 with 8, the entries belong to different records and the reading is dropped.
        if (slot > 0 && np->Revision != p.Revision) {
          // Another editor wrote while we were reading: read the whole record again.
          changed = true;
          break;
        }
        p.Revision = np->Revision;
        p.Entries.push_back(core::Preset{slot, np->Active, np->Name, np->Value});
      }
      if (!changed) return p;
    }
    return core::fail("the presets kept changing while being read — try again");
  }

  out.Available = true;
  for (int slot = 0; slot < kButtonPresetCount; ++slot) {
    auto v = num(ButtonPresetReadCmd(slot));
    if (!v) {
      if (nx7::IsUnknownCommand(v.error())) return core::Presets{.Reason = "this firmware has no brightness presets"};
      return core::fail(v.error());
    }
    // Plain values have neither names nor an active flag, so each slot counts as active and gets a
    // name from its number: slot 0 becomes "Preset 1".
    out.Entries.push_back(core::Preset{slot, true, fmt::format("Preset {}", slot + 1), *v});
  }
  return out;
}

// Saves one preset and returns the whole list as the panel then holds it. A write the panel
// refuses on protocol v2 is reported inside the result, beside the fresh list, and not as a failed
// call.
Result<core::PresetResult> Session::SavePreset(const core::PresetEdit& input) {
  core::PresetEdit edit = input;
  edit.Name = std::string(nx7::TrimSpace(edit.Name));
  core::DeviceInfo d = Info();
  // Nothing is sent to a panel that cannot keep presets at all.
  if (!d.Caps.Light) return core::fail(d.Caps.Name + " has no flat light");

  if (d.DevCaps) {
    if (!d.DevCaps->Presets) return core::fail("the panel's preset record is unavailable");
    if (auto c = CheckPresetEdit(edit); !c) return core::fail(c.error());
    // Sends the revision the edit was based on, which lets the panel answer with a conflict if the
    // presets have changed since.
    auto written = ok(fmt::format("SNPR{}|{}|{}|{}|{}", edit.Revision, edit.Slot, edit.Active ? 1 : 0, edit.Value,
                                  edit.Name));
    // Read back even when the write failed: after a conflict the user needs the current entries
    // and their new revision for another try.
    auto fresh = ReadPresets();
    if (!fresh) return core::fail(fresh.error());

    core::PresetResult r;
    r.Presets = *fresh;
    if (!written) {
      if (nx7::IsConflict(written.error())) {
        r.Conflict = true;
        r.Error = "the presets were changed elsewhere — review them and edit again";
      } else {
        r.Error = written.error().message();
      }
      return r;
    }
    const core::Preset* got = nullptr;
    for (const auto& e : fresh->Entries) {
      if (e.Slot == edit.Slot) got = &e;
    }
    // An accepted write still has to show up in the list. For a deleted preset only the inactive
    // flag is compared, because its name and value no longer matter.
    if (!got) {
      r.Error = fresh->Reason.empty() ? "the panel did not report the preset after saving it"
                                      : "the panel did not report the preset after saving it: " + fresh->Reason;
    } else if (got->Active != edit.Active ||
               (edit.Active && (got->Value != edit.Value || got->Name != edit.Name))) {
      r.Error = "the panel stored a different preset";
    }
    return r;
  }

  // The older protocol has no revision and no names, so range checks come first and a conflict
  // cannot be noticed.
  if (edit.Value < 0 || edit.Value > kBrightnessMax || edit.Slot < 0 || edit.Slot >= kButtonPresetCount)
    return core::fail(fmt::format("brightness must be 0–{}", kBrightnessMax));
  if (!edit.Active) return core::fail("this firmware cannot delete presets");
  if (auto w = ok(ButtonPresetWriteCmd(static_cast<int>(edit.Slot), edit.Value)); !w) return core::fail(w.error());
  auto fresh = ReadPresets();
  if (!fresh) return core::fail(fresh.error());
  core::PresetResult r;
  r.Presets = *fresh;
  return r;
}

// Collects what Restore needs after a firmware update. The settings must be readable, whereas
// brightness is optional and left out if its read fails.
Result<session::Snapshot> Session::Snapshot() {
  auto s = ReadSettings();
  if (!s) return core::fail(s.error());
  const core::DeviceInfo d = Info();
  const core::Status now = Status();

  session::Snapshot snap;
  snap.Time = core::rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  snap.ID = d.ID;
  snap.Serial = d.Serial;
  snap.Product = d.Product;
  snap.Firmware = d.Firmware;
  snap.Settings = std::move(*s);
  // -1 stands for "not known" here and for the heater below; Restore skips both values then.
  snap.Brightness = -1;
  if (d.Caps.Light) {
    if (auto b = num("GLBR"); b) snap.Brightness = *b;
  }
  snap.Heater = d.Caps.Heater ? now.Heater : -1;
  return snap;
}

// Compares the snapshot with settings read anew from the panel, not with those held in memory.
Result<std::vector<std::string>> Session::Differences(const session::Snapshot& snap) {
  if (!snap.Settings) return core::fail("no snapshot");
  auto now = ReadSettings();
  if (!now) return core::fail(now.error());
  return Diff(*snap.Settings, *now);
}

// Writes the settings first, then calibration pulses, brightness and heater. A failure of the
// settings call ends the restore; later failures are collected in Errors under their own key, so
// one does not keep the others from being tried.
Result<core::SaveResult> Session::Restore(const session::Snapshot& snap) {
  if (!snap.Settings) return core::fail("no snapshot");
  const core::DeviceInfo d = Info();
  // Refused only when both serials are known and differ; a snapshot or panel without a serial is
  // let through.
  if (!snap.Serial.empty() && !d.Serial.empty() && !core::SameSerial(snap.Serial, d.Serial))
    return core::fail("the settings backup belongs to a different panel");

  // The plan takes its wanted settings as complete: what the snapshot does not hold (an
  // older firmware answered "unknown command" for it) keeps the panel's current value.
  std::optional<core::Settings> current = Settings();
  if (!current) {
    auto read = ReadSettings();
    if (!read) return core::fail(read.error());
    current = std::move(*read);
  }
  const core::Settings& want = *snap.Settings;
  auto saved = SaveSettings(Overlay(*current, want));
  if (!saved) return core::fail(saved.error());
  core::SaveResult r = std::move(*saved);

  // Without a read-back we cannot tell whether the pulses differ, so they are left alone.
  if (d.Caps.ManualCal && Reported(want, "openedPulse") && Reported(want, "closedPulse") && want.OpenedPulse > 0 &&
      r.Settings) {
    const core::Settings& back = *r.Settings;
    // Matching pulses are not sent again, so the panel is not given a manual calibration it does
    // not need.
    bool same = Reported(back, "openedPulse") && Reported(back, "closedPulse") &&
                back.OpenedPulse == want.OpenedPulse && back.ClosedPulse == want.ClosedPulse;
    if (!same) {
      if (auto c = CalibrateManual(want.OpenedPulse, want.ClosedPulse); c) {
        r.Saved.push_back("calibration");
      } else {
        r.Errors["calibration"] = c.error().message();
      }
    }
  }
  // Leaves out -1 for unknown and also 0, so a restore never sets the brightness to zero.
  if (snap.Brightness > 0) {
    // A snapshot may come from a file: limited like every other brightness.
    const int64_t level = std::min(snap.Brightness, kBrightnessMax);
    if (auto b = ok(fmt::format("SLBR{}", level)); !b) r.Errors["brightness"] = b.error().message();
  }
  // Only the two modes that SetHeater accepts are sent; -1 or any other value from a snapshot is
  // passed over without an error.
  if (d.Caps.Heater && (snap.Heater == nx7::kHeaterOff || snap.Heater == nx7::kHeaterAuto)) {
    if (auto h = SetHeater(snap.Heater); !h) r.Errors["heater"] = h.error().message();
  }
  return r;
}

}  // namespace nx7::session
