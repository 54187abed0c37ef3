/*
 * Runs a simulated panel behind a pseudo-terminal. One thread sends the panel's due output to the
 * master and feeds it what clients write, sleeping in poll between events. The panel's wake hook
 * and Stop() both end that sleep through an eventfd. While the thread runs it alone uses the
 * descriptors, so Stop() joins it before closing them.
 */
#include "sim/pty_panel.h"
#include "sim/raw_pty.h"
#include "sim/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nx7::sim {

// The eventfd that wakes the serving thread; shared with the panel's wake hook so a
// late hook call never writes to a closed descriptor.
struct PtyPanel::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  void clear() const {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
  }
};

core::Result<std::unique_ptr<PtyPanel>> PtyPanel::Open(std::shared_ptr<Panel> panel) {
  auto p = OpenRawPty();
  if (!p) return core::fail(p.error());
  return std::unique_ptr<PtyPanel>(new PtyPanel(std::move(panel), p->master, p->slave, p->path));
}

PtyPanel::PtyPanel(std::shared_ptr<Panel> panel, int master, int slave, std::string path)
    : panel_(std::move(panel)), master_(master), slave_(slave), path_(std::move(path)), wake_(std::make_shared<Wake>()) {
  wake_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::weak_ptr<Wake> w = wake_;
  hook_ = panel_->AddWakeHook([w] {
    if (auto s = w.lock()) s->signal();
  });
  thread_ = std::jthread([this](std::stop_token st) {
    nameThread("sim-pty-panel");
    serve(st);
  });
}

PtyPanel::~PtyPanel() { Stop(); }

void PtyPanel::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The stop request alone doesn't end a poll, which may have no timeout, so the join could hang
    // without this signal.
    wake_->signal();
    thread_.join();
    panel_->RemoveWakeHook(hook_);
  }
  // Both are already -1 if serve() closed them, or on a second Stop().
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

void PtyPanel::serve(std::stop_token st) {
  std::string pending;
  char buf[4096];
  while (!st.stop_requested()) {
    if (panel_->FaultOn(Fault::Vanished) || panel_->FaultOn(Fault::Unplugged)) {
      // Off the bus or the cable out: whoever holds the port now gets read and write errors.
      ::close(master_);
      ::close(slave_);
      master_ = slave_ = -1;
      gone_ = true;
      return;
    }
    pending += panel_->TakeDue();
    if (!pending.empty()) {
      // The master is non-blocking: a full buffer may take only part, and the rest stays in
      // pending for the next round.
      auto n = ::write(master_, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }
    int timeout = -1;
    if (auto next = panel_->NextWake()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning at 0; overdue output gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SimClock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    // POLLOUT is asked for only with bytes pending, as a writable master would otherwise end each
    // poll at once.
    pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {wake_->fd, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) wake_->clear();
    if (fds[0].revents & POLLIN) {
      auto n = ::read(master_, buf, sizeof buf);
      if (n > 0) panel_->Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace nx7::sim
