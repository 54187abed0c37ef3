// The local Alpaca server against the page's bridge, in the same run and the same
// program: the simulated panel on a pseudo-terminal opened over USB by the App (the real
// serial code, input drain included), browser mode's host in front of it for the page,
// the Alpaca server beside it. Each pair does the same work:
//  - a state read: Alpaca GET coverstate, the page's POST /api/call GetStatus;
//  - a halt: Alpaca PUT haltcover, the page's POST /api/call Stop; the counter wire_us is
//    the time from sending the request to the STOP frame reaching the panel.
// Both clients keep one connection open, as Alpaca clients and the page do, and send
// without delay (a body written after its headers would otherwise wait for an ACK).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <atomic>

#include "app/app.h"
#include "panel/pty_backend.h"
#include "shell/serve/host.h"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

struct Rig {
  nx7::panel::PtyBackend* be = nullptr;  // owned by the App
  std::atomic<int64_t> stopAt{0};        // when the last STOP reached the panel (ns)
  nx7::shell::serve::Host host;
  std::unique_ptr<nx7::app::App> app;
  std::unique_ptr<httplib::Client> page, alpaca;
  fs::path data;

  Rig() {
    data = fs::temp_directory_path() / ("nx7-bench-alpaca-" + std::to_string(::getpid()));
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    if (!host.bind()) std::abort();
    auto backend = std::make_unique<nx7::panel::PtyBackend>(false);
    be = backend.get();
    be->panel->SetCommandHook([this](std::string_view cmd) {
      if (cmd == "STOP") stopAt = Clock::now().time_since_epoch().count();
    });
    app = std::make_unique<nx7::app::App>(std::move(backend), host);
    app->startup(&host, {}, data);
    host.setCall([this](const std::string& m, const nx7::json& a) { return app->call(m, a); });
    if (!host.start()) std::abort();
    page = std::make_unique<httplib::Client>("127.0.0.1", host.port());
    page->set_default_headers({{"Authorization", "Bearer " + host.token()}, {"Host", "127.0.0.1:" + std::to_string(host.port())}});
    page->set_keep_alive(true);
    page->set_tcp_nodelay(true);
    auto open = call("ConnectRoute", nx7::json::array({nx7::panel::kCard, "usb"}));
    if (open["ok"] != true) {
      std::fprintf(stderr, "connect: %s\n", open.dump().c_str());
      std::abort();
    }
    if (!app->serveAlpaca({"127.0.0.1", 0})) std::abort();
    int port = 0;
    std::string at = app->alpacaState()["address"];
    port = std::stoi(at.substr(at.rfind(':') + 1));
    alpaca = std::make_unique<httplib::Client>("127.0.0.1", port);
    alpaca->set_keep_alive(true);
    alpaca->set_tcp_nodelay(true);
    auto r = alpaca->Put("/api/v1/covercalibrator/0/connected", "Connected=True", "application/x-www-form-urlencoded");
    if (!r || r->status != 200) std::abort();
  }
  ~Rig() {
    app->shutdown();
    host.stop();
    app.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  nx7::json call(const std::string& method, const nx7::json& args) {
    auto r = page->Post("/api/call", nx7::json{{"method", method}, {"args", args}}.dump(), "application/json");
    if (!r) std::abort();
    return nx7::json::parse(r->body);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_PageStatusRead(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(r.call("GetStatus", nx7::json::array()));
}

void BM_AlpacaStateRead(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto res = r.alpaca->Get("/api/v1/covercalibrator/0/coverstate?ClientTransactionID=1");
    if (!res || res->status != 200) state.SkipWithError("no answer");
  }
}

// Runs one halt per iteration and adds the time its STOP took to reach the panel.
template <class F>
void halts(benchmark::State& state, F halt) {
  auto& r = rig();
  double wire = 0;
  for (auto _ : state) {
    r.stopAt = 0;
    int64_t sent = Clock::now().time_since_epoch().count();
    if (!halt(r)) state.SkipWithError("halt failed");
    wire += double(r.stopAt.load() - sent) / 1000.0;
  }
  state.counters["wire_us"] = benchmark::Counter(wire / double(state.iterations()));
}

void BM_PageStop(benchmark::State& state) {
  halts(state, [](Rig& r) { return r.call("Stop", nx7::json::array())["ok"] == true; });
}

void BM_AlpacaHaltCover(benchmark::State& state) {
  halts(state, [](Rig& r) {
    auto res = r.alpaca->Put("/api/v1/covercalibrator/0/haltcover", "ClientTransactionID=2", "application/x-www-form-urlencoded");
    return res && res->status == 200 && nx7::json::parse(res->body)["ErrorNumber"] == 0;
  });
}

BENCHMARK(BM_PageStatusRead)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlpacaStateRead)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageStop)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlpacaHaltCover)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
