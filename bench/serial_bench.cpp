// The cost of our layers over the serial link, as ratios against hand-written loops
// on the same pseudo-terminal and the same simulated panel:
//  - one short exchange through Session (worker, transport, grammar, logging) against a
//    loop that writes the command and reads the reply itself;
//  - a 1 MiB bulk send through Session::BulkSend against the same status/block/handshake
//    sequence written by hand.
// The hand loops clear stale input before each command as the protocol requires
// (flush, then wait 5 ms for late bytes); the "bare" variants skip that, to show what
// the protocol's quiet window costs by itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_util.h"
#include "core/device.h"
#include "core/encoding.h"
#include "session/mailbox.h"
#include "session/session.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace {

using nx7::bench::die;
using nx7::bench::NullEmitter;

namespace core = nx7::core;
namespace sim = nx7::sim;
namespace session = nx7::session;
namespace transport = nx7::transport;
using namespace std::chrono_literals;

constexpr size_t kBulkSize = 1 << 20;
constexpr size_t kBlock = 2048;

// A simulated panel on a pseudo-terminal; the module behind it takes bulk data at once.
struct Rig {
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  Rig() {
    panel = std::make_shared<sim::Panel>(sim::PanelOptions{.bulkRate = 0});
    panel->SetBulkSink([](uint32_t, std::string_view) { return true; });
    auto p = sim::PtyPanel::Open(panel);
    if (!p) die(p.error().message());
    pty = std::move(*p);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The hand-written side: a raw port and the least code that speaks the protocol.
class RawLink {
 public:
  RawLink(const std::string& path, bool drain) : drain_(drain) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) die("cannot open " + path);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawLink() { ::close(fd_); }

  void clearInput() {
    if (!drain_) return;
    ::tcflush(fd_, TCIFLUSH);
    char buf[512];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 5) > 0 && ::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  void write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n > 0) {
        s.remove_prefix(static_cast<size_t>(n));
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads up to the closing bracket of a short reply.
  std::string reply() {
    std::string got;
    char buf[1024];
    while (got.empty() || got.back() != ')') {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) die("no reply from the simulated panel");
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string exchange(const std::string& cmd) {
    clearInput();
    write("[" + cmd + "]");
    return reply();
  }

 private:
  int fd_ = -1;
  bool drain_;
};

std::shared_ptr<session::Session> openSession(NullEmitter& emit) {
  const std::string path = rig().pty->Path();
  auto port = transport::OpenSerial(path);
  if (!port) die(port.error().message());
  auto s = session::Session::Open(std::move(*port), "usb:" + path, path, "", &emit);
  if (!s) die(s.error().message());
  (*s)->Pause();  // no background polls in between
  return *s;
}

void BM_ExchangeHand(benchmark::State& state) {
  RawLink link(rig().pty->Path(), state.range(0) != 0);
  for (auto _ : state) {
    if (link.exchange("GPOS").empty()) die("empty reply");
  }
}

void BM_ExchangeSession(benchmark::State& state) {
  NullEmitter emit;
  auto s = openSession(emit);
  for (auto _ : state) {
    auto r = s->Cmd("GPOS");
    if (!r) die(r.error().message());
    benchmark::DoNotOptimize(r);
  }
  s->Close();
}

std::string bulkData() {
  std::string d(kBulkSize, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return d;
}

// GBST fields: session|accepted|buffered|state|stored|credits|...
std::vector<std::string> fields(std::string v) {
  v = v.substr(1, v.size() - 2);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '|') {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void bulkByHand(RawLink& link, uint32_t id, const std::string& data) {
  auto st = fields(link.exchange("GBST"));
  if (st.size() != 11 || st[0] != std::to_string(id) || st[3] != "ready") die("not bound");
  int credits = std::stoi(st[5]);
  for (size_t off = 0; off < data.size(); off += kBlock) {
    while (credits == 0) {
      st = fields(link.exchange("GBST"));
      credits = std::stoi(st[5]);
      if (credits == 0) std::this_thread::sleep_for(2ms);
    }
    const std::string_view block = std::string_view(data).substr(off, kBlock);
    link.clearInput();
    link.write("[UBWR" + std::to_string(id) + "|" + std::to_string(off) + "|" + std::to_string(block.size()) + "|" +
               std::to_string(core::crc32(block)) + "]");
    if (link.reply() != "(READY)") die("block refused");
    link.write(block);
    if (link.reply() != "(STORED|" + std::to_string(off + block.size()) + ")") die("block not stored");
    --credits;
  }
  for (;;) {
    st = fields(link.exchange("GBST"));
    if (st[1] == std::to_string(data.size()) && st[2] == "0") break;
    std::this_thread::sleep_for(10ms);
  }
}

uint32_t nextBulkId() {
  static uint32_t id = 100;
  return ++id;
}

void BM_BulkHand(benchmark::State& state) {
  const std::string data = bulkData();
  RawLink link(rig().pty->Path(), state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    const uint32_t id = nextBulkId();
    rig().panel->BindBulk(id);
    state.ResumeTiming();
    bulkByHand(link, id, data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_BulkSession(benchmark::State& state) {
  const std::string data = bulkData();
  NullEmitter emit;
  auto s = openSession(emit);
  for (auto _ : state) {
    state.PauseTiming();
    const uint32_t id = nextBulkId();
    rig().panel->BindBulk(id);
    state.ResumeTiming();
    auto r = s->BulkSend(id, data, nullptr);
    if (!r.Err) die(r.Err.error().message());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  s->Close();
}

BENCHMARK(BM_ExchangeHand)->Arg(1)->ArgName("drain")->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeHand)->Arg(0)->ArgName("drain")->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeSession)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkHand)->Arg(1)->ArgName("drain")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkHand)->Arg(0)->ArgName("drain")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkSession)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Prints the ratios after the usual table.

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nx7::bench::program = "bench_serial";
  nx7::bench::RatioReporter reporter({
      {"exchange: Session / hand loop (same drain)", "BM_ExchangeSession", "BM_ExchangeHand/drain:1"},
      {"exchange: Session / bare hand loop (no drain)", "BM_ExchangeSession", "BM_ExchangeHand/drain:0"},
      {"bulk 1 MiB: Session::BulkSend / hand sequence", "BM_BulkSession", "BM_BulkHand/drain:1"},
      {"bulk 1 MiB: Session::BulkSend / bare hand sequence", "BM_BulkSession", "BM_BulkHand/drain:0"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rig().pty->Stop();
  return 0;
}
