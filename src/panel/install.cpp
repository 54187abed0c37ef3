// The entry of a firmware install and what its USB and network routes share.
#include <fmt/format.h>

#include <ctime>

#include "core/files.h"
#include "core/text.h"
#include "panel/panel.h"
#include "session/session.h"

namespace nx7::panel {

namespace fs = std::filesystem;
using core::fail;

namespace {

// Starts a firmware install and holds the steps around it. An install takes the busy state, copies
// what it works with under the lock, plans from that copy and then goes the Wi-Fi or the USB way.
// The remaining functions turn the two board result texts into one verdict, write the settings
// backup and compare it with the panel afterwards, and hand out installs that an earlier run left
// open.
constexpr const char* kBackupsDir = "backups";

bool beginsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

// The opening words of a result text carry its meaning: "Unknown: cancelled" counts as failed,
// while "Not selected" does not, so a board left out of the install cannot fail it. A new failure
// text has to start with one of these three.
bool failedResult(const std::string& result) {
  return beginsWith(result, "Not installed") || beginsWith(result, "Unknown") || beginsWith(result, "Not attempted");
}

void finishResult(core::FlashResult& r) {
  r.OK = !failedResult(r.PanelResult) && !failedResult(r.ModuleResult);
  r.Message = "Panel: " + r.PanelResult + " · Wi-Fi module: " + r.ModuleResult;
}

// Dropping every other character also keeps path separators out of the name: "AB/12.3" becomes
// "AB123".
std::string snapshotFileName(const std::string& serial, std::chrono::system_clock::time_point t) {
  std::string kept;
  for (char c : serial) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      kept += c;
    }
  }
  if (kept.empty()) kept = "nx7";
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as 202503.
  return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}-settings.json", kept, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The hold lasts until the install returns; flashSystemOwned relies on its caller having it and
// does not take it itself.
Result<core::FlashResult> Panel::Flash(bool withoutBackup) {
  auto h = hold(kBusyFirmware);
  if (!h) return fail(h.error());
  if (!loadedPackage()) {
    auto t = Target();
    return fail(t.Blocked.empty() ? "choose a firmware package first" : t.Blocked);
  }
  return flashSystemOwned({.WithoutBackup = withoutBackup});
}

Result<core::FlashResult> Panel::FlashSystem(const core::FlashOptions& o) {
  auto h = hold(kBusyFirmware);
  if (!h) return fail(h.error());
  return flashSystemOwned(o);
}

// The shared pointers keep package, device and session alive for the whole install, even if the
// panel's own members change meanwhile.
InstallContext Panel::installContext() {
  std::lock_guard lk(mu_);
  InstallContext c;
  c.pkg = pkg_;
  c.dev = dev_;
  c.sess = sess_;
  c.cardID = cardID_;
  c.port = port_;
  c.expectation = "unknown";
  // A card that is not remembered leaves host empty, which flashNetwork refuses, and the
  // expectation at "unknown".
  if (auto k = known_.find(cardID_); k != known_.end()) {
    c.host = k->second.Host;
    if (!k->second.Module.empty()) c.expectation = k->second.Module;
  }
  if (dev_) c.before = dev_->Info();
  return c;
}

Result<core::FlashResult> Panel::flashSystemOwned(const core::FlashOptions& o) {
  auto c = installContext();
  if (!c.dev) return fail(kNotConnected);
  auto plan = planFor(c.pkg, c.dev, c.expectation, o.ReinstallPanel, o.ReinstallModule);
  if (!plan.Blocked.empty()) return fail(plan.Blocked);
  if (plan.Route == "wifi") return flashNetwork(plan, o.WithoutBackup, o.ReinstallPanel, o.ReinstallModule, c);
  return flashUSB(plan, o.WithoutBackup, o.ReinstallPanel, o.ReinstallModule, c);
}

// Compares the object, not the serial: the same panel opened again is a different device here.
bool Panel::stillPinned(const InstallContext& c) {
  std::lock_guard lk(mu_);
  return dev_ != nullptr && dev_ == c.dev;
}

void Panel::flashEvent(const std::string& stage, const std::string& state, int64_t percent,
                       const std::string& message) {
  ev_.Flash({.Stage = stage, .State = state, .Percent = percent, .Message = message});
}

Result<std::string> Panel::saveSnapshot(const session::Snapshot& snap) {
  if (dataDir_.empty()) return fail("no data folder for the settings backup");
  if (auto d = core::makeDataDir(dataDir_, kBackupsDir); !d) return fail(d.error());
  const auto name = snapshotFileName(snap.Serial, std::chrono::system_clock::now());
  const auto path = fs::path(dataDir_) / kBackupsDir / name;
  if (auto w = core::writeFileAtomic(path, json(snap).dump(2)); !w) return fail(w.error());
  return path.string();
}

void Panel::compareAfterUpdate(core::FlashResult& r, const std::optional<session::Snapshot>& snap) {
  std::shared_ptr<session::Session> sess;
  {
    // The lock covers only the pointers; Differences runs after it is released.
    std::lock_guard lk(mu_);
    if (snap) snapshot_ = snap;
    sess = sess_;
  }
  if (!snap) {
    r.SettingsCheck = "No settings backup to compare";
    return;
  }
  if (!sess) {
    r.SettingsCheck = "Not compared: the panel is not connected";
    return;
  }
  auto diff = sess->Differences(*snap);
  if (!diff) {
    r.SettingsCheck = "Not compared: " + diff.error().message();
  } else if (!diff->empty()) {
    r.SettingsCheck = "Settings differ from the backup";
    r.SettingsDiffer = true;
    r.Differences = *diff;
  } else {
    r.SettingsCheck = "Settings unchanged (read back)";
  }
}

std::vector<json> Panel::UnfinishedInstalls() {
  std::vector<json> out;
  {
    std::lock_guard lk(mu_);
    if (!unfinished_) return out;
    // Moved out and reset, so a second call returns an empty list.
    out = std::move(*unfinished_);
    unfinished_.reset();
  }
  journal_.markSeen(out);
  return out;
}

}  // namespace nx7::panel
