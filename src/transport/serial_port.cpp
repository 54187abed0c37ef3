// The POSIX serial port: opening, the 1200-baud touch, and the port as the byte
// stream under Serial.
#include "transport/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/timefmt.h"

namespace nx7::transport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSettle{80};
constexpr milliseconds kDrainWait{5};
constexpr size_t kDrainBuffer = 512;
constexpr int kDrainReads = 20;
constexpr size_t kReadBuffer = 1024;
// A write that makes no progress for this long is given up (a wedged device would
// otherwise hold the session's worker for ever).
constexpr milliseconds kWriteStall{10000};

std::string sysText(int err) { return ErrnoText(err); }

milliseconds remainingUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(left);
}

// Opens a serial port (or pseudo-terminal) exclusively in raw mode at baud with
// DTR and RTS asserted. The error is the cause only; callers add "cannot open".
// With lineWarning, a refused modem-line call is reported there instead of failing.
Result<int> openPort(const std::string& name, speed_t baud, std::string* lineWarning = nullptr) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EBUSY) return core::fail(kPortBusy);
    return core::fail(sysText(e));
  }
  const auto failWith = [&](int e) -> Result<int> {
    ::close(fd);
    if (e == EBUSY || e == EWOULDBLOCK) return core::fail(kPortBusy);
    return core::fail(sysText(e));
  };
  // TIOCEXCL keeps other programs out; the lock also catches a second open by a
  // privileged process (which TIOCEXCL lets through) and by ourselves.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return failWith(errno);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return failWith(errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return failWith(errno);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, baud);
  ::cfsetospeed(&t, baud);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int e = errno;
    ::ioctl(fd, TIOCNXCL);
    return failWith(e);
  }
  // A pseudo-terminal has no modem lines: it refuses these, and that is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0) {
    const int e = errno;
    if (lineWarning != nullptr) {
      *lineWarning = "cannot assert DTR and RTS on " + name + ": " + sysText(e);
    } else if (e != ENOTTY && e != EINVAL) {
      ::ioctl(fd, TIOCNXCL);
      return failWith(e);
    }
  }
  return fd;
}

Result<> closePort(int fd) {
  ::ioctl(fd, TIOCNXCL);
  if (::close(fd) != 0) return core::fail(sysText(errno));
  return {};
}

// The serial port as the framing's byte stream. Every wait polls the port together
// with an eventfd that Interrupt() makes readable.
class SerialPort final : public Stream {
 public:
  SerialPort(std::string name, int fd, int wake) : name_(std::move(name)), fd_(fd), wake_(wake) {}
  ~SerialPort() override {
    (void)Close();
    if (wake_ >= 0) ::close(wake_);
  }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& Name() const override { return name_; }
  void Drain() override;
  Result<> Write(std::string_view data, size_t& written) override;
  Result<size_t> Read(std::string& into, Clock::time_point until) override;
  void Interrupt() override;
  Result<> Close() override;
  Result<> SetLines(bool dtr, bool rts) override;

 private:
  // poll() on the port and the wake-up descriptor; revents are the port's.
  int waitPort(short events, milliseconds wait, short& revents);
  core::Error closedError(const char* op) const;  // "<op> <name>: " + kLinkClosed

  std::string name_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd: readable once interrupted, watched by every wait
  std::atomic<bool> interrupted_{false};
};

void SerialPort::Interrupt() {
  interrupted_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

int SerialPort::waitPort(short events, milliseconds wait, short& revents) {
  pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
  const int r = ::poll(p, 2, static_cast<int>(wait.count()));
  revents = p[0].revents;
  return r;
}

core::Error SerialPort::closedError(const char* op) const {
  return core::Error::wrap(std::string(op) + " " + name_, core::Error(kLinkClosed));
}

Result<> SerialPort::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (auto r = closePort(fd); !r) return core::fail(core::Error::wrap("close " + name_, std::move(r.error())));
  return {};
}

Result<> SerialPort::SetLines(bool dtr, bool rts) {
  if (fd_ < 0) return core::fail("set lines " + name_ + ": the port is closed");
  int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if ((on && ::ioctl(fd_, TIOCMBIS, &on) != 0) || (off && ::ioctl(fd_, TIOCMBIC, &off) != 0)) {
    if (errno == ENOTTY || errno == EINVAL) return {};  // no modem lines (a pseudo-terminal)
    return core::fail("set lines " + name_ + ": " + sysText(errno));
  }
  return {};
}

void SerialPort::Drain() {
  if (fd_ < 0 || interrupted_) return;
  ::tcflush(fd_, TCIFLUSH);
  char buf[kDrainBuffer];
  for (int i = 0; i < kDrainReads; ++i) {
    short rev = 0;
    if (waitPort(POLLIN, kDrainWait, rev) <= 0 || interrupted_ || !(rev & POLLIN)) return;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
  }
}

Result<> SerialPort::Write(std::string_view data, size_t& written) {
  written = 0;
  if (fd_ < 0) return core::fail("write " + name_ + ": the port is closed");
  auto stallDeadline = Clock::now() + kWriteStall;
  while (written < data.size()) {
    if (interrupted_) return core::fail(closedError("write"));
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      stallDeadline = Clock::now() + kWriteStall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return core::fail("write " + name_ + ": " + sysText(errno));
    const auto left = remainingUntil(stallDeadline);
    if (left.count() == 0) return core::fail("write " + name_ + ": no progress for " + core::durationText(kWriteStall));
    short rev = 0;
    const int r = waitPort(POLLOUT, left, rev);
    if (r < 0 && errno != EINTR) return core::fail("write " + name_ + ": " + sysText(errno));
    if (r > 0 && (rev & (POLLERR | POLLNVAL))) return core::fail("write " + name_ + ": " + sysText(EIO));
  }
  return {};
}

Result<size_t> SerialPort::Read(std::string& into, Clock::time_point until) {
  if (fd_ < 0) return core::fail("read " + name_ + ": the port is closed");
  char buf[kReadBuffer];
  while (true) {
    if (interrupted_) return core::fail(closedError("read"));
    short rev = 0;
    const int r = waitPort(POLLIN, remainingUntil(until), rev);
    if (interrupted_) return core::fail(closedError("read"));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::fail("read " + name_ + ": " + sysText(errno));
    }
    if (r == 0) return 0;  // until has passed without a byte
    if (rev & POLLNVAL) return core::fail("read " + name_ + ": " + sysText(EBADF));
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return core::fail("read " + name_ + ": " + sysText(errno));
    }
    if (n == 0) {
      // Readable but empty: the other end hung up.
      if (rev & (POLLHUP | POLLERR)) return core::fail("read " + name_ + ": " + sysText(EIO));
      continue;
    }
    into.append(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::unique_ptr<Stream>> OpenStream(const std::string& name, bool dtr, bool rts) {
  auto fd = openPort(name, B115200);
  if (!fd) return core::fail(core::Error::wrap("cannot open " + name, std::move(fd.error())));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    (void)closePort(*fd);
    return core::fail("cannot open " + name + ": " + sysText(e));
  }
  auto port = std::make_unique<SerialPort>(name, *fd, wake);
  // The system raises both lines on open anyway; one call sets them as asked.
  if (!dtr || !rts) {
    if (auto r = port->SetLines(dtr, rts); !r) return core::fail(core::Error::wrap("cannot open " + name, r.error()));
  }
  return std::unique_ptr<Stream>(std::move(port));
}

Result<std::unique_ptr<Serial>> OpenSerial(const std::string& name) {
  auto port = OpenStream(name, true, true);
  if (!port) return core::fail(std::move(port.error()));
  std::this_thread::sleep_for(kSettle);
  (*port)->Drain();
  return std::make_unique<Serial>(std::move(*port));
}

Result<std::vector<std::string>> Touch1200(const std::string& name) {
  std::vector<std::string> warnings;
  std::string lines;
  auto fd = openPort(name, B1200, &lines);
  if (!fd) return core::fail(core::Error::wrap("cannot open " + name, std::move(fd.error())));
  if (!lines.empty()) warnings.push_back(std::move(lines));
  std::this_thread::sleep_for(milliseconds(100));
  // The port is at 1200 baud now, which alone asks the board to restart; a refused
  // DTR drop (a pseudo-terminal has no modem lines) is worth a warning, not a failure.
  int dtr = TIOCM_DTR;
  if (::ioctl(*fd, TIOCMBIC, &dtr) != 0) warnings.push_back("cannot drop DTR on " + name + ": " + sysText(errno));
  std::this_thread::sleep_for(milliseconds(100));
  if (auto r = closePort(*fd); !r) return core::fail(core::Error::wrap("close " + name, std::move(r.error())));
  return warnings;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace nx7::transport
