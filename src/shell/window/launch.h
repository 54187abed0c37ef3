#pragma once
// What the program hands the desktop window module, which it loads only for the
// window so that browser mode never maps the GUI libraries.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_iface.h"

namespace nx7::shell::window {

// Makes and starts the App with the command-line arguments the first start got.
using AppFactory = std::function<std::unique_ptr<app::App>(app::Shell& shell, app::Dialogs& dialogs,
                                                           const std::vector<std::string>& args)>;

struct Launch {
  std::string backendName;
  AppFactory startApp;
  const char* argv0 = nullptr;
  std::vector<std::string> packages;
};

// The module's one entry point: runs the window, answers the exit status.
inline constexpr const char* kEntrySymbol = "nx7_window_run";
using EntryFn = int (*)(const Launch& launch);
inline constexpr const char* kModuleName = "nx7-window.so";

}  // namespace nx7::shell::window
