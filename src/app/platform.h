#pragma once
// What the program asks of the desktop it runs on: where its data lives, and
// handing a folder or an address to the user's own programs.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace nx7::app::platform {

// $XDG_CONFIG_HOME (else ~/.config) / Velmora / NX7-ControlPanel, with "-mockup"
// appended for the sim backend; empty when unknown.
std::filesystem::path dataFolder(const std::string& backendName);

// Opens a folder or an address with the desktop's handler, without waiting for it.
core::Result<> openExternally(const std::string& target);

}  // namespace nx7::app::platform
