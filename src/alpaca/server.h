#pragma once
// The local ASCOM Alpaca server: the open panel as CoverCalibrator device 0, for
// imaging programs that cannot reach a serial port this program holds. Every
// command goes through the panel service, so its rules (busy, Stop winning, ranges,
// the cover-open rule) hold for these clients as for the page.
#include <functional>
#include <memory>
#include <string>

#include "alpaca/rules.h"
#include "core/error.h"
#include "core/records.h"
#include "httpd/daemon.h"
#include "httpd/listen.h"

namespace nx7::panel {
class Panel;
}

namespace nx7::alpaca {

struct Options {
  httpd::Listen listen{"127.0.0.1", kDefaultPort};
  // The discovery responder's UDP port; -1: none.
  int discoveryPort = kDiscoveryPort;
  std::string uniqueID;  // stable between runs (configureddevices)
  std::string serverVersion;
  httpd::Limits limits{size_t(16) << 10, std::chrono::milliseconds(10000), 32, 16};
  // How long a command's call may take before the answer says "started".
  std::chrono::milliseconds quickAnswer{400};
};

class Server {
 public:
  // Each client command reaches the activity log through the service's log, with
  // the client's address.
  Server(panel::Panel& p, Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address (port 80 is refused: the program's own network search takes
  // answers that name port 80 for Wi-Fi modules) and the discovery responder, then serves.
  core::Result<> start();
  void stop();

  // Every live status the panel service publishes.
  void observe(const core::Status& st);
  // The server's state for the page: address, the last client and its activity.
  json state();
  int port() const;
  int discoveryPort() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace nx7::alpaca
