// The panel install's transfer over USB: a 2 MiB application image staged through
// Session::StageRP (the install's own call, with its progress) against the same staging
// header, image bytes and reply read by hand on the same pseudo-terminal and the same
// simulated panel. The restart that follows a commit is not part of either.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_util.h"
#include "core/encoding.h"
#include "session/session.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace {

using nx7::bench::die;
using nx7::bench::NullEmitter;

namespace sim = nx7::sim;
namespace session = nx7::session;
namespace transport = nx7::transport;

// Both benchmarks send the same bytes to one simulated panel that rig() builds once. The hand
// version opens the pseudo-terminal itself, writes header and image with writeAll() and waits in
// reply(); the other gives the path to a Session and lets it do the staging. main() prints the
// session's time divided by the hand version's, then stops the panel.
constexpr size_t kImage = 2u << 20;

struct Rig {
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  Rig() {
    panel = std::make_shared<sim::Panel>(sim::PanelOptions{.maxImage = kImage});
    auto p = sim::PtyPanel::Open(panel);
    if (!p) die(p.error().message());
    pty = std::move(*p);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string image() {
  std::string d(kImage, '\0');
  // The product's low byte repeats every 256 bytes, and the shifted part changes that pattern
  // every 2048: byte 0 is 0, byte 1 is 167 and byte 2048 is 1.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 167) ^ (i >> 11));
  return d;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else {
      // The descriptor is non-blocking, so a full buffer makes write return -1; poll waits up to
      // 100 ms for room instead of spinning, then the same unsent bytes are tried again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

std::string reply(int fd) {
  std::string got;
  char buf[256];
  // The emptiness test comes first because back() on an empty string is undefined. A reply may
  // arrive in pieces, so reading goes on until the last byte is the closing bracket.
  while (got.empty() || got.back() != ')') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) die("no reply from the simulated panel");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void BM_StageHand(benchmark::State& state) {
  const std::string img = image();
  // For this image the header starts "[USTG2097152|". It is built before the loop, so the digest
  // is not in the hand version's time.
  const std::string header = "[USTG" + std::to_string(img.size()) + "|" + nx7::core::md5Hex(img) + "]";
  const int fd = ::open(rig().pty->Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("cannot open the pseudo-terminal");
  // Raw mode stops the terminal from translating line ends or acting on control characters, which
  // the image's bytes include.
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  for (auto _ : state) {
    ::tcflush(fd, TCIFLUSH);
    writeAll(fd, header);
    writeAll(fd, img);
    if (reply(fd) != "(OK)") die("staging refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
  ::close(fd);
}

void BM_StageSession(benchmark::State& state) {
  const std::string img = image();
  NullEmitter emit;
  const std::string path = rig().pty->Path();
  auto port = transport::OpenSerial(path);
  if (!port) die(port.error().message());
  // emit is declared before the session that gets its address, so it is destroyed after it.
  auto s = session::Session::Open(std::move(*port), "usb:" + path, path, "", &emit);
  if (!s) die(s.error().message());
  (*s)->Pause();
  size_t seen = 0;
  for (auto _ : state) {
    auto token = (*s)->StageRP(img, [&](size_t done, size_t) { seen = done; });
    if (!token) die(token.error().message());
  }
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.size()));
  (*s)->Close();
}

BENCHMARK(BM_StageHand)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageSession)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nx7::bench::program = "bench_install";
  nx7::bench::RatioReporter reporter({
      {"panel image 2 MiB: Session::StageRP / hand transfer", "BM_StageSession", "BM_StageHand"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rig().pty->Stop();
  return 0;
}
