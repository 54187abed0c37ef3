#pragma once
// The window's place between runs and the program's icon (GTK thread only).
#include <gtk/gtk.h>

#include <filesystem>

namespace nx7::shell::window {

// The theme icon the desktop entry names too.
inline constexpr const char* kIconName = "com.velmora.NX7ControlPanel";

// The theme's icon for every window of the program, or a built-in one when the
// theme has none (a build that is not installed).
void setProgramIcon();

// Gives the window the size and place kept in dataDir (fitted to the monitors
// there are now) and follows its changes; the place is kept again when the window
// goes. Call before the window is shown.
void rememberPlacement(GtkWindow* win, const std::filesystem::path& dataDir);

}  // namespace nx7::shell::window
