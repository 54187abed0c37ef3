// The install over USB: the panel's application through the session, then the module through the panel.
#include <fmt/format.h>

#include "core/text.h"
#include "nx7/nx7.h"
#include "panel/panel.h"
#include "session/session.h"

namespace nx7::panel {

using core::fail;
using Clock = std::chrono::steady_clock;

namespace {

// The panel answered the request itself: nothing was activated. A missing or unreadable
// answer says nothing about what the panel did.
bool explicitAnswer(const core::Error& e) { return nx7::AsRefused(e).has_value() || nx7::AsDeviceError(e).has_value(); }

}  // namespace

std::string panelVerdict(const core::DeviceInfo& after, const std::string& expected, const core::DeviceInfo& before) {
  if (!before.PanelSerial.empty() && !core::SameSerial(before.PanelSerial, after.PanelSerial))
    return "Unknown: a different panel answered";
  const bool sameBoot = !before.BootID.empty() && before.BootID == after.BootID;
  if (after.Firmware == expected) {
    if (sameBoot) return "Unknown: the panel did not restart";
    // The same version again proves nothing by itself: only a new boot id shows the restart.
    if (expected == before.Firmware && (before.BootID.empty() || after.BootID.empty()))
      return "Unknown: the restart cannot be proven (the panel reports no boot id)";
    return "Installed and verified";
  }
  if (sameBoot)
    return fmt::format("Not installed: the panel still runs {} (no restart; verified by read-back)", after.Firmware);
  return fmt::format("Not installed: the panel restarted and runs {}", after.Firmware);
}

void Panel::setInstallTiming(const InstallTiming& t) {
  std::lock_guard lk(mu_);
  installTiming_ = t;
}

InstallTiming Panel::installTiming() {
  std::lock_guard lk(mu_);
  return installTiming_;
}

bool Panel::waitPort(const std::string& cardID, std::chrono::milliseconds limit, bool waitGone) {
  const auto t = installTiming();
  const auto deadline = Clock::now() + limit;
  if (waitGone) {
    // A restart quicker than the poll, or a port that never drops, ends this phase by its own bound.
    const auto goneBy = std::min(deadline, Clock::now() + t.gone);
    while (Clock::now() < goneBy && portFor(cardID)) {
      if (!ctx_.sleepFor(t.gonePoll)) return false;
    }
  }
  while (Clock::now() < deadline) {
    if (portFor(cardID)) return ctx_.sleepFor(t.settle);
    if (!ctx_.sleepFor(t.backPoll)) return false;
  }
  return false;
}

Result<core::DeviceInfo> Panel::reopenUSB(const std::string& cardID, const core::PortInfo& saved) {
  const auto t = installTiming();
  const core::PortInfo port = portFor(cardID).value_or(saved);
  Result<core::DeviceInfo> last = fail(kNotConnected);
  for (int i = 0; i < t.openTries; ++i) {
    last = openUSB(cardID, port, OpenBy::User, 0);
    if (last) return last;
    if (i + 1 < t.openTries && !ctx_.sleepFor(t.openPause)) break;
  }
  return last;
}

Result<core::DeviceInfo> Panel::sessDevice() {
  std::shared_ptr<session::Session> sess;
  {
    std::lock_guard lk(mu_);
    sess = sess_;
  }
  if (!sess) return fail(kNotConnected);
  core::DeviceInfo d = sess->Info();
  auto b = sess->Cmd("GBID");
  if (b) {
    d.BootID = std::string(nx7::TrimSpace(*b));
  } else if (d.Protocol == "v2") {
    return fail(b.error());
  }
  return d;
}

std::pair<std::string, std::optional<core::DeviceInfo>> Panel::reconcilePanel(
    const std::shared_ptr<session::Session>&, const std::string& cardID, const std::string& expected,
    const core::Error& err, const InstallContext& c) {
  const auto t = installTiming();
  info("warn", "Panel activation not confirmed (" + err.message() + "); reading the panel state");
  ctx_.sleepFor(t.reconcileStart);
  closeCurrent();
  // A reinstall of the running version shows itself only by a new boot id, so matching
  // versions alone do not end the wait.
  const bool sameVersion = expected == c.before.Firmware;
  auto settled = [&](const core::DeviceInfo& d) {
    if (c.before.BootID.empty() || d.BootID != c.before.BootID) return true;
    return d.Firmware == expected && !sameVersion;
  };
  const auto deadline = Clock::now() + t.reconcile;
  std::optional<core::DeviceInfo> reading;
  std::optional<Clock::time_point> unchangedSince;
  bool open = false;
  while (Clock::now() < deadline && !ctx_.done()) {
    Result<core::DeviceInfo> d = fail(kNotConnected);
    if (!open) {
      auto port = portFor(cardID);
      if (port) d = openUSB(cardID, *port, OpenBy::User, 0);
      if (!d) {
        ctx_.sleepFor(t.reconcilePause);
        continue;
      }
      open = true;
    } else {
      d = sessDevice();
      if (!d) {
        closeCurrent();
        open = false;
        continue;
      }
    }
    reading = *d;
    if (settled(*d)) break;
    const auto now = Clock::now();
    if (!unchangedSince) unchangedSince = now;
    // A reinstall waits for its evidence up to the limit; other readings give up sooner.
    if (!sameVersion && now - *unchangedSince >= t.unchanged) break;
    ctx_.sleepFor(t.reread);
  }
  if (!reading) {
    return {"Unknown: the panel did not answer after the activation request (" + err.message() +
                "). Reconnect and check its version before trying again",
            std::nullopt};
  }
  auto verdict = panelVerdict(*reading, expected, c.before);
  if (verdict.starts_with("Installed")) verdict += " (the acknowledgement was lost)";
  return {verdict, reading};
}

Result<core::FlashResult> Panel::flashUSB(const core::FirmwareTarget& plan, bool withoutBackup, bool reinstallPanel,
                                          bool reinstallModule, const InstallContext& c) {
  (void)reinstallPanel;
  if (!c.sess || !stillPinned(c)) return fail("the panel is no longer connected by USB");
  {
    std::lock_guard lk(mu_);
    snapshot_.reset();
  }
  core::FlashResult r;
  r.PanelResult = plan.Panel.Reason;
  r.ModuleResult = plan.Module.Reason.empty() ? "Not selected" : plan.Module.Reason;
  core::BoardPlan modulePlan = plan.Module;

  // Backup: nothing reaches the panel without one unless the user agreed.
  flashEvent("backup", "active", -1, "Reading settings…");
  std::optional<session::Snapshot> snap;
  auto backup = [&]() -> Result<> {
    auto s = c.sess->Snapshot();
    if (!s) return fail(s.error());
    auto path = saveSnapshot(*s);
    if (!path) return fail(path.error());
    r.Snapshot = *path;
    snap = std::move(*s);
    return {};
  }();
  if (!backup) {
    const std::string why = backup.error().message();
    if (!withoutBackup) {
      flashEvent("backup", "fail", -1, "No settings backup: " + why);
      r.BackupConsent = true;
      r.Message = "Update stopped — the settings could not be backed up (" + why + "). Nothing was written.";
      return r;
    }
    flashEvent("backup", "ok", -1, "Continuing without a settings backup (confirmed)");
  } else {
    flashEvent("backup", "ok", -1, "Settings backed up");
  }

  const auto& pkg = *c.pkg;
  std::shared_ptr<session::Session> sess = c.sess;
  InstallContext now = c;
  if (plan.Panel.Selected) {
    const auto t = installTiming();
    flashEvent("panel", "active", 0, fmt::format("Receiving panel firmware {}…", pkg.Version));
    int64_t shown = -1;
    auto progress = [&](size_t done, size_t total) {
      if (total == 0) return;
      const auto percent = static_cast<int64_t>(done * 100 / total);
      if (percent == shown) return;
      shown = percent;
      flashEvent("panel", "active", percent, fmt::format("Sent {} of {} KiB", done / 1024, total / 1024));
    };
    JournalRecord record(journal_, {.package = pkg.Name,
                                    .board = "panel",
                                    .panelBefore = c.before.Firmware,
                                    .moduleBefore = c.before.ModuleVersion,
                                    .route = "usb",
                                    .card = c.cardID,
                                    .serial = c.before.PanelSerial});
    auto stop = [&](const std::string& event, const std::string& panelResult, const std::string& moduleResult,
                    const std::string& message) {
      flashEvent("panel", "fail", -1, event);
      r.PanelResult = panelResult;
      r.ModuleResult = moduleResult;
      r.Message = message;
      record.outcome(panelResult);
      return r;
    };

    // Staging hands the image over first and activates it only on the panel's go-ahead,
    // so a misread header can never leave half an image running.
    Result<> activated;
    if (c.before.DevCaps && c.before.DevCaps->Staging) {
      auto token = sess->StageRP(pkg.App, progress);
      if (!token) {
        const std::string e = token.error().message();
        return stop(e, "Not installed: " + e + " (nothing was activated)", "Not attempted after the panel failure",
                    "The panel firmware was not transferred: " + e + ". Nothing was activated.");
      }
      flashEvent("panel", "active", 100, "Verifying and restarting the panel…");
      activated = sess->CommitRP(*token);
    } else {
      activated = sess->Upload(pkg.App, progress);
    }

    std::optional<core::DeviceInfo> after;
    if (!activated && explicitAnswer(activated.error())) {
      const std::string e = activated.error().message();
      return stop(e, "Not installed: " + e + " (nothing was activated)", "Not attempted after the panel failure",
                  "The panel refused the firmware: " + e + ". Nothing was activated.");
    }
    if (!activated) {
      flashEvent("panel", "active", -1, "No confirmation from the panel — checking what it runs…");
      auto [text, read] = reconcilePanel(sess, c.cardID, pkg.Version, activated.error(), c);
      r.PanelResult = text;
      after = read;
    } else {
      flashEvent("panel", "active", -1, "Restarting…");
      closeCurrent();
      if (!waitPort(c.cardID, t.comeBack, true)) {
        return stop("The panel did not come back", "Unknown: the panel did not come back", "Not attempted",
                    "The panel did not come back after the update. Reconnect its USB cable; if it does not start, use "
                    "Recovery.");
      }
      auto opened = reopenUSB(c.cardID, c.port);
      if (!opened) {
        const std::string e = opened.error().message();
        return stop(e, "Unknown: " + e, "Not attempted", "The panel restarted but could not be opened: " + e);
      }
      flashEvent("panel", "active", -1, "Checking version…");
      r.PanelResult = panelVerdict(*opened, pkg.Version, c.before);
      after = *opened;
    }
    if (!r.PanelResult.starts_with("Installed and verified")) {
      return stop(r.PanelResult, r.PanelResult, "Not attempted", "Panel firmware: " + r.PanelResult);
    }
    record.outcome(r.PanelResult);
    flashEvent("panel", "ok", -1, "Panel firmware " + (after ? after->Firmware : pkg.Version) + " is running");

    {
      std::lock_guard lk(mu_);
      now.dev = dev_;
      now.sess = sess_;
      sess = sess_;
      if (auto k = known_.find(cardID_); k != known_.end() && !k->second.Module.empty())
        now.expectation = k->second.Module;
    }
    if (modulePlan.Action == "later") {
      modulePlan = planFor(c.pkg, now.dev, now.expectation, false, reinstallModule).Module;
      r.ModuleResult = modulePlan.Reason.empty() ? "Not selected" : modulePlan.Reason;
    }
  } else {
    flashEvent("panel", "ok", -1, "Panel: " + r.PanelResult);
  }

  if (modulePlan.Selected && sess) {
    r.ModuleResult =
        moduleUSB(sess, pkg.Sys, reinstallModule || modulePlan.Installed == modulePlan.Offered, now);
  } else {
    flashEvent("module", "ok", -1, "Wi-Fi module: " + r.ModuleResult);
  }

  flashEvent("verify", "active", -1, "Comparing settings…");
  compareAfterUpdate(r, snap);
  {
    std::lock_guard lk(mu_);
    if (sess_) r.Version = sess_->Info().Firmware;
  }
  flashEvent("verify", "ok", -1, r.SettingsCheck);
  finishResult(r);
  return r;
}

Result<core::SaveResult> Panel::RestoreSettings() {
  auto sess = usb();
  if (!sess) return fail(sess.error());
  std::optional<session::Snapshot> snap;
  {
    std::lock_guard lk(mu_);
    snap = snapshot_;
  }
  if (!snap) return fail("no settings backup from the last update on this connection");
  auto h = hold(kBusyRestoring);
  if (!h) return fail(h.error());
  return (*sess)->Restore(*snap);
}

}  // namespace nx7::panel
