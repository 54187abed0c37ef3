#pragma once
// Loads the desktop window module next to the program (or in its installed library
// folder) and runs the window from it.
#include <filesystem>
#include <vector>

#include "shell/window/launch.h"

namespace nx7::shell {

// Where the module is looked for, in order, for a program at `program`.
std::vector<std::filesystem::path> windowModuleCandidates(const std::filesystem::path& program);

// The window's exit status; 1 with a message when the module cannot be loaded.
int runWindow(const window::Launch& launch);

}  // namespace nx7::shell
