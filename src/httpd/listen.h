#pragma once
// The address a server of the program listens on.
#include <string>
#include <string_view>

#include "core/error.h"

namespace nx7::httpd {

struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
};

// "HOST:PORT" or "[IPV6]:PORT".
core::Result<Listen> parseListen(std::string_view text);
bool isLoopback(std::string_view host);
// 0.0.0.0 or :: (every interface).
bool isWildcard(std::string_view host);
// host:port as it appears in a Host header and an origin ("[::1]:8080").
std::string authority(std::string_view host, int port);
// True for a literal IPv4 or IPv6 address (with or without brackets).
bool isIpLiteral(std::string_view host);

// A socket bound to the first address of host:port that takes it (a stream socket also
// listens). sharePort lets other programs bind the same port (SO_REUSEPORT); numericHost
// never asks a resolver. When the host does not resolve, *resolved is set false and the
// error is the resolver's text; otherwise the error is that of the last bind.
struct BoundSocket {
  int fd = -1;
  int port = 0;
  int family = 0;
};
struct BindOptions {
  int socktype = 0;  // SOCK_STREAM or SOCK_DGRAM
  bool numericHost = false;
  bool sharePort = false;
};
core::Result<BoundSocket> bindSocket(const std::string& host, int port, const BindOptions& o, bool* resolved = nullptr);

}  // namespace nx7::httpd
