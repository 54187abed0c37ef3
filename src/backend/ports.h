#pragma once
// Port records as the panel service sees them.
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "esp/recover.h"
#include "transport/serial.h"

namespace nx7::backend {

using core::Result;

// A listed serial port: a panel by its USB identity, or a possible one (an RP2040
// serial port whose product string is not the panel's).
core::PortInfo portInfo(const transport::Port& p);

// A serial device named by the user: it may be a panel, nothing tells.
core::PortInfo serialPathPort(const std::string& path);

// The Wi-Fi modules' own USB ports (vendor 303A) among the listed ports.
std::vector<core::PortInfo> ModulePorts(const std::vector<core::PortInfo>& ports);

// The ROM loader on a serial port, as every backend opens it: both control lines
// released, so opening resets nothing by itself.
Result<esp::Opened> openModule(const std::string& port, bool manualBoot, const esp::Status& status);

// Waits for the module's application on the port it comes back as: by USB serial
// (any case) when one is known, else by name, among ports() of each round.
Result<json> moduleReady(const core::Context& ctx, const std::function<Result<std::vector<core::PortInfo>>()>& ports,
                         const std::string& port, const std::string& serial, const std::string& version,
                         const std::string& mac);

// The port record of an RP2040 boot drive mounted at root.
core::PortInfo bootDrivePort(const std::string& root);

// Roots of the RP2040 boot drives in a mount table (the /proc/self/mounts format):
// vfat mounts whose INFO_UF2.TXT mentions "RPI-RP2", whatever the mount point is
// called (desktops mount a second drive as RPI-RP21).
std::vector<std::string> bootDrives(const std::string& mountTable);

}  // namespace nx7::backend
