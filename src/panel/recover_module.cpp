// The Wi-Fi module's recovery through its own USB port and ROM loader.
#include <fmt/format.h>

#include <filesystem>

#include "backend/module_port.h"
#include "core/files.h"
#include "esp/recover.h"
#include "panel/panel.h"

namespace nx7::panel {

namespace fs = std::filesystem;
using core::fail;

// Also used by RecoverModule to vet its port argument, so a port missing from this list is refused
// there.
Result<std::vector<core::PortInfo>> Panel::ModulePorts() {
  auto ports = Ports();
  if (!ports) return fail(ports.error());
  return backend::ModulePorts(*ports);
}

// Checks the package and port, connects to the ROM loader, prepares the backup folder, installs,
// and waits for the module to start. Problems up to taking the busy hold are returned as errors;
// later ones come back as a FlashResult with the failed stage and a message, and OK is set only at
// the very end.
Result<core::FlashResult> Panel::RecoverModule(const std::string& port, bool manualBoot) {
  auto pkg = loadedPackage();
  if (!pkg || !sysbundle::Combined(pkg->Sys)) {
    return fail("choose a combined firmware package (.vlm with panel and Wi-Fi module firmware) first");
  }
  auto ports = ModulePorts();
  if (!ports) return fail(ports.error());
  const auto chosen = std::find_if(ports->begin(), ports->end(), [&](const auto& p) { return p.Name == port; });
  if (chosen == ports->end()) return fail("connect the Wi-Fi module's own USB port and choose it");
  // Copied because its serial number is needed again after the restart, when ESPReady looks for
  // the module.
  const core::PortInfo modulePort = *chosen;
  auto h = hold(kBusyModuleRecovery);
  if (!h) return fail(h.error());
  // The module is about to restart: a device reached through it goes first.
  bool overWiFi = false;
  {
    // The route is read under the lock but closeCurrent runs outside it. A panel connected over
    // USB stays open.
    std::lock_guard lk(mu_);
    overWiFi = dev_ && route_ == "wifi";
  }
  if (overWiFi) closeCurrent();
  pushStatus();

  core::FlashResult r;
  // Set up front so that the early returns below already carry a result for both boards.
  r.PanelResult = "Not attempted";
  r.ModuleResult = "Not installed";
  flashEvent("connect", "active", -1, "Connecting to the module's ROM loader on " + port + "…");
  auto opened = be_.ESPOpen(port, manualBoot, [this](const std::string& s) { flashEvent("connect", "active", -1, s); });
  if (!opened) {
    flashEvent("connect", "fail", -1, opened.error().message());
    r.Message = opened.error().message();
    return r;
  }
  esp::Target& target = *opened->target;
  // Read while the loader is connected and later handed to ESPReady along with the serial number.
  const std::string mac = target.MAC();
  flashEvent("connect", "ok", -1, fmt::format("{} {} · {}", target.Chip(), mac, opened->layout));

  // Made here, below the data folder and through no link, before the install writes into it.
  const fs::path relative = fs::path("backups") / "module";
  // An empty data folder and a folder that cannot be made end in the same refusal: without a place
  // for the backup the install does not begin.
  Result<> made = dataDir_.empty() ? fail("no data folder") : core::makeDataDir(dataDir_, relative);
  // Nothing has been written yet, so the module is reset out of its loader before the port is
  // closed, unlike after a failed install.
  if (!made) {
    (void)target.Reset();
    (void)target.Close();
    const std::string why = "cannot save the settings backup: " + made.error().message() + "; nothing was written";
    flashEvent("write", "fail", -1, why);
    r.Message = why;
    return r;
  }
  const fs::path folder = fs::path(dataDir_) / relative;
  auto done = esp::Install(target, pkg->Sys, folder,
                           [this](int pct, const std::string& m) { flashEvent("write", "active", pct, m); });
  if (!done) {
    // The chip stays in its loader for the retry; the port is freed.
    (void)target.Close();
    flashEvent("write", "fail", -1, done.error().message());
    r.Message = done.error().message();
    return r;
  }
  r.Snapshot = done->backup.string();
  const std::string backupName = done->backup.filename().string();
  // Differing settings do not fail the install: the write stage still ends as ok, and
  // SettingsDiffer carries the finding to the caller.
  if (done->settingsKept) {
    r.SettingsCheck = "Module settings unchanged (read back)";
    flashEvent("write", "ok", 100, "Written and verified; settings preserved (backup " + backupName + ")");
  } else {
    r.SettingsDiffer = true;
    r.SettingsCheck = "Module settings differ from the backup " + backupName;
    flashEvent("write", "ok", 100,
               "Written and verified; the settings partition differs from its backup (backup " + backupName + ")");
  }
  flashEvent("restart", "active", -1, "Waiting for the module to start…");
  const std::string version = pkg->Sys.Version;
  auto ready = be_.ESPReady(ctx_, port, modulePort.Serial, version, mac);
  // The image is already written and verified by now, so the module result becomes unknown instead
  // of "Not installed", and the backup path and settings check stay in r.
  if (!ready) {
    flashEvent("restart", "fail", -1,
               ready.error().message() + ". If it does not start, press EN on the module or cycle the panel's power");
    r.ModuleResult = "Unknown: written and verified, start not confirmed";
    r.Message = ready.error().message();
    return r;
  }
  flashEvent("restart", "ok", -1, "Started");
  flashEvent("verify", "ok", -1, "Wi-Fi module " + version + " is running");
  r.OK = true;
  r.Version = version;
  r.ModuleResult = "Installed and verified";
  // Repeats the settings outcome, so the final message alone tells the user whether the backup
  // needs a look.
  r.Message = done->settingsKept
                  ? "Wi-Fi module " + version + " installed through its USB port; its settings were preserved."
                  : "Wi-Fi module " + version + " installed through its USB port; its settings partition differs from the backup " +
                        backupName + ".";
  return r;
}

}  // namespace nx7::panel
