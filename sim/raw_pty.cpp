/*
 * Opens a raw pseudo-terminal pair with a non-blocking master and hands both descriptors to the
 * caller, who must close them.
 */
#include "sim/raw_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nx7::sim {

core::Result<RawPty> OpenRawPty() {
  RawPty p;
  char name[256] = {};
  termios raw{};
  // Raw from the start, so nothing is echoed or translated before a client sets its own mode.
  cfmakeraw(&raw);
  cfsetispeed(&raw, B115200);
  cfsetospeed(&raw, B115200);
  if (::openpty(&p.master, &p.slave, name, &raw, nullptr) != 0)
    return core::fail(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(errno)));
  int fl = ::fcntl(p.master, F_GETFL);
  if (fl < 0 || ::fcntl(p.master, F_SETFL, fl | O_NONBLOCK) < 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(p.master);
    ::close(p.slave);
    return core::fail(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(e)));
  }
  ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.slave, F_SETFD, FD_CLOEXEC);
  p.path = name;
  return p;
}

}  // namespace nx7::sim
