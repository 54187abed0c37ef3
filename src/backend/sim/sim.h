#pragma once
// The mockup backend: simulated panels instead of hardware.
#include <memory>

#include "backend/backend.h"

namespace nx7::backend {

std::unique_ptr<Backend> makeSim();

}  // namespace nx7::backend
