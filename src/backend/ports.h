#pragma once
// Port records as the panel service sees them.
#include <string>
#include <vector>

#include "core/records.h"
#include "transport/serial.h"

namespace nx7::backend {

// A listed serial port: a panel by its USB identity, or a possible one (an RP2040
// serial port whose product string is not the panel's).
core::PortInfo portInfo(const transport::Port& p);

// A serial device named by the user: it may be a panel, nothing tells.
core::PortInfo serialPathPort(const std::string& path);

// The port record of an RP2040 boot drive mounted at root.
core::PortInfo bootDrivePort(const std::string& root);

// Roots of the RP2040 boot drives in a mount table (the /proc/self/mounts format):
// vfat mounts whose INFO_UF2.TXT mentions "RPI-RP2", whatever the mount point is
// called (desktops mount a second drive as RPI-RP21).
std::vector<std::string> bootDrives(const std::string& mountTable);

}  // namespace nx7::backend
