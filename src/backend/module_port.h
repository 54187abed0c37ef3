#pragma once
// The Wi-Fi module's own USB port (vendor 303A), as every backend reaches it: listing,
// opening its ROM loader, and waiting for its application after a recovery.
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "esp/recover.h"

namespace nx7::backend {

// The Wi-Fi modules' own USB ports among the listed ports.
std::vector<core::PortInfo> ModulePorts(const std::vector<core::PortInfo>& ports);

// The ROM loader on a serial port: both control lines released, so opening resets
// nothing by itself.
core::Result<esp::Opened> openModule(const std::string& port, bool manualBoot, const esp::Status& status);

// Waits for the module's application on the port it comes back as: by USB serial
// (any case) when one is known, else by name, among ports() of each round.
core::Result<json> moduleReady(const core::Context& ctx,
                               const std::function<core::Result<std::vector<core::PortInfo>>()>& ports,
                               const std::string& port, const std::string& serial, const std::string& version,
                               const std::string& mac);

}  // namespace nx7::backend
