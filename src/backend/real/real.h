#pragma once
// The production backend: the machine's serial ports and boot drives.
#include <memory>

#include "backend/backend.h"

namespace nx7::backend {

std::unique_ptr<Backend> makeReal();

}  // namespace nx7::backend
