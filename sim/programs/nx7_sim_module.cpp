// nx7-sim-module: a simulated NX7 Wi-Fi module with its own simulated panel, serving
// the module's HTTP API for tests and for trying the network route without hardware.
// The first line on standard output is the address it listens on (HOST:PORT).
// It ends on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "sim/module.h"

namespace {

constexpr const char* kUsage =
    "usage: nx7-sim-module --listen ADDR:PORT [options]\n"
    "  --listen ADDR:PORT  loopback address and port (port 0: any free port)\n"
    "  --product N         product number of the panel behind the module (default 1)\n"
    "  --serial S          serial number of that panel\n";

bool parseInt(const std::string& s, long& out) {
  try {
    size_t used = 0;
    out = std::stol(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  nx7::sim::PanelOptions po;
  nx7::sim::ModuleOptions mo;
  bool listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "nx7-sim-module: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    long n = 0;
    if (a == "--listen") {
      std::string v = value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos || !parseInt(v.substr(colon + 1), n) || n < 0 || n > 65535) {
        std::cerr << "nx7-sim-module: --listen needs ADDR:PORT\n" << kUsage;
        return 2;
      }
      mo.host = v.substr(0, colon);
      mo.port = static_cast<int>(n);
      listen = true;
    } else if (a == "--product" && parseInt(value(), n) && n >= 0) {
      po.product = static_cast<int>(n);
    } else if (a == "--serial") {
      po.serial = value();
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "nx7-sim-module: bad argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (!listen) {
    std::cerr << "nx7-sim-module: --listen is required\n" << kUsage;
    return 2;
  }

  // Signals arrive on a descriptor so shutdown runs on this thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  auto panel = std::make_shared<nx7::sim::Panel>(po);
  auto module = nx7::sim::Module::Start(panel, mo);
  if (!module) {
    std::cerr << "nx7-sim-module: " << module.error().message() << "\n";
    return 1;
  }
  (*module)->InstallMailbox();
  std::cout << (*module)->address() << std::endl;

  signalfd_siginfo info;
  while (read(sfd, &info, sizeof info) < 0) {
  }
  (*module)->Stop();
  close(sfd);
  return 0;
}
