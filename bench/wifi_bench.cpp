// The cost of our layers over the Wi-Fi module's HTTP API, as ratios against bare
// libcurl loops on the same simulated module over loopback:
//  - one control action through wifi::Device (log line, client, token rule, shared
//    transport, the refresh it schedules) against one easy handle POSTing the same
//    body with the token header;
//  - one state read through wifi::Client (what every poll costs) against a bare GET
//    of /api/state.
// The bare loops keep their connection alive, as the program's transport does.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_util.h"
#include "core/context.h"
#include "core/device.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "wifi/client.h"
#include "wifi/device.h"

namespace {

using nx7::bench::die;
using nx7::bench::NullEmitter;

namespace core = nx7::core;
namespace sim = nx7::sim;
namespace wifi = nx7::wifi;

constexpr const char* kUA = "VLM-NX7-ControlPanel/2.0.0";

struct Rig {
  std::unique_ptr<sim::Module> module;
  Rig() {
    auto m = sim::Module::Start(std::make_shared<sim::Panel>(sim::PanelOptions{}));
    if (!m) die(m.error().message());
    module = std::move(*m);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Every action is followed by a state read 150 ms later, one for all the actions made
// meanwhile; a pause between actions (untimed, the same for the bare loop) keeps the
// pace a human one.
constexpr auto kActionGap = std::chrono::milliseconds(5);
constexpr int64_t kActions = 400;

void pause(benchmark::State& state) {
  state.PauseTiming();
  std::this_thread::sleep_for(kActionGap);
  state.ResumeTiming();
}

// Two values in turn, so that every action changes the panel.
int64_t brightnessAt(int64_t i) { return (i & 1) ? 120 : 121; }

// The hand-written side: one easy handle, reused.
class BareCurl {
 public:
  BareCurl() {
    h_ = curl_easy_init();
    if (!h_) die("curl_easy_init failed");
    curl_easy_setopt(h_, CURLOPT_USERAGENT, kUA);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 4000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &BareCurl::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareCurl() {
    curl_easy_cleanup(h_);
    if (headers_) curl_slist_free_all(headers_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  void forGet(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
  }
  void forPost(const std::string& url, const std::string& token) {
    if (headers_) curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, ("X-NX7-Token: " + token).c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
  }
  void setBody(const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  // One exchange; dies on anything but 200.
  const std::string& perform() {
    body_.clear();
    if (CURLcode rc = curl_easy_perform(h_); rc != CURLE_OK) die(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) die("HTTP " + std::to_string(code) + ": " + body_.substr(0, 80));
    return body_;
  }

 private:
  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

void BM_WiFiAction(benchmark::State& state) {
  auto d = wifi::Device::Open(rig().module->address(), "bench", kUA, std::make_shared<NullEmitter>());
  if (!d) die(d.error().message());
  int64_t i = 0;
  for (auto _ : state) {
    if (auto r = (*d)->SetBrightness(brightnessAt(i++)); !r) die(r.error().message());
    pause(state);
  }
  (*d)->Close();
}

void BM_BareCurlPost(benchmark::State& state) {
  BareCurl c;
  c.forGet(rig().module->url() + "/api/state");
  const auto st = nlohmann::json::parse(c.perform(), nullptr, false);
  if (!st.is_object() || !st.contains("token") || !st["token"].is_string()) die("no token in the state");
  c.forPost(rig().module->url() + "/api/panel", st["token"].get<std::string>());
  // The bodies the device sends for the same actions.
  const std::string bodies[2] = {
      nlohmann::json{{"action", "brightness"}, {"value", brightnessAt(0)}}.dump(),
      nlohmann::json{{"action", "brightness"}, {"value", brightnessAt(1)}}.dump(),
  };
  int64_t i = 0;
  for (auto _ : state) {
    c.setBody(bodies[i++ & 1]);
    benchmark::DoNotOptimize(c.perform());
    pause(state);
  }
}

void BM_StateRead(benchmark::State& state) {
  wifi::Client c(rig().module->address(), kUA, wifi::kRequestLimit);
  const auto ctx = core::Context::background();
  for (auto _ : state) {
    auto s = c.State(ctx);
    if (!s) die(s.error().message());
    benchmark::DoNotOptimize(s);
  }
}

void BM_BareCurlGet(benchmark::State& state) {
  BareCurl c;
  c.forGet(rig().module->url() + "/api/state");
  for (auto _ : state) benchmark::DoNotOptimize(c.perform());
}

BENCHMARK(BM_WiFiAction)->UseRealTime()->Iterations(kActions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Iterations(kActions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateRead)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlGet)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Prints the ratios after the usual table (medians when repeated).

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  nx7::bench::program = "bench_wifi";
  nx7::bench::RatioReporter reporter({
      {"action: wifi::Device / bare POST", "BM_WiFiAction", "BM_BareCurlPost"},
      {"state read: wifi::Client / bare GET", "BM_StateRead", "BM_BareCurlGet"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  rig().module->Stop();
  curl_global_cleanup();
  return 0;
}
