// Panel recovery: the RP2040 restarted into its boot drive, the package's recovery UF2
// copied onto that drive, and the panel found and opened again.
#include <fmt/format.h>

#include <set>

#include "panel/panel.h"
#include "session/session.h"

namespace nx7::panel {

using core::fail;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kDrivePoll{300};
constexpr milliseconds kStartPoll{500};
constexpr milliseconds kSettle{800};

// The separator goes in front of an item once out has text: "D:" and "E:" with ", " give "D:, E:".
// An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string notMounted(const std::string& device) {
  return "The RPI-RP2 drive is connected but not mounted (" + device +
         "). Mount it, for example with `udisksctl mount -b " + device + "`, then try again.";
}

}  // namespace

// A failed listing counts as no ports, so the polling loops in Recover simply look again on their
// next round.
std::vector<core::PortInfo> Panel::portsNow() {
  auto ports = Ports();
  return ports ? *ports : std::vector<core::PortInfo>{};
}

// With an open session the panel is restarted into its boot drive; without one, a drive that is
// already there is used. Both ways then share the copy, the wait for the panel, the opening and
// the version check. Problems found before the first event, and a cancelled settle pause, come
// back as errors; other failures come back as a FlashResult with OK false and a failed stage.
Result<core::FlashResult> Panel::Recover() {
  std::shared_ptr<const fwpkg::Package> pkg;
  std::shared_ptr<session::Session> sess;
  core::PortInfo port;
  std::string cardID;
  milliseconds driveWait, startWait;
  {
    // Everything needed later is copied in one go, because the session is closed further down
    // while port and cardID are still used after that.
    std::lock_guard lk(mu_);
    pkg = pkg_;
    sess = sess_;
    port = port_;
    cardID = cardID_;
    driveWait = installTiming_.recoveryDrive;
    startWait = installTiming_.recoveryStart;
  }
  if (!pkg || pkg->UF2.empty()) {
    return fail("choose a .vlm file with a recovery image first (packages from firmware 1.0.15 on; older .vlm files have none)");
  }
  auto busy = hold(kBusyRecovery);
  if (!busy) return fail(busy.error());

  // What is there before: every port by kind and name, USB ports also by card id.
  std::set<std::string> before;
  std::set<std::string> drivesBefore;
  {
    // Ports are listed before locking; the lock is for portCardIDLocked, which expects mu_ to be
    // held.
    auto ports = portsNow();
    std::lock_guard lk(mu_);
    for (const auto& p : ports) {
      before.insert(p.Conn + ":" + p.Name);
      if (p.Conn == "usb") before.insert(portCardIDLocked(p));
      if (p.Conn == "boot") drivesBefore.insert(p.Name);
    }
  }
  auto drivesNow = [&] {
    std::vector<std::string> out;
    for (const auto& p : portsNow()) {
      if (p.Conn == "boot") out.push_back(p.Name);
    }
    return out;
  };

  core::FlashResult r;
  // Reports the failed stage and fills the shared r, so a Version set earlier stays in the
  // returned copy.
  auto failed = [&](const std::string& stage, const std::string& event, const std::string& message) {
    flashEvent(stage, "fail", -1, event);
    r.OK = false;
    r.Message = message;
    return r;
  };
  // A drive that is connected but not mounted replaces the given message, since it tells the user
  // exactly what to do.
  auto notMountedOr = [&](const std::string& event, const std::string& message) {
    auto unmounted = be_.UnmountedBootDrives();
    if (!unmounted.empty()) return failed("boot", notMounted(unmounted.front()), notMounted(unmounted.front()));
    return failed("boot", event, message);
  };

  std::string drive;
  if (sess) {
    // Checked before anything is closed or restarted, so a refusal leaves the session as it was.
    if (sess->Status().Moving) return fail("wait until the cover has stopped");
    flashEvent("boot", "active", -1, "Restarting the panel into update mode…");
    // Closed before the touch, which needs the same serial port.
    closeCurrent();
    pushStatus();
    auto touched = be_.Touch1200(port.Name);
    // A failed touch is just a warning: the loop below still waits, and a drive may appear
    // regardless.
    if (!touched) {
      info("warn", "1200-baud touch: " + touched.error().message());
    } else {
      for (const auto& w : *touched) info("warn", "1200-baud touch: " + w);
    }
    // Only a drive that appeared after our own touch is this panel's.
    const auto deadline = std::chrono::steady_clock::now() + driveWait;
    while (drive.empty()) {
      // With D: present before and D: and E: present now, fresh holds E: alone. Two fresh drives
      // cannot be told apart, so the recovery stops before writing.
      std::vector<std::string> fresh;
      for (const auto& d : drivesNow()) {
        if (!drivesBefore.count(d)) fresh.push_back(d);
      }
      if (fresh.size() > 1) {
        return failed("boot", "Several new RPI-RP2 drives",
                      "Several RP2040 drives appeared at once; nothing was written. Leave only the NX7 connected and "
                      "try again.");
      }
      if (fresh.size() == 1) {
        drive = fresh.front();
        break;
      }
      // The deadline is tested after the look, so the drives are checked at least once. A timeout
      // or a cancelled sleep leaves drive empty, which is handled below.
      if (std::chrono::steady_clock::now() >= deadline || !ctx_.sleepFor(kDrivePoll)) break;
    }
  } else {
    flashEvent("boot", "active", -1, "Looking for the RPI-RP2 drive…");
    // There is no touch to compare against here, so a drive is accepted only when it is the single
    // one.
    auto drives = drivesNow();
    if (drives.size() > 1) {
      return failed("boot", "Several RPI-RP2 drives",
                    "Several RP2040 boards are in update mode (" + joined(drives, ", ") +
                        "). Leave only the NX7 connected and try again.");
    }
    if (drives.size() == 1) drive = drives.front();
  }
  if (drive.empty()) {
    return notMountedOr("No RPI-RP2 drive",
                        "The RPI-RP2 drive did not appear. Hold the panel's BOOT button while connecting USB, then try "
                        "again.");
  }

  flashEvent("boot", "ok", -1, "RPI-RP2 drive " + drive);
  // The size is rounded down by integer division: 1,000,000 bytes show as 976 KiB.
  flashEvent("write", "active", -1, fmt::format("Writing {} KiB to {}…", pkg->UF2.size() / 1024, drive));
  if (auto copied = be_.CopyUF2(drive, pkg->UF2); !copied) {
    return failed("write", copied.error().message(), copied.error().message());
  }
  flashEvent("write", "ok", -1, "Image written; the bootloader installs it");

  flashEvent("restart", "active", -1, "Waiting for the NX7…");
  std::optional<core::PortInfo> back;
  std::string backID;
  // The clock starts after the copy, so a slow write does not use up the start time.
  const auto deadline = std::chrono::steady_clock::now() + startWait;
  while (!back) {
    auto ports = portsNow();
    {
      std::lock_guard lk(mu_);
      for (const auto& p : ports) {
        if (p.Conn != "usb" || !(p.NX7 || p.Possible)) continue;
        const std::string id = portCardIDLocked(p);
        // With a session, the same card id has to return. Without one, the id must be new: a panel
        // that was already connected over USB is in before and is passed over.
        if (sess ? id == cardID : !before.count(id)) {
          back = p;
          backID = id;
          break;
        }
      }
    }
    if (back || std::chrono::steady_clock::now() >= deadline || !ctx_.sleepFor(kStartPoll)) break;
  }
  if (!back) {
    return failed("restart", "The NX7 did not start",
                  "The image was written but the NX7 did not appear. Reconnect its USB cable.");
  }
  flashEvent("restart", "ok", -1, "NX7 started");
  // The pause gives the restarted panel time before its port is opened. Cancelling here returns an
  // error although the image has been written.
  if (!ctx_.sleepFor(kSettle)) return fail(core::kCancelled);
  auto opened = openUSB(backID, *back, OpenBy::User, 0);
  if (!opened) {
    return failed("verify", opened.error().message(),
                  "The NX7 started but could not be opened: " + opened.error().message());
  }
  // Announced before the version check, so a panel that runs another version is still shown as
  // open.
  if (auto d = Device()) ev_.Device(*d);
  pushStatus();

  const std::string firmware = opened->Firmware;
  r.Version = firmware;
  // A package without a version has nothing to compare, and the recovery then counts as done once
  // the panel opens.
  if (!pkg->Version.empty() && firmware != pkg->Version) {
    return failed("verify", "Version " + firmware,
                  fmt::format("The NX7 runs {} instead of {}.", firmware, pkg->Version));
  }
  flashEvent("verify", "ok", -1, "Firmware " + firmware + " is running");
  r.OK = true;
  r.Message = "Recovery finished: firmware " + firmware + " is running.";
  return r;
}

}  // namespace nx7::panel
