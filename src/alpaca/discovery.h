#pragma once
// The Alpaca discovery responder: answers "alpacadiscovery1" on UDP with the
// server's port. Bound with address reuse so other Alpaca servers on the same
// computer keep answering too.
#include <string>
#include <thread>

#include "core/error.h"

namespace nx7::alpaca {

class Responder {
 public:
  Responder() = default;
  ~Responder() { stop(); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // host: the server's address; udpPort: 32227 (tests pick their own); alpacaPort:
  // what the answer names.
  core::Result<> start(const std::string& host, int udpPort, int alpacaPort);
  void stop();
  // The bound UDP port (useful when started with 0).
  int port() const { return port_; }

 private:
  void run(std::stop_token st);
  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::jthread th_;
};

}  // namespace nx7::alpaca
