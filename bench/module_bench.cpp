// The module envelope over the panel's bulk stream: the module install through the
// session against the same bytes sent by hand (begin, BulkSend, finish) on the same link
// in the same run. Both ride the mockup's dual-route panel and its module.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "backend/sim/sim.h"
#include "bench_util.h"
#include "panel/panel.h"
#include "session/mailbox.h"
#include "session/session.h"
#include "tools/pack/pack.h"

namespace nx7::panel {

// Both benchmarks use one mockup panel, which rig() opens over USB and loads with a signed
// package. InstallProbe takes the session, the envelope and the install call itself from that
// panel's install context. The install is timed between two flash events that TimedEvents records,
// the hand sequence by a clock around its own calls. Both hand their seconds to the library as
// manual time, and main() prints the ratio.
struct InstallProbe {
  static std::string moduleUSB(Panel& p, bool reinstall) {
    auto c = p.installContext();
    return p.moduleUSB(c.sess, c.pkg->Sys, reinstall, c);
  }
  static std::shared_ptr<session::Session> session(Panel& p) { return p.installContext().sess; }
  static std::string envelope(Panel& p) {
    auto c = p.installContext();
    auto e = sysbundle::Envelope(c.pkg->Sys, sysbundle::kEnvelopeModule);
    return e ? *e : std::string();
  }
};

}  // namespace nx7::panel

namespace {

using namespace nx7;
using Clock = std::chrono::steady_clock;

// The size is repeated as "256 KiB" in the label in main(), so change both together.
constexpr size_t kModuleApp = 256 * 1024;

// Flash events with the time they arrived; everything else is dropped.
class TimedEvents final : public panel::Events {
 public:
  void Device(const core::DeviceInfo&) override {}
  void Log(const core::LogLine&) override {}
  void Lost(const std::string&) override {}
  void Status(const core::Status&) override {}
  // The two texts must match the install's messages exactly, since they are the only marks of its
  // start and end here. A later event overwrites the earlier time, so each install leaves its own
  // pair.
  void Flash(const core::FlashEvent& e) override {
    std::lock_guard lk(mu);
    if (e.Message == "Starting the module update session…") start = Clock::now();
    if (e.Message == "Verifying…") verifying = Clock::now();
  }
  // Guards start and verifying, which Flash writes and BM_ModuleInstall reads.
  std::mutex mu;
  Clock::time_point start, verifying;
};

// The panel is built on the backend, the event sink and the folder, so it is declared last and the
// destructor resets it before removing the folder.
struct Rig {
  std::unique_ptr<backend::Backend> be = backend::makeSim("bench");
  TimedEvents ev;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nx7-module-bench-" + std::to_string(::getpid()));
  std::unique_ptr<panel::Panel> p;

  Rig() {
    std::filesystem::create_directories(dir);
    p = std::make_unique<panel::Panel>(*be, ev, dir.string(), "bench");
    panel::ModuleInstallTiming t;
    t.statusPoll = std::chrono::milliseconds(50);
    t.accessoryPoll = std::chrono::milliseconds(100);
    p->setModuleInstallTiming(t);
    auto d = p->ConnectRoute("panel:E6614C311B7A6C03", "usb");
    // Two results are fatal here: an error, and a call that succeeded but returned false.
    if (!d || !*d) bench::die("the mockup's dual-route panel did not open");
    const auto& keys = backend::MockupSigningKeys();
    if (keys.empty()) bench::die("no mockup signing key");
    pack::Info info;
    info.espVersion = "1.3.0";
    // Drops the last four characters of the key's name, so "abcd.pem" would give "abcd". The id
    // and the key text passed below must come from the same entry.
    const std::string kid = keys.front().name.substr(0, keys.front().name.size() - 4);
    auto v = p->LoadPackage("bench.vlm", pack::SystemPackage(info, pack::DemoImages(info, 4096, kModuleApp),
                                                             keys.front().text, kid));
    if (!v) bench::die(v.error().message());
  }
  ~Rig() {
    p.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on first use. Its destructor runs at exit, and also when die() ends the program after
// construction, because std::exit destroys finished statics.
Rig& rig() {
  static Rig r;
  return r;
}

// The install's transfer: from the session's start to the module's verification.
void BM_ModuleInstall(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    const auto result = panel::InstallProbe::moduleUSB(*r.p, true);
    // moduleUSB reports its outcome as text, and only this exact string counts as success.
    if (result != "Installed and verified") bench::die("module install: " + result);
    std::lock_guard lk(r.ev.mu);
    // Whatever the install does before the first event or after the second is left out: a gap of
    // 1.25 s is shown as 1250 ms however long the whole call took.
    state.SetIterationTime(std::chrono::duration<double>(r.ev.verifying - r.ev.start).count());
  }
}

// The same envelope by hand: begin, BulkSend, finish; then the session is dropped.
void BM_ModuleByHand(benchmark::State& state) {
  auto& r = rig();
  auto sess = panel::InstallProbe::session(*r.p);
  const std::string env = panel::InstallProbe::envelope(*r.p);
  // The module calls travel through the same session that carries the bulk data, and the lambda's
  // copy of the pointer keeps it alive.
  auto mod = panel::MailboxCaller([sess](std::string_view q, core::Duration l) { return sess->Mailbox(q, l); });
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)sess->Quiet("GACC");  // as the install asks before it begins
    auto begun = mod.ModuleCall("update.begin",
                                {{"size", env.size()}, {"format", "components-v1"}, {"transport", "usb-bulk-v2"},
                                 {"baud", 921600}, {"reinstall_esp", true}},
                                std::chrono::seconds(20));
    if (!begun) bench::die("update.begin: " + begun.error().message());
    // This number ties the bulk transfer, the finish and the abort to the update just begun.
    const uint32_t sid = (*begun)["session"].get<uint32_t>();
    auto sent = sess->BulkSend(sid, env, nullptr);
    // Err is a result, not a flag: it tests false when the transfer failed.
    if (!sent.Err) bench::die("BulkSend: " + sent.Err.error().message());
    auto fin = mod.ModuleCall("update.finish", {{"session", sid}}, std::chrono::seconds(20));
    if (!fin) bench::die("update.finish: " + fin.error().message());
    // The time is taken before the abort, so dropping the session is not counted, while the query
    // ahead of update.begin is.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    (void)mod.ModuleCall("update.abort", {{"session", sid}}, std::chrono::seconds(10));
  }
}

// With manual time the reported real time, which the ratio also uses, is the sum given to
// SetIterationTime.
BENCHMARK(BM_ModuleByHand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleInstall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::nx7::bench::program = "bench_module";
  ::nx7::bench::RatioReporter reporter({
      {"module envelope 256 KiB: moduleUSB / hand sequence", "BM_ModuleInstall", "BM_ModuleByHand"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
