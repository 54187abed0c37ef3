// nx7-sim-module: a simulated NX7 Wi-Fi module with its own simulated panel, serving
// the module's HTTP API for tests and for trying the network route without hardware.
// The first line on standard output is the address it listens on (HOST:PORT).
// It ends on SIGINT or SIGTERM.
#include <unistd.h>

#include <iostream>
#include <string>

#include "program.h"
#include "sim/module.h"

namespace {

constexpr const char* kUsage =
    "usage: nx7-sim-module --listen ADDR:PORT [options]\n"
    "  --listen ADDR:PORT  loopback address and port (port 0: any free port)\n"
    "  --product N         product number of the panel behind the module (default 1)\n"
    "  --serial S          serial number of that panel\n";

}  // namespace

int main(int argc, char** argv) {
  using nx7::sim::program::parseInt;
  nx7::sim::PanelOptions po;
  nx7::sim::ModuleOptions mo;
  bool listen = false;
  nx7::sim::program::Args args("nx7-sim-module", kUsage, argc, argv);
  while (args.more()) {
    std::string a = args.next();
    long n = 0;
    if (a == "--listen") {
      std::string v = args.value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos || !parseInt(v.substr(colon + 1), n) || n < 0 || n > 65535) {
        args.fail("--listen needs ADDR:PORT");
      }
      mo.host = v.substr(0, colon);
      mo.port = static_cast<int>(n);
      listen = true;
    } else if (a == "--product" && parseInt(args.value(), n) && n >= 0) {
      po.product = static_cast<int>(n);
    } else if (a == "--serial") {
      po.serial = args.value();
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      args.fail("bad argument " + a);
    }
  }
  if (!listen) args.fail("--listen is required");

  const int sfd = nx7::sim::program::signalFd({SIGTERM, SIGINT});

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
