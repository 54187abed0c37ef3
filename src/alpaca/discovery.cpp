#include "alpaca/discovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core/records.h"
#include "core/tasks.h"

namespace nx7::alpaca {

using core::fail;

namespace {
constexpr std::string_view kProbe = "alpacadiscovery1";
}

core::Result<> Responder::start(const std::string& host, int udpPort, int alpacaPort) {
  stop();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(udpPort);
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  if (int rc = ::getaddrinfo(h.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    return fail("discovery on " + host + ": " + ::gai_strerror(rc));
  }
  std::string why = "the address is not available";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // Other Alpaca servers on this computer listen on the same port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    fd_ = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return fail("discovery on UDP port " + portText + ": " + why);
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
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;
    if (std::string_view(buf, static_cast<size_t>(got)) != kProbe) continue;
    ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace nx7::alpaca
