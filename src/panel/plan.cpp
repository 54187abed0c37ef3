// The install plan: what an install of the loaded package does to each board.
#include "panel/panel.h"

namespace nx7::panel {

core::FirmwareTarget Panel::Target() { return Plan(false, false); }

core::FirmwareTarget Panel::Plan(bool reinstallPanel, bool reinstallModule) {
  std::shared_ptr<const fwpkg::Package> pkg;
  std::shared_ptr<core::Device> dev;
  std::string expectation = "unknown";
  {
    std::lock_guard lk(mu_);
    pkg = pkg_;
    dev = dev_;
    if (auto k = known_.find(cardID_); k != known_.end() && !k->second.Module.empty()) expectation = k->second.Module;
  }
  return planFor(pkg, dev, expectation, reinstallPanel, reinstallModule);
}

core::FirmwareTarget Panel::planFor(const std::shared_ptr<const fwpkg::Package>&, const std::shared_ptr<core::Device>&,
                                    const std::string&, bool, bool) {
  core::FirmwareTarget t;
  t.Blocked = "not available yet: Plan";
  return t;
}

std::string Panel::moduleVersion(const std::shared_ptr<core::Device>&, const core::DeviceInfo& info) {
  return info.ModuleVersion;
}

core::BoardPlan boardPlan(const std::string& board, const std::string& installed, const std::string& offered, bool) {
  return {.Board = board, .Installed = installed, .Offered = offered};
}

}  // namespace nx7::panel
