#pragma once
// The mockup backend: simulated panels instead of hardware.
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"

namespace nx7::backend {

// userAgent is sent to the mockup's update server as to a real one.
std::unique_ptr<Backend> makeSim(std::string userAgent = "");

// The mockup's signing key (tests/keys), compiled in; trusted by the mockup alone.
const std::vector<sysbundle::KeyFile>& MockupKeys();
// Its private half, with which the mockup's update server signs what it serves.
const std::vector<sysbundle::KeyFile>& MockupSigningKeys();

// What the mockup's update server offers.
inline constexpr const char* kMockupPanelVersion = "1.2.0.0";
inline constexpr const char* kMockupModuleVersion = "2.5.0";
inline constexpr const char* kMockupPackage = "NX7-System-1.2.0.0.vlm";

}  // namespace nx7::backend
