#include "shell/window_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace nx7::shell {

namespace fs = std::filesystem;

#ifndef NX7_WINDOW_MODULE_DIR
#define NX7_WINDOW_MODULE_DIR "../lib/nx7-control-panel"
#endif

std::vector<fs::path> windowModuleCandidates(const fs::path& program) {
  const fs::path dir = program.parent_path();
  // The build folder holds both side by side; an installed program finds it in its
  // library folder, relative to itself so that the prefix can move.
  return {dir / window::kModuleName, (dir / NX7_WINDOW_MODULE_DIR / window::kModuleName).lexically_normal()};
}

int runWindow(const window::Launch& launch) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = launch.argv0 ? fs::path(launch.argv0) : fs::path();
  std::string why = "not found";
  for (const auto& path : windowModuleCandidates(self)) {
    if (!fs::exists(path, ec)) continue;
    // Never unloaded: the GUI libraries keep threads and handlers until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      why = e ? e : path.string();
      break;
    }
    auto run = reinterpret_cast<window::EntryFn>(::dlsym(handle, window::kEntrySymbol));
    if (!run) {
      why = path.string() + " has no entry point";
      break;
    }
    return run(launch);
  }
  std::fprintf(stderr,
               "nx7-control-panel: the desktop window cannot be loaded (%s); start with --serve to use the control "
               "panel in a browser\n",
               why.c_str());
  return 1;
}

}  // namespace nx7::shell
