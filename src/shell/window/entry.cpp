// The entry point main() looks up after loading this module.
#include <cstdio>

#include "shell/window/launch.h"
#include "shell/window/window.h"

extern "C" __attribute__((visibility("default"))) int nx7_window_run(const nx7::shell::window::Launch& l) {
  nx7::shell::window::Window window(l.backendName, l.startApp);
  if (!window.displayAvailable()) {
    std::fprintf(stderr,
                 "nx7-control-panel: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?); start with --serve to "
                 "use the control panel in a browser\n");
    return 1;
  }
  return window.run(l.argv0, l.packages);
}

// The signature main() casts the symbol to.
static_assert(std::is_same_v<decltype(&nx7_window_run), nx7::shell::window::EntryFn>);
