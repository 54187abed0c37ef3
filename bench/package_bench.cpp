// Opening and proving a firmware package of nearly 8 MiB, against the floor of what
// any proof must do with the same bytes: one SHA-256 over the whole file and one ECDSA
// verify of the manifest. Also reports the peak heap an open adds, as a multiple of the
// package size (every allocation of this program is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/encoding.h"
#include "fwpkg/fwpkg.h"
#include "keys/signing.h"
#include "tools/pack/pack.h"
#include "sysbundle/signature.h"

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

void counted(size_t n) {
  size_t now = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Sizes are kept in a header word so that delete knows what it frees.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  counted(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  gLive.fetch_sub(*p);
  std::free(p);
}
void operator delete(void* q, size_t) noexcept { operator delete(q); }

namespace {

namespace pack = nx7::pack;
namespace fwpkg = nx7::fwpkg;
namespace sysbundle = nx7::sysbundle;
namespace testkeys = nx7::testkeys;

struct Fixture {
  std::string bytes;
  std::string manifest;
  std::string signature;
  sysbundle::KeyStore keys;
};

// The largest package the limits allow in practice: a 2 MiB panel application (the
// chip's flash), its 4 MiB recovery image and a module application of about 1.9 MiB.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    pack::Info info;
    auto images = pack::DemoImages(info, fwpkg::kMaxImage);
    pack::EspImageOptions app;
    app.version = info.espVersion;
    app.segments.push_back({0x3C000000, std::string(1900000, '\x3C')});
    images.espApp = pack::EspImage(app);
    auto pem = testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem");
    f.bytes = pack::SystemPackage(info, images, pem, testkeys::kTestKeyID);
    f.manifest = pack::ManifestText(pack::ManifestKeys(info, images));
    f.signature = pack::Sign(f.manifest, pem, testkeys::kTestKeyID);
    f.keys.local.push_back(testkeys::publicKey());
    return f;
  }();
  return f;
}

void BM_OpenPackage(benchmark::State& state) {
  const auto& f = fixture();
  size_t peakAdded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = f.bytes;  // Open takes the bytes it keeps
    size_t base = gLive.load();
    gPeak.store(base);
    state.ResumeTiming();
    auto p = fwpkg::Open("bench.vlm", std::move(copy), f.keys);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    // The package bytes were already live before the open; count what it added.
    peakAdded = std::max(peakAdded, gPeak.load() - base);
    state.ResumeTiming();
  }
  state.counters["package_MiB"] = double(f.bytes.size()) / (1 << 20);
  state.counters["peak_x_size"] = double(peakAdded + f.bytes.size()) / double(f.bytes.size());
}
BENCHMARK(BM_OpenPackage)->Unit(benchmark::kMillisecond);

void BM_FloorSha256AndOneVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto h = nx7::core::sha256Hex(f.bytes);
    auto r = sysbundle::verifySignature(f.manifest, f.signature, f.keys);
    if (!r) state.SkipWithError("signature");
    benchmark::DoNotOptimize(h);
  }
  state.counters["package_MiB"] = double(f.bytes.size()) / (1 << 20);
}
BENCHMARK(BM_FloorSha256AndOneVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
