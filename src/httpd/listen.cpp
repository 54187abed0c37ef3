#include "httpd/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>

namespace nx7::httpd {

namespace {

std::string unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

bool v4(const std::string& h, in_addr* out) { return inet_pton(AF_INET, h.c_str(), out) == 1; }
bool v6(const std::string& h, in6_addr* out) { return inet_pton(AF_INET6, h.c_str(), out) == 1; }

}  // namespace

core::Result<Listen> parseListen(std::string_view text) {
  auto bad = [&] { return core::fail("invalid listen address \"" + std::string(text) + "\": expected HOST:PORT"); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']') return bad();
    in6_addr a;
    if (!v6(unbracket(host), &a)) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // IPv6 needs brackets
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) return bad();
  return Listen{unbracket(host), p};
}

bool isLoopback(std::string_view host) {
  std::string h = unbracket(host);
  if (h == "localhost") return true;
  in_addr a4;
  if (v4(h, &a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (v6(h, &a6)) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool isWildcard(std::string_view host) {
  std::string h = unbracket(host);
  in_addr a4;
  if (v4(h, &a4)) return a4.s_addr == INADDR_ANY;
  in6_addr a6;
  if (v6(h, &a6)) return IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

bool isIpLiteral(std::string_view host) {
  std::string h = unbracket(host);
  in_addr a4;
  in6_addr a6;
  return v4(h, &a4) || v6(h, &a6);
}

std::string authority(std::string_view host, int port) {
  std::string h = unbracket(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

core::Result<BoundSocket> bindSocket(const std::string& host, int port, const BindOptions& o, bool* resolved) {
  if (resolved != nullptr) *resolved = true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = o.socktype;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (o.numericHost ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(unbracket(host).c_str(), portText.c_str(), &hints, &res); rc != 0) {
    if (resolved != nullptr) *resolved = false;
    return core::fail(std::string(::gai_strerror(rc)));
  }
  std::string why = "the address is not available";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (o.sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        (o.socktype == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    BoundSocket b;
    b.fd = fd;
    b.family = ss.ss_family;
    b.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::freeaddrinfo(res);
    return b;
  }
  ::freeaddrinfo(res);
  return core::fail(why);
}

}  // namespace nx7::httpd
