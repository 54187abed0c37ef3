// A network search over N simulated modules on loopback (each on a port of its own),
// as the program runs it: `discover` with probeHost (state, then schema: two HTTP
// requests a module, over one transport for the search), one remembered host given and
// a broadcast that reports every module's address at once, as the first round's
// answers would. Per search, as counters:
//  - remembered_us: from the search's start to the find of the remembered host;
//  - first_us / last_us: to the first and the last `found`;
//  - cpu_us: process CPU time (the search and the simulated modules answering it);
//  - last_per_module_us, cpu_per_module_us: the same divided by N;
//  - connections_per_module: TCP connections the search's transport opened, by N.
// Baselines in the same run: one bare libcurl GET of /api/state on a new connection
// (one HTTP round trip with its connection), and one probeHost alone (the floor of a find).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/context.h"
#include "core/http.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "wifi/discovery.h"

namespace {

using nx7::bench::die;

namespace core = nx7::core;
namespace sim = nx7::sim;
namespace wifi = nx7::wifi;

constexpr const char* kUA = "VLM-NX7-ControlPanel/2.0.0";

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// N modules, each with its own panel, identity and port.
struct Fleet {
  std::vector<std::unique_ptr<sim::Module>> modules;
  std::vector<std::string> addresses;
  explicit Fleet(int n) {
    for (int i = 0; i < n; ++i) {
      sim::ModuleOptions o;
      o.identity = fmt::format("nx7w-bench{:04d}", i);
      o.name = fmt::format("Panel {}", i);
      // The panels stand still: no sampling between searches to muddle the CPU figures.
      o.poll = std::chrono::minutes(10);
      auto m = sim::Module::Start(std::make_shared<sim::Panel>(sim::PanelOptions{}), o);
      if (!m) die(m.error().message());
      addresses.push_back((*m)->address());
      modules.push_back(std::move(*m));
    }
  }
  ~Fleet() {
    for (auto& m : modules) m->Stop();
  }
};

double micros(core::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_Search(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(n);
  const std::string remembered = fleet.addresses.front();
  const auto ctx = core::Context::background();
  double first = 0, rememberedAt = 0, last = 0, cpu = 0, connections = 0;
  for (auto _ : state) {
    // A transport of the search's own, as the program's Discover makes.
    wifi::ProbeOptions po;
    po.http = core::http::Transport::Make();
    std::mutex mu;
    int finds = 0;
    core::Duration tFirst{}, tRemembered{}, tLast{};
    const double cpu0 = processCpuSeconds();
    const auto t0 = core::Clock::now();
    const auto res = wifi::discover(
        ctx, {remembered}, wifi::kSearchLimit,
        [&po](const core::Context& c, const std::string& host) { return wifi::probeHost(c, host, kUA, po); },
        [&fleet](const core::Context&, const wifi::ReportAddress& report) -> core::Result<> {
          for (const auto& a : fleet.addresses) report(a);
          return {};
        },
        [&](const core::NetDevice& d) {
          const auto t = core::Clock::now() - t0;
          std::lock_guard lk(mu);
          if (finds++ == 0) tFirst = t;
          if (d.Host == remembered) tRemembered = t;
          tLast = t;
        });
    cpu += processCpuSeconds() - cpu0;
    if (!res.err) die(res.err.error().message());
    if (static_cast<int>(res.Devices.size()) != n)
      die(fmt::format("{} of {} modules found", res.Devices.size(), n));
    connections += static_cast<double>(po.http->connectionsOpened());
    first += micros(tFirst);
    rememberedAt += micros(tRemembered);
    last += micros(tLast);
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["first_us"] = benchmark::Counter(first, avg);
  state.counters["remembered_us"] = benchmark::Counter(rememberedAt, avg);
  state.counters["last_us"] = benchmark::Counter(last, avg);
  state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6, avg);
  state.counters["last_per_module_us"] = benchmark::Counter(last / n, avg);
  state.counters["cpu_per_module_us"] = benchmark::Counter(cpu * 1e6 / n, avg);
  state.counters["connections_per_module"] = benchmark::Counter(connections / n, avg);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One HTTP round trip as a probe's first request makes it: a new connection, GET
// /api/state, the connection closed.
void BM_BareStateGet(benchmark::State& state) {
  Fleet fleet(1);
  const std::string url = fleet.modules.front()->url() + "/api/state";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    if (!h) die("curl_easy_init failed");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUA);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 4000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) die(curl_easy_strerror(rc));
    curl_easy_cleanup(h);
  }
}

// The floor of a find: one probe (state and schema) on a transport of its own.
void BM_ProbeOneHost(benchmark::State& state) {
  Fleet fleet(1);
  const auto ctx = core::Context::background();
  for (auto _ : state) {
    wifi::ProbeOptions po;
    po.http = core::http::Transport::Make();
    auto d = wifi::probeHost(ctx, fleet.addresses.front(), kUA, po);
    if (!d) die(d.error().message());
    benchmark::DoNotOptimize(d);
  }
}

BENCHMARK(BM_BareStateGet)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeOneHost)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// After the usual table: the remembered host's find against the baselines, and the
// per-module figures side by side (medians when repeated).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      Row& row = rows_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
      row.realUs = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e6;
      for (const auto& [name, c] : r.counters) row.counters[name] = c.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto get = [&](const std::string& key) -> const Row* {
      auto it = rows_.find(key);
      return it == rows_.end() ? nullptr : &it->second;
    };
    const Row* bare = get("BM_BareStateGet");
    const Row* probe = get("BM_ProbeOneHost");
    if (bare) std::printf("one bare state GET on a new connection: %.0f us\n", bare->realUs);
    if (probe) std::printf("one probe alone (state + schema):      %.0f us\n", probe->realUs);
    std::printf("%5s %14s %12s %12s %14s %12s %14s %14s\n", "N", "remembered_us", "x bare GET", "x probe",
                "last_us/N", "cpu_us", "cpu_us/N", "connections/N");
    for (const char* n : {"1", "10", "100"}) {
      const Row* s = get(std::string("BM_Search/") + n);
      if (!s) continue;
      const double rem = s->counters.at("remembered_us");
      std::printf("%5s %14.0f %11.2fx %11.2fx %14.0f %12.0f %14.0f %14.2f\n", n, rem, bare ? rem / bare->realUs : 0.0,
                  probe ? rem / probe->realUs : 0.0, s->counters.at("last_per_module_us"), s->counters.at("cpu_us"),
                  s->counters.at("cpu_per_module_us"), s->counters.at("connections_per_module"));
    }
  }

 private:
  struct Row {
    double realUs = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  nx7::bench::program = "bench_discovery";
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
