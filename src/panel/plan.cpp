// The install plan: what an install of the loaded package does to each board.
#include "core/text.h"
#include "nx7/nx7.h"
#include "panel/module_calls.h"
#include "panel/panel.h"
#include "session/session.h"
#include "sysbundle/bundle.h"
#include "sysbundle/version.h"

namespace nx7::panel {

namespace {

using sysbundle::Selection;

// Built once, on the first call, and kept for the life of the program, so the returned reference
// stays valid. planOf copies the list into its result.
const std::vector<core::Stage>& packageStages() {
  static const std::vector<core::Stage> s = {{"backup", "Back up settings"},
                                             {"panel", "Panel firmware"},
                                             {"module", "Wi-Fi module firmware"},
                                             {"verify", "Check versions"}};
  return s;
}

const std::vector<core::Stage>& plainStages() {
  static const std::vector<core::Stage> s = {
      {"backup", "Back up settings"}, {"transfer", "Transfer"}, {"restart", "Install & restart"}, {"verify", "Verify"}};
  return s;
}

// Shown when no package is loaded and the panel is connected over Wi-Fi; planOf does not apply
// this rule.
constexpr const char* kNeedUSB =
    "NX7 firmware updates need a USB connection for now. Connect the panel's USB cable and open it from the device "
    "list.";
constexpr const char* kConnectFirst = "Connect a panel first.";
constexpr const char* kCoverMoving = "Wait until the cover has stopped.";

bool hasWiFiAccessory(const core::DeviceInfo& info) { return info.Accessory == nx7::kAccessoryWiFi; }

// The panel firmware relays module images over USB only with all of these.
bool forwardsModule(const core::DeviceInfo& info) {
  if (!info.DevCaps) return false;
  const auto& c = *info.DevCaps;
  return c.Bridge && c.Bulk >= 2 && c.BulkWindow >= 4 && c.ComponentStream;
}

bool installOrUnknown(Selection s) { return s == Selection::install || s == Selection::unknown; }

}  // namespace

// With a package loaded the answer is Plan's, without reinstalls; otherwise a plain transfer
// target is described. The lock covers just the copying, because Plan takes mu_ itself and the
// shared_ptr keeps the device alive for the calls made after it.
core::FirmwareTarget Panel::Target() {
  std::shared_ptr<core::Device> dev;
  bool loaded = false;
  {
    std::lock_guard lk(mu_);
    loaded = pkg_ != nullptr;
    dev = dev_;
  }
  // A loaded package that is not a combined one goes this way too and comes back blocked by
  // planOf.
  if (loaded) return Plan(false, false);
  core::FirmwareTarget t;
  t.Stages = plainStages();
  if (!dev) {
    t.Blocked = kConnectFirst;
    return t;
  }
  const auto info = dev->Info();
  t.Current = info.Firmware;
  t.Route = info.Conn;
  // One reason is reported at a time, and the Wi-Fi route outranks a moving cover.
  if (info.Conn == "wifi")
    t.Blocked = kNeedUSB;
  else if (dev->Status().Moving)
    t.Blocked = kCoverMoving;
  return t;
}

core::FirmwareTarget Panel::Plan(bool reinstallPanel, bool reinstallModule) {
  std::shared_ptr<const fwpkg::Package> pkg;
  std::shared_ptr<core::Device> dev;
  std::string expectation = "unknown";
  {
    std::lock_guard lk(mu_);
    pkg = pkg_;
    dev = dev_;
    // Without an entry for this card, or with an empty one, the expectation stays "unknown", which
    // planOf treats as no knowledge either way.
    if (auto k = known_.find(cardID_); k != known_.end() && !k->second.Module.empty()) expectation = k->second.Module;
  }
  return planFor(pkg, dev, expectation, reinstallPanel, reinstallModule);
}

// Collects the live inputs for planOf. Reading the module version can mean a call through the
// panel, so it is skipped when the plan is blocked anyway; planOf then finds the missing package
// or panel and names it. mu_ must not be held here, since moduleVersion locks it.
core::FirmwareTarget Panel::planFor(const std::shared_ptr<const fwpkg::Package>& pkg,
                                    const std::shared_ptr<core::Device>& dev, const std::string& expectation,
                                    bool reinstallPanel, bool reinstallModule) {
  if (!pkg || !sysbundle::Combined(pkg->Sys) || !dev)
    return planOf(pkg.get(), nullptr, {}, {}, expectation, reinstallPanel, reinstallModule);
  const auto info = dev->Info();
  const auto module = moduleVersion(dev, info);
  return planOf(pkg.get(), &info, module, dev->Status(), expectation, reinstallPanel, reinstallModule);
}

// Decides from its arguments alone, with no lock and no device call. The order matters: the boards
// are chosen first, then the versions they would end up with are checked, and last the state of
// the cover and light. An empty Blocked on return means the install can start.
core::FirmwareTarget planOf(const fwpkg::Package* pkg, const core::DeviceInfo* dev, const std::string& module,
                            const core::Status& status, const std::string& expectation, bool reinstallPanel,
                            bool reinstallModule) {
  core::FirmwareTarget t;
  t.System = true;
  t.Stages = packageStages();
  if (!pkg || !sysbundle::Combined(pkg->Sys)) {
    t.Blocked = "Choose a combined firmware package first.";
    return t;
  }
  t.Available = pkg->Version;
  if (!dev) {
    t.Blocked = kConnectFirst;
    return t;
  }
  const auto& info = *dev;
  const bool usb = info.Conn == "usb";
  t.Route = info.Conn;
  t.Current = info.Firmware;
  t.Panel = boardPlan("panel", info.Firmware, pkg->Version, reinstallPanel);

  // An empty module version means it could not be read, not that the module is absent; the
  // expectation and the accessory help tell these cases apart.
  if (!module.empty()) {
    t.Module = boardPlan("module", module, pkg->ESPVersion, reinstallModule);
  } else {
    // Selected is left at its default here, so without a known version the module image is not
    // chosen.
    t.Module = {.Board = "module", .Offered = pkg->ESPVersion};
    // An accessory the panel reports now overrides an earlier "not_fitted".
    if (expectation == "not_fitted" && !hasWiFiAccessory(info)) {
      t.Module.Action = "not_fitted";
      t.Module.Reason = "Wi-Fi module not fitted — the panel is updated on its own";
    } else if (usb && !info.DevCaps && t.Panel.Selected) {
      t.Module.Action = "later";
      t.Module.Reason = "Checked after the panel update (this panel firmware cannot reach the module)";
    } else if (hasWiFiAccessory(info) || expectation == "expected") {
      t.Module.Action = "unavailable";
      t.Module.Reason = "The Wi-Fi module is not reachable now — its update stays unresolved";
    } else {
      t.Module.Action = "none";
      t.Module.Reason = "No Wi-Fi module answered; only the panel is updated";
    }
  }

  // With the panel selected the new panel firmware is expected to forward the module image.
  if (t.Module.Selected && usb && !forwardsModule(info) && !t.Panel.Selected) {
    t.Module.Selected = false;
    t.Module.Action = "unavailable";
    t.Module.Reason = "This panel firmware cannot forward module updates over USB";
  }

  // Minimums are judged on what would run afterwards. If the module stays at 2.0 while MinModule
  // is 2.1, moduleAfter is 2.0 and the plan is blocked, even if the panel update alone looks fine.
  const std::string panelAfter = t.Panel.Selected ? pkg->Version : info.Firmware;
  const std::string moduleAfter = t.Module.Selected ? pkg->ESPVersion : module;
  // With no module version to judge, both minimums are skipped and the panel can be updated on its
  // own.
  if (!moduleAfter.empty()) {
    if (!pkg->MinPanel.empty() && installOrUnknown(sysbundle::Select(panelAfter, pkg->MinPanel, false)))
      t.Blocked = "The Wi-Fi module needs panel firmware " + pkg->MinPanel + " or newer; the panel would run " +
                  panelAfter + ".";
    else if (!pkg->MinModule.empty() && installOrUnknown(sysbundle::Select(moduleAfter, pkg->MinModule, false)))
      t.Blocked = "The panel firmware needs Wi-Fi module " + pkg->MinModule + " or newer; the module would run " +
                  moduleAfter + ".";
  }
  // A version conflict is reported ahead of the cover or light, since waiting or switching the
  // light off would not solve it.
  if (!t.Blocked.empty()) return t;

  if (t.Panel.Selected || t.Module.Selected) {
    if (status.Moving)
      t.Blocked = kCoverMoving;
    else if (status.Light)
      t.Blocked = "Turn the flat light off first.";
    return t;
  }
  // Reached when neither board is selected. The reasons are lowered to fit inside the sentence.
  t.Blocked =
      "Nothing to install — panel: " + core::ToLower(t.Panel.Reason) + "; Wi-Fi module: " + core::ToLower(t.Module.Reason) + ".";
  if (t.Panel.CanReinstall || t.Module.CanReinstall)
    t.Blocked += " Choose Reinstall to install the same version again.";
  return t;
}

// Prefers the version in the device info; over Wi-Fi that value is final, even when empty.
// Otherwise the module is asked through the panel's bridge. Each failure gives an empty string, so
// planOf sees an unread version rather than an error.
std::string Panel::moduleVersion(const std::shared_ptr<core::Device>& dev, const core::DeviceInfo& info) {
  if (!info.ModuleVersion.empty() || info.Conn == "wifi") return info.ModuleVersion;
  if (!info.Features.ModuleBridge || !hasWiFiAccessory(info)) return {};
  auto route = callerOf(dev);
  if (!route) return {};
  auto reply = route->caller.ModuleCall("state.read", json{{"sections", json::array()}}, kModuleCallLimit);
  if (!reply || !reply->is_object()) return {};
  std::string card;
  {
    // The card id is copied under the lock and moduleSeen is called after its release.
    std::lock_guard lk(mu_);
    card = cardID_;
  }
  moduleSeen(*reply, route->sess, dev, card);
  // The type is checked first because get<std::string> throws on a value that is not a string.
  if (auto v = reply->find("version"); v != reply->end() && v->is_string()) return v->get<std::string>();
  return {};
}

core::BoardPlan boardPlan(const std::string& board, const std::string& installed, const std::string& offered,
                          bool reinstall) {
  core::BoardPlan p{.Board = board, .Installed = installed, .Offered = offered};
  switch (sysbundle::Select(installed, offered, reinstall)) {
    case Selection::skip:
      p.Action = "skip";
      p.Reason = "Already current";
      p.CanReinstall = true;
      break;
    case Selection::install:
      p.Action = "install";
      p.Reason = installed == offered ? "Will be reinstalled" : "Will be installed";
      p.Selected = true;
      // Keeps the reinstall choice on offer once it has been made: for equal versions, or for a
      // pair that is unknown without the flag. A plain upgrade from 1.2 to 1.3 gets false.
      p.CanReinstall = installed == offered || sysbundle::Select(installed, offered, false) == Selection::unknown;
      break;
    case Selection::keep_newer:
      p.Action = "keep_newer";
      p.Reason = "A newer version is installed; it is kept (no downgrade)";
      break;
    case Selection::unknown:
      p.Action = "unknown";
      p.Reason = "Versions cannot be compared; choose Reinstall to install the packaged version";
      p.CanReinstall = true;
      break;
  }
  return p;
}

}  // namespace nx7::panel
