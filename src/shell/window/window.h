#pragma once
// The desktop window: GTK 3 + WebKitGTK showing the embedded page, with the bound
// App reached through a script message handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_iface.h"
#include "shell/window/launch.h"

namespace nx7::shell::window {

class Window final : public app::Shell, public app::Dialogs {
 public:
  using AppFactory = window::AppFactory;

  // The App is made only in the first instance; a second start hands over its
  // packages and ends.
  Window(std::string backendName, AppFactory startApp);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // False when no display can be opened.
  bool displayAvailable();
  // Runs until the window closes; the exit status.
  int run(const char* argv0, const std::vector<std::string>& packages);

  // app::Shell (any thread)
  void emit(const std::string& name, const json& payload) override;
  void show() override;
  void quit() override;

  // app::Dialogs (worker threads; the dialog itself runs on the GTK thread)
  core::Result<std::string> open(const std::string& title, const std::string& filterName,
                                 const std::string& pattern, size_t limit) override;
  core::Result<std::string> save(const std::string& defaultName) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace nx7::shell::window
