// The Wi-Fi module's install: component envelopes through the panel or over the network.
#include "panel/panel.h"

namespace nx7::panel {

Result<core::FlashResult> Panel::flashNetwork(const core::FirmwareTarget&, bool, bool, bool, const InstallContext&) {
  return core::fail("not available yet: Flash");
}

std::string Panel::moduleUSB(const std::shared_ptr<session::Session>&, const sysbundle::Bundle&, bool,
                             const InstallContext&) {
  return "Not attempted";
}

Result<json> Panel::moduleStateOf(const core::DeviceInfo&) { return core::fail("not available yet: moduleStateOf"); }

std::string bootOf(const json&) { return ""; }

}  // namespace nx7::panel
