#pragma once
// Small helpers shared by the simulator tests.
#include "eventually.h"

namespace nx7::sim::testing {

using ::nx7::testing::eventually;

}  // namespace nx7::sim::testing
