#pragma once
// The program's own update on Linux: a verified AppImage replaces the running one.
// The replacement is done by this same program started in a hidden coordinator mode,
// which waits for the running copy to exit first: a running image is never written.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/error.h"

namespace nx7::app {

// The one argument that starts the hidden mode.
inline constexpr const char* kCoordinatorMode = "--nx7-install-coordinator";
inline constexpr const char* kInstallerNameVar = "NX7_INSTALLER_NAME";
inline constexpr const char* kParentPidVar = "NX7_PARENT_PID";
// Beside the replaced image until the new one has started once.
inline constexpr const char* kReplacedSuffix = ".old";

inline constexpr const char* kNotAppImage =
    "this copy of the NX7 Control Panel was not started from an AppImage, so it cannot replace itself; "
    "get the new version from the download page";
inline constexpr const char* kPackagedUpdates =
    "updates of the NX7 Control Panel come from the system's package manager";
inline constexpr const char* kNotPrepared = "could not prepare the update; the Control Panel is still open";

// The hidden mode. Environment: NX7_PARENT_PID (the running copy, which must be this
// process's parent), NX7_INSTALLER_NAME (the verified image in the current folder, the
// private staging folder) and APPIMAGE (the image to replace). Prints "READY" once it
// holds its parent, waits for the parent's exit, puts the new image in place (mode
// 0755, the old one kept beside it with ".old"), starts it and removes the staging
// folder without recursion. Returns the exit code.
int RunCoordinator();

// Starts `program` in the hidden mode for the installer at installerPath (its folder
// becomes the coordinator's working folder). Succeeds when the first line of its
// output is "READY" within readyLimit; otherwise the coordinator is killed and reaped.
// The started coordinator's id goes to *started.
core::Result<> StartCoordinator(const std::string& program, const std::string& installerPath,
                                std::chrono::milliseconds readyLimit, pid_t* started);

// Why this run may not replace itself, or the AppImage to replace. selfUpdate is the
// build's choice; appImage the value of $APPIMAGE (null when unset).
core::Result<std::string> ReplaceableImage(bool selfUpdate, const char* appImage);

// Once the new image runs: the replaced one beside it is no longer needed.
void RemoveReplacedImage(const std::string& image);

}  // namespace nx7::app
