#pragma once
// The production backend: the machine's serial ports and boot drives.
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/boot_drive.h"
#include "backend/ports.h"

namespace nx7::backend {

struct RealOptions {
  // Serial devices added by path (a panel behind a serial bridge, a pseudo-terminal),
  // listed while their path exists.
  std::vector<SerialDevice> serialDevices;
  // Where RP2040 boot drives are looked for.
  BootDriveSources bootDrives;
  // Sent with every request to the update server.
  std::string userAgent;
  // The update server used until the user chooses another (a setting of the build).
  std::string defaultRepository;
};

std::unique_ptr<Backend> makeReal(RealOptions opt = {});

}  // namespace nx7::backend
