// The Wi-Fi module recovery's write of its four images through the ROM loader client
// (every packet waits for the chip's answer) against the floor of the same packets in
// the same SLIP framing sent without waiting for answers, to the same simulated chip on
// a pseudo-terminal; deflated and plain. bytes_per_second counts image bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "esp/protocol.h"
#include "esp/recover.h"
#include "sim/esp_rom.h"
#include "transport/serial.h"

namespace {

using nx7::bench::die;
namespace esp = nx7::esp;
namespace sim = nx7::sim;
namespace transport = nx7::transport;

struct Image {
  uint32_t offset;
  std::string data;
};

// Sizes of a real module: a 20 KiB boot loader, the 3 KiB table, a 1 MiB application
// (half incompressible, half text-like, about what code and strings give) and the
// erased OTA data.
std::vector<Image> images() {
  std::string app(1 << 20, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < app.size(); ++i) {
    x = x * 1103515245 + 12345;
    app[i] = (i / 64) % 2 ? static_cast<char>(0x40 | ((x >> 16) & 0x0F)) : static_cast<char>(x >> 16);
  }
  std::string boot = app.substr(0, 20 * 1024);
  std::string table = app.substr(4096, 3072);
  return {{0x0, boot}, {0x8000, table}, {0x20000, app}, {0x10000, std::string(8192, '\xFF')}};
}

size_t totalBytes(const std::vector<Image>& im) {
  size_t n = 0;
  for (const auto& i : im) n += i.data.size();
  return n;
}

struct Chip {
  std::shared_ptr<sim::EspChip> chip = std::make_shared<sim::EspChip>();
  std::unique_ptr<sim::PtyEspChip> pty;
  Chip() {
    auto p = sim::PtyEspChip::Open(chip);
    if (!p) die(p.error().message());
    pty = std::move(*p);
  }
};

nx7::core::Result<std::unique_ptr<transport::Stream>> openPort(const std::string& name) {
  return transport::OpenStream(name, false, false);
}

void BM_LoaderWrite(benchmark::State& state) {
  const bool deflate = state.range(0) != 0;
  const auto im = images();
  Chip c;
  auto o = esp::Open(openPort, c.pty->Path(), {.manualBoot = true, .compress = deflate});
  if (!o) die(o.error().message());
  for (auto _ : state) {
    for (const auto& i : im) {
      if (auto r = o->target->Flash(i.data, i.offset, {}); !r) die(r.error().message());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(im)));
}

// The packets the client sends for one image, SLIP-encoded, in one string.
std::string framesFor(const Image& i, bool deflate) {
  constexpr uint32_t kPacket = 0x400;
  std::string wire = i.data;
  if (deflate) {
    uLongf n = compressBound(static_cast<uLong>(i.data.size()));
    wire.assign(n, '\0');
    compress2(reinterpret_cast<Bytef*>(wire.data()), &n, reinterpret_cast<const Bytef*>(i.data.data()),
              static_cast<uLong>(i.data.size()), 9);
    wire.resize(n);
  }
  const auto packets = static_cast<uint32_t>((wire.size() + kPacket - 1) / kPacket);
  const auto size = static_cast<uint32_t>(i.data.size());
  std::string out = esp::SlipEncode(esp::CommandPacket(deflate ? esp::Op::FlashDeflBegin : esp::Op::FlashBegin,
                                                       esp::Words({size, packets, kPacket, i.offset, 0})));
  for (uint32_t seq = 0; seq < packets; ++seq) {
    std::string block = wire.substr(static_cast<size_t>(seq) * kPacket, kPacket);
    if (!deflate) block.resize(kPacket, '\xFF');
    std::string payload = esp::Words({static_cast<uint32_t>(block.size()), seq, 0, 0}) + block;
    out += esp::SlipEncode(esp::CommandPacket(deflate ? esp::Op::FlashDeflData : esp::Op::FlashData, payload,
                                              esp::Checksum(block)));
  }
  out += esp::SlipEncode(esp::CommandPacket(deflate ? esp::Op::FlashDeflEnd : esp::Op::FlashEnd, esp::Words({1})));
  return out;
}

void BM_FloorWrite(benchmark::State& state) {
  const bool deflate = state.range(0) != 0;
  const auto im = images();
  std::string all;
  for (const auto& i : im) all += framesFor(i, deflate);
  // One answer at the end proves the chip has taken everything before it.
  all += esp::SlipEncode(esp::CommandPacket(esp::Op::ReadReg, esp::Words({0x40001000})));
  Chip c;
  auto s = openPort(c.pty->Path());
  if (!s) die(s.error().message());
  for (auto _ : state) {
    size_t written = 0;
    if (auto r = (*s)->Write(all, written); !r) die(r.error().message());
    esp::SlipReader reader;
    bool done = false;
    std::string in;
    while (!done) {
      in.clear();
      auto n = (*s)->Read(in, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!n || *n == 0) die("the simulated chip stopped answering");
      reader.feed(in);
      while (auto f = reader.next()) {
        auto r = esp::ParseResponse(*f);
        if (r && r->op == static_cast<uint8_t>(esp::Op::ReadReg)) done = true;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(im)));
}

BENCHMARK(BM_LoaderWrite)->Arg(1)->ArgName("deflate")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWrite)->Arg(1)->ArgName("deflate")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoaderWrite)->Arg(0)->ArgName("deflate")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWrite)->Arg(0)->ArgName("deflate")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nx7::bench::program = "bench_esprom";
  nx7::bench::RatioReporter reporter({
      {"four images, deflated: client / floor", "BM_LoaderWrite/deflate:1", "BM_FloorWrite/deflate:1"},
      {"four images, plain: client / floor", "BM_LoaderWrite/deflate:0", "BM_FloorWrite/deflate:0"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
