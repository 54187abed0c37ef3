/*
 * Derives the data folder from the environment on each call, and opens targets by running xdg-open
 * through a double fork, so the opener runs on independently and its own exit status is not seen
 * here.
 */
#include "app/platform.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nx7::app::platform {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

// Starts a program on an argument vector (never a shell) without waiting for it.
Result<> spawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive both forks; execvp needs the closing null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));
  if (child == 0) {
    // The grandchild is re-parented so nobody has to reap it.
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  // The first child exits right after its own fork, so this wait is short; a signal that
  // interrupts it only repeats it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(std::string("cannot start ") + argv[0]);
  return {};
}

}  // namespace

fs::path dataFolder(const std::string& backendName) {
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored and HOME decides instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".config";
  } else {
    return {};
  }
  std::string name = "NX7-ControlPanel";
  // Keeps the mockup's data apart from the real backend's.
  if (backendName == "sim") name += "-mockup";
  return base / "Velmora" / name;
}

Result<> openExternally(const std::string& target) { return spawnDetached({"xdg-open", target}); }

}  // namespace nx7::app::platform
