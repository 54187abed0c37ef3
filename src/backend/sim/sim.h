#pragma once
// The mockup backend: simulated panels instead of hardware.
#include <memory>
#include <vector>

#include "backend/backend.h"

namespace nx7::backend {

std::unique_ptr<Backend> makeSim();

// The mockup's signing key (tests/keys), compiled in; trusted by the mockup alone.
const std::vector<sysbundle::KeyFile>& MockupKeys();

}  // namespace nx7::backend
