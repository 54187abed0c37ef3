#pragma once
// A pseudo-terminal whose master side plays a scripted panel in its own thread.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace nx7::transport::testing {

// The master end as the scripted peer sees it. Every wait is bounded so a broken
// script ends the test instead of hanging it.
class PeerIO {
 public:
  PeerIO(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

  // Reads up to and including the next "]"; returns the text between "[" and "]"
  // (anything before the "[" is kept in front of it).
  std::string ReadCommand(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.empty() || got.back() != ']') {
      char c = 0;
      if (readSome(&c, 1, deadline) != 1) return got;
      got += c;
    }
    const auto open = got.find('[');
    if (open == 0) return got.substr(1, got.size() - 2);
    return got.substr(0, got.size() - 1);
  }

  // Reads exactly n bytes (fewer when the limit passes).
  std::string ReadExactly(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string got;
    got.reserve(n);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (got.size() < n) {
      const size_t want = std::min(sizeof buf, n - got.size());
      const ssize_t k = readSome(buf, want, deadline);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

  // Writes everything unless the test is being torn down.
  bool Write(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      if (stop_.stop_requested()) return false;
      const ssize_t k = ::write(fd_, data.data() + off, data.size() - off);
      if (k > 0) {
        off += static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

 private:
  ssize_t readSome(char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (!stop_.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t k = ::read(fd_, buf, n);
      if (k > 0) return k;
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k < 0 && errno == EIO) continue;  // no slave open yet (or between opens)
      return -1;
    }
    return -1;
  }

  int fd_;
  std::stop_token stop_;
};

class PtyPeer {
 public:
  PtyPeer() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no pty name");
    slave_ = name;
  }
  ~PtyPeer() {
    Join();
    CloseMaster();
  }

  const std::string& SlaveName() const { return slave_; }

  // Runs the script on the master side in its own thread.
  void Run(std::function<void(PeerIO&)> script) {
    Join();
    thread_ = std::jthread([this, script = std::move(script)](std::stop_token st) {
      PeerIO io(master_, st);
      script(io);
      done_ = true;
    });
  }

  // Waits for the script to finish.
  void Join() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // Lets the script run to its end, then joins.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

  PeerIO Direct() { return PeerIO(master_, stop_.get_token()); }

  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  bool Done() const { return done_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::jthread thread_;
  std::stop_source stop_;
  std::atomic<bool> done_{false};
};

}  // namespace nx7::transport::testing
