/*
 * Answers discovery probes on a UDP socket from one background thread. start() ends an earlier
 * run, binds the socket and builds the JSON answer before it launches run(), so the thread finds
 * fd_ and answer_ complete. stop() joins the thread before it closes the descriptor that thread
 * polls.
 */
#include "alpaca/discovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core/records.h"
#include "core/tasks.h"
#include "httpd/listen.h"

namespace nx7::alpaca {

using core::fail;

namespace {
constexpr std::string_view kProbe = "alpacadiscovery1";
}

core::Result<> Responder::start(const std::string& host, int udpPort, int alpacaPort) {
  stop();
  // Other Alpaca servers on this computer listen on the same port.
  bool resolved = true;
  auto b = httpd::bindSocket(host, udpPort, {.socktype = SOCK_DGRAM, .numericHost = true, .sharePort = true},
                             &resolved);
  if (!b) {
    if (!resolved) return fail("discovery on " + host + ": " + b.error().message());
    return fail("discovery on UDP port " + std::to_string(udpPort) + ": " + b.error().message());
  }
  fd_ = b->fd;
  port_ = b->port;
  answer_ = json{{"AlpacaPort", alpacaPort}}.dump();
  th_ = std::jthread([this](std::stop_token st) {
    core::nameThread("nx7-alpaca-disc");
    run(st);
  });
  return {};
}

void Responder::stop() {
  if (th_.joinable()) {
    th_.request_stop();
    th_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Responder::run(std::stop_token st) {
  char buf[64];
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // A stop request does not wake poll(), so this timeout bounds how long stop() waits: about 200
    // ms.
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    // The whole datagram has to equal the probe. One longer than buf arrives cut to 64 bytes and
    // still does not match.
    if (std::string_view(buf, static_cast<size_t>(got)) != kProbe) continue;
    ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace nx7::alpaca
