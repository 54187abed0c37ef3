#pragma once
// A pseudo-terminal in raw mode at 115200 baud for a simulated device: the master side
// (non-blocking) is the device, the slave's path is the port the program opens.
#include <string>

#include "core/error.h"

namespace nx7::sim {

struct RawPty {
  int master = -1;
  int slave = -1;
  std::string path;
};

core::Result<RawPty> OpenRawPty();

}  // namespace nx7::sim
