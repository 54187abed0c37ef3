// The network search with injected probes and broadcasts, and the host probe against
// the simulated module (and a scripted one) over loopback.
#include "wifi/discovery.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sim/module.h"
#include "sim/panel.h"
#include "wifi/client.h"

namespace nx7::wifi {
namespace {

using namespace std::chrono_literals;
using core::NetDevice;

constexpr std::string_view kUA = "VLM-NX7-ControlPanel/2.0.0";

// An unusable find differs in two ways, V2 false and a note set, and either one alone is enough
// for Usable to refuse it.
NetDevice find(std::string host, std::string mac, bool usable = true) {
  NetDevice d;
  d.Host = std::move(host);
  d.MAC = std::move(mac);
  d.V2 = usable;
  if (!usable) d.Note = std::string(kOldFirmwareNote);
  return d;
}

// Keeps the order of the finds, so comparing the result with a list checks the order as well as
// the hosts.
std::vector<std::string> hostsOf(const std::vector<NetDevice>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Host);
  return out;
}

// A fake network: what each host answers, how often each was asked, and what `found` saw.
class World {
 public:
  // host → the find it answers with; other hosts fail.
  std::map<std::string, NetDevice> answers;
  // A host whose probe waits until `found` was called this often (ordering finds).
  std::map<std::string, int> waitForFound;

  // The returned callback keeps a pointer to this World, which must outlive the search. Each
  // attempt is counted before it waits or answers, so failed attempts count too.
  Probe probe() {
    return [this](const core::Context& ctx, const std::string& host) -> core::Result<NetDevice> {
      // Copied out under the lock and used after it: waitFound takes mu_ itself and would deadlock
      // if it were still held here.
      int need = 0;
      {
        std::unique_lock lk(mu_);
        ++asked_[host];
        if (auto it = waitForFound.find(host); it != waitForFound.end()) need = it->second;
      }
      if (need > 0 && !waitFound(need, ctx)) return core::fail("search ended");
      // Read without the lock, so a test fills answers before it starts the search and leaves the
      // map alone until the search is over.
      auto it = answers.find(host);
      if (it == answers.end()) return core::fail(host + ": no answer");
      return it->second;
    };
  }
  Found found() {
    return [this](const NetDevice& d) {
      {
        std::lock_guard lk(mu_);
        found_.push_back(d);
      }
      // Wakes probes and broadcasts blocked in waitFound, which then count the finds again.
      cv_.notify_all();
    };
  }
  // Waits until `found` was called n times or the context ended.
  bool waitFound(int n, const core::Context& ctx) {
    // The wait looks at its condition again only when notified or timed out. Without this hook a
    // cancelled search could sit here for the full 10 s.
    auto hook = ctx.onCancel([this] { cv_.notify_all(); });
    std::unique_lock lk(mu_);
    // The wait also succeeds when the context has ended, so the count is checked once more. With n
    // = 1, no find and a cancelled context the wait gives true, but the method returns false.
    return cv_.wait_for(lk, 10s, [&] { return static_cast<int>(found_.size()) >= n || ctx.done(); }) &&
           static_cast<int>(found_.size()) >= n;
  }
  int asked(const std::string& host) {
    std::lock_guard lk(mu_);
    // A host that was never probed gives 0, but the lookup also inserts it, and it would then show
    // up in askedAll.
    return asked_[host];
  }
  std::map<std::string, int> askedAll() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::vector<NetDevice> founds() {
    std::lock_guard lk(mu_);
    return found_;
  }

 private:
  // Guards asked_ and found_ only; the two public maps are set up before the search and just read
  // during it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> asked_;
  std::vector<NetDevice> found_;
};

// A broadcast that reports the given addresses at once and then ends.
Broadcast reporting(std::vector<std::string> addresses, core::Result<> result = {}) {
  // Captures copies, so the broadcast does not depend on the arguments of the call that made it.
  // Duplicates and empty addresses are passed on as they are; sorting them out is left to
  // discover.
  return [addresses, result](const core::Context&, const ReportAddress& report) {
    for (const auto& a : addresses) report(a);
    return result;
  };
}

// A broadcast that answers nothing and lasts until the search ends.
core::Result<> silentUntilEnd(const core::Context& ctx, const ReportAddress&) {
  // The sleep ends early with the context. Returning success afterwards keeps the end of the
  // search from looking like a failed broadcast.
  ctx.sleepFor(1h);
  return {};
}

// Both finds carry the same MAC in each row, as Replaces decides between two finds of one module.
// A name against a name, or an address against an address, leaves the stored find in place, so the
// first one wins a tie.
TEST(Recorder, KeepsTheUsableFindAndPrefersANameToAnAddress) {
  struct Case {
    NetDevice stored, found;
    bool replaces;
  };
  const Case cases[] = {
      {find("192.168.1.20", "m"), find("nx7.local", "m"), true},
      {find("nx7.local", "m"), find("192.168.1.20", "m"), false},
      {find("nx7.local", "m"), find("roof.local", "m"), false},
      {find("192.168.1.20", "m"), find("192.168.1.21", "m"), false},
      // A port or brackets still make an address.
      {find("10.0.0.5:8080", "m"), find("nx7.local", "m"), true},
      {find("[fe80::1]", "m"), find("nx7.local", "m"), true},
      // Usable beats unusable whatever the hosts; never the other way round.
      {find("nx7.local", "m", false), find("192.168.1.20", "m"), true},
      {find("192.168.1.20", "m"), find("nx7.local", "m", false), false},
      // Equally unusable: the name rule still holds.
      {find("192.168.1.20", "m", false), find("nx7.local", "m", false), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replaces(c.stored, c.found), c.replaces) << c.stored.Host << " → " << c.found.Host;
  }
  // Each of the two reasons is tested alone: V2 false without a note, then a note with V2 still
  // true.
  NetDevice noV2 = find("a", "m");
  noV2.V2 = false;
  EXPECT_FALSE(Usable(noV2));
  NetDevice noted = find("a", "m");
  noted.Note = "x";
  EXPECT_FALSE(Usable(noted));
}

TEST(FirmwareOf, TakesTheVersionFromThePanelIdentity) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"(Board=Velmora.NX7, Version=1.1.4.0)", "1.1.4.0"},
      {"(Board=Velmora.NX7, Version= 1.0.14.2 )", "1.0.14.2"},
      {"Version=2.0))", "2.0)"},  // only one parenthesis goes
      {"(Board=Velmora.NX7)", ""},
      {"", ""},
  };
  for (const auto& [identity, want] : cases) EXPECT_EQ(firmwareOf(identity), want) << identity;
}

// The first three given texts differ in case, spaces and URL form but all reduce to nx7-a.local,
// and the blank one is dropped, so the search starts with two hosts.
TEST(Discover, ProbesEachHostTextOnceAndReportsFindsWhileSearching) {
  World w;
  w.answers["nx7-a.local"] = find("nx7-a.local", "A");
  w.answers["10.0.0.7"] = find("10.0.0.7", "B");
  std::atomic<bool> foundDuringSearch = false;
  // The broadcast waits for the first find before it reports, so a late `found` shows.
  Broadcast bc = [&](const core::Context& ctx, const ReportAddress& report) -> core::Result<> {
    // Stays false if no find is reported within 10 s or before the search ends, which is what a
    // search reporting only at its end would produce.
    foundDuringSearch = w.waitFound(1, ctx);
    for (auto a : {"10.0.0.7", "10.0.0.7", "nx7-a.local", "10.0.0.9", ""}) report(a);
    return {};
  };
  const auto r =
      discover(core::Context::background(), {"NX7-A.local", " nx7-a.local ", "http://nx7-a.local/", "  ", "10.0.0.9"},
               10s, w.probe(), bc, w.found(), 1ms);
  // The err member is a result, not a flag: true means the search ended without an error.
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_TRUE(foundDuringSearch);
  EXPECT_EQ(hostsOf(r.Devices), (std::vector<std::string>{"nx7-a.local", "10.0.0.7"}));
  EXPECT_EQ(hostsOf(w.founds()), (std::vector<std::string>{"nx7-a.local", "10.0.0.7"}));
  // The silent given host used its four attempts, and was not probed again for the broadcast.
  EXPECT_EQ(w.askedAll(), (std::map<std::string, int>{{"nx7-a.local", 1}, {"10.0.0.7", 1}, {"10.0.0.9", 4}}));
}

// Two hosts answer with one MAC, so one device must remain whichever is found first. The rows
// cover both orders of name and address, and a usable find against an unusable one.
TEST(Discover, KeepsOneFindPerModule) {
  struct Case {
    std::string first, second;  // the second host is probed once the first was accepted
    bool firstUsable, secondUsable;
    std::string wantHost;
    // Calls to found: 1 when the second find loses, 2 when it replaces the first and is reported
    // again.
    size_t wantFound;
  };
  const Case cases[] = {
      // Found by name and by the address of its broadcast answer: once, with the name.
      {"nx7.local", "192.168.1.20", true, true, "nx7.local", 1},
      {"192.168.1.20", "nx7.local", true, true, "nx7.local", 2},
      {"nx7.local", "192.168.1.20", false, true, "192.168.1.20", 2},
      {"192.168.1.20", "nx7.local", true, false, "192.168.1.20", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    World w;
    w.answers[c.first] = find(c.first, "3c71bf0a12e4", c.firstUsable);
    w.answers[c.second] = find(c.second, "3c71bf0a12e4", c.secondUsable);
    // Holds the second host's probe until the first find was reported; otherwise the two probes
    // would race and the expected counts would not be fixed.
    w.waitForFound[c.second] = 1;
    const bool byName = !IsAddress(c.first);
    const std::string name = byName ? c.first : c.second, address = byName ? c.second : c.first;
    const auto r = discover(core::Context::background(), {name}, 10s, w.probe(), reporting({address}), w.found(), 1ms);
    ASSERT_TRUE(r.err);
    ASSERT_EQ(r.Devices.size(), 1u);
    EXPECT_EQ(r.Devices[0].Host, c.wantHost);
    EXPECT_EQ(w.founds().size(), c.wantFound);
  }
}

TEST(Discover, TriesAGivenHostFourTimesAndABroadcastAnswerTwice) {
  World w;
  // No retry wait is passed, so this test really sleeps for about 6 s between the four attempts.
  const auto r = discover(core::Context::background(), {"silent.local"}, kSearchLimit, w.probe(),
                          reporting({"10.0.0.8"}), w.found());  // the program's own waits: 1, 2 and 3 s
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_EQ(w.asked("silent.local"), kHostAttempts);
  EXPECT_EQ(w.asked("10.0.0.8"), kAnswerAttempts);
}

// An error must not cost the caller the finds made before it. The last row has two errors at once
// and expects the cancellation to win over the failed broadcast.
TEST(Discover, ReturnsFindsTogetherWithTheError) {
  struct Case {
    std::string name;
    Broadcast broadcast;
    bool cancelCaller;  // after the first find
    // Compared with is(), so the error is recognised by its kind and not by its text.
    const core::Sentinel* want;
  };
  const Case cases[] = {
      {"broadcast failed", reporting({}, core::fail(kNoBroadcast)), false, &kNoBroadcast},
      {"caller cancelled", silentUntilEnd, true, &core::kCancelled},
      {"caller cancelled, broadcast failed too",
       [](const core::Context& ctx, const ReportAddress&) -> core::Result<> {
         // Fails only once the caller has cancelled, so both errors are present when the search
         // picks one.
         ctx.sleepFor(1h);
         return core::fail(kNoBroadcast);
       },
       true, &core::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.answers["nx7.local"] = find("nx7.local", "A");
    const auto caller = core::Context::background().withCancel();
    // Records the find first and cancels afterwards from inside the callback, so the cancellation
    // cannot come before the find it must not lose.
    Found found = [&, inner = w.found()](const NetDevice& d) {
      inner(d);
      if (c.cancelCaller) caller.cancel();
    };
    // The limit is far longer than the test should take, so it cannot be what ends the search.
    const auto r = discover(caller, {"nx7.local"}, 10min, w.probe(), c.broadcast, found, 1ms);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.err.error().is(*c.want)) << r.err.error().message();
    EXPECT_EQ(hostsOf(r.Devices), std::vector<std::string>{"nx7.local"});
  }
}

TEST(Discover, TheSearchLimitEndsItWithoutAnError) {
  World w;
  w.answers["nx7.local"] = find("nx7.local", "A");
  // The silent broadcast keeps the search open and the 1 h retry wait is far beyond the limit, so
  // only the 300 ms can end it. Running out of time is a normal end, not a kDeadline error.
  const auto r = discover(core::Context::background(), {"nx7.local", "silent.local"}, 300ms, w.probe(), silentUntilEnd,
                          w.found(), 1h);
  EXPECT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(hostsOf(r.Devices), std::vector<std::string>{"nx7.local"});
  // The wait after the first failure was cut by the limit.
  EXPECT_EQ(w.asked("silent.local"), 1);
}

TEST(Discover, CancellingEndsWaitsAndLateFindsAreKeptButNotReported) {
  World w;
  w.answers["late.local"] = find("late.local", "L");
  std::atomic<int> silentAsked = 0;
  std::atomic<bool> lateAsked = false;
  const auto caller = core::Context::background().withCancel();
  // Both probes must be running when the caller cancels. silent.local therefore waits until
  // late.local has been asked, and only then cancels.
  Probe probe = [&](const core::Context& ctx, const std::string& host) -> core::Result<NetDevice> {
    if (host == "late.local") {
      lateAsked = true;
      // Needed for the wait below: an atomic wait is woken by a notify, not by the store alone.
      lateAsked.notify_all();
      // Answers only after the search has ended.
      ctx.sleepFor(1h);
      // Succeeds although the context is over, as a probe may whose answer arrived at the last
      // moment.
      return w.answers[host];
    }
    lateAsked.wait(false);
    // Only the first attempt cancels; a wrongly made second attempt would still be counted and
    // fail the check below.
    if (++silentAsked == 1) caller.cancel();
    return core::fail("no answer");
  };
  const auto r = discover(caller, {"late.local", "silent.local"}, 10min, probe, silentUntilEnd, w.found());
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().is(core::kCancelled));
  // The 1 s wait before a second attempt was cut short.
  EXPECT_EQ(silentAsked, 1);
  // The late find is in the result, yet found was not called for it: after the cancellation the
  // caller hears of it only through the return value.
  EXPECT_EQ(hostsOf(r.Devices), std::vector<std::string>{"late.local"});
  EXPECT_TRUE(w.founds().empty());
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  // Linux lists one directory per thread here, so counting the entries counts the threads.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One host faking thousands of broadcast answers, each from another sender, twice over.
std::vector<std::string> floodOfAnswers(int senders) {
  std::vector<std::string> out;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < senders; ++i) out.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  }
  return out;
}

// Failing probes show that the number of addresses taken up is limited even when workers are free;
// hanging ones show that the number of workers is. Both are measured from inside the probe.
TEST(Discover, AFloodOfBroadcastAnswersIsProbedByABoundedPool) {
  struct Case {
    std::string name;
    bool probesHang;  // every faked sender keeps its probe busy until the search ends
  };
  const Case cases[] = {{"probes fail at once", false}, {"probes hang", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<std::string, int> asked;
    std::atomic<int> running = 0, mostRunning = 0;
    std::atomic<size_t> mostThreads = 0;
    // Taken before the search, so that threads the test process already has are not charged to it.
    const size_t threadsBefore = threadCount();
    Probe probe = [&](const core::Context& ctx, const std::string& host) -> core::Result<NetDevice> {
      const int now = ++running;
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // this value is stored or another thread has stored one at least as large.
      for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
      }
      for (size_t n = threadCount(), seen = mostThreads; n > seen && !mostThreads.compare_exchange_weak(seen, n);) {
      }
      {
        std::lock_guard lk(mu);
        ++asked[host];
      }
      core::Result<NetDevice> r = core::fail(host + ": no answer");
      if (host == "nx7.local") {
        r = find(host, "A");
      } else if (c.probesHang) {
        ctx.sleepFor(1h);
      }
      // Comes after the hang, so running counts probes that are still busy and not just those
      // being entered.
      --running;
      return r;
    };
    // With hanging probes only the search's own limit ends it.
    const auto limit = c.probesHang ? 500ms : 10min;
    // The flood makes 6000 reports of 3000 different addresses. The null found callback shows that
    // a caller may do without one.
    const auto r = discover(core::Context::background(), {"nx7.local"}, limit, probe, reporting(floodOfAnswers(3000)),
                            nullptr, 1ms);
    EXPECT_TRUE(r.err) << r.err.error().message();
    // The given host is not crowded out by the flood.
    EXPECT_EQ(hostsOf(r.Devices), std::vector<std::string>{"nx7.local"});
    EXPECT_LE(mostRunning.load(), kProbeWorkers);
    // Beyond the workers the search may use two more threads; one thread per address would go far
    // past this.
    EXPECT_LE(mostThreads.load(), threadsBefore + kProbeWorkers + 2);
    std::lock_guard lk(mu);
    // The one extra entry is the given host, which does not count against the limit for broadcast
    // addresses.
    EXPECT_LE(asked.size(), 1 + kAnswerAddressLimit);
    for (const auto& [host, n] : asked) {
      EXPECT_LE(n, host == "nx7.local" ? 1 : kAnswerAttempts) << host;
    }
  }
}

TEST(Discover, ASearchEndsAtOnceWhenCancelledDuringANameLookupThatHangs) {
  // A resolver that never watches the search, as the system's does with a silent name server.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> lookups = 0;
  // Declared after the mutex, the condition and the flag its callback uses, so it is destroyed
  // before them.
  Lookups lookupsOwner([&](const std::string& name) -> core::Result<std::vector<std::string>> {
    ++lookups;
    lookups.notify_all();
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return released; });
    return core::fail("cannot resolve " + name + ": Temporary failure in name resolution");
  });
  ProbeOptions o;
  o.resolve = lookupsOwner.resolver();
  const auto caller = core::Context::background().withCancel();
  std::jthread canceller([&] {
    // Returns once the count has left 0, so the cancellation falls while the lookup is running and
    // not before it.
    lookups.wait(0);
    caller.cancel();
  });
  const auto r = discover(
      caller, {"vlm-nx.local"}, kSearchLimit,
      [&](const core::Context& ctx, const std::string& host) { return probeHost(ctx, host, kUA, o); }, NoBroadcast,
      nullptr);
  bool stillHanging;
  {
    std::lock_guard lk(mu);
    stillHanging = !released;
    // Lets the lookup go. Destroying its owner waits for running lookups, so without this the test
    // would sit out the rest of the 30 s.
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stillHanging) << "the search waited for the name lookup";
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().is(core::kCancelled)) << r.err.error().message();
  // A cancelled search does not try the host again, so no second lookup was started.
  EXPECT_EQ(lookups.load(), 1);
}

TEST(Lookups, ACallerLeavesAHangingLookupWhenItsContextEndsAndLaterCallersShareIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> lookups = 0;
  // Held by pointer so that the test can end the owner at a chosen point, while the variables its
  // callback uses still exist.
  auto lookups_ = std::make_unique<Lookups>([&](const std::string& name) -> core::Result<std::vector<std::string>> {
    ++lookups;
    lookups.notify_all();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    if (name == "nx7.local") return std::vector<std::string>{"192.0.2.7"};
    return core::fail("cannot resolve " + name);
  });
  struct Case {
    std::string name;
    // A function and not a ready context, so that the 20 ms deadline starts when its case runs and
    // not when the table is built.
    std::function<core::Context()> ctx;
    const core::Sentinel* want;
  };
  const Case cases[] = {
      {"ended before", [] {
         auto c = core::Context::background().withCancel();
         c.cancel();
         return c;
       },
       &core::kCancelled},
      {"deadline", [] { return core::Context::background().withTimeout(20ms); }, &core::kDeadline},
  };
  // The first caller starts the lookup and leaves it when its context ends.
  const auto leaver = core::Context::background().withCancel();
  std::jthread cancel([&] {
    lookups.wait(0);
    leaver.cancel();
  });
  auto first = lookups_->Resolve(leaver, "nx7.local");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(core::kCancelled));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lookups_->Resolve(c.ctx(), "nx7.local");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  // All of them waited for the one lookup still running; nobody asked again.
  EXPECT_EQ(lookups.load(), 1);
  // A caller still waiting when it answers gets the answer.
  std::jthread answer([&] {
    // It does not matter whether this runs before or after the Resolve below begins to wait:
    // released stays true, so the lookup no longer blocks.
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  });
  auto r = lookups_->Resolve(core::Context::background(), "nx7.local");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{"192.0.2.7"});
  // Ending the owner waits for its lookups: none outlives it.
  lookups_.reset();
}

// ---- the host probe ----

class ProbeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The product number given here comes back as Product in the description of the module.
    panel = std::make_shared<sim::Panel>(sim::PanelOptions{.product = 3});
    auto m = sim::Module::Start(panel, {.name = "Roof Panel"});
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no module to stop.
    if (module) module->Stop();
  }
  std::string port() const { return std::to_string(module->port()); }

  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::Module> module;
};

// A resolver for names that must not reach the system's.
Resolver fakeResolver(std::map<std::string, std::vector<std::string>> names,
                      std::vector<std::string>* asked = nullptr) {
  // Copies the names but only points to the caller's list, which must outlive the resolver. The
  // list has no lock, so it suits one probe at a time.
  return [names, asked](const core::Context&, const std::string& name) -> core::Result<std::vector<std::string>> {
    // Noted before the name is looked up, so names that fail to resolve are listed too.
    if (asked) asked->push_back(name);
    auto it = names.find(name);
    if (it == names.end()) return core::fail("cannot resolve " + name + ": Name or service not known");
    return it->second;
  };
}

// Probes whose hosts need no name lookup: a lookup fails instead of asking the network.
ProbeOptions noLookup() {
  ProbeOptions o;
  o.resolve = fakeResolver({});
  return o;
}

TEST_F(ProbeHost, DescribesTheModuleAndItsPanel) {
  auto d = probeHost(core::Context::background(), module->address(), kUA, noLookup());
  ASSERT_TRUE(d) << d.error().message();
  // The whole struct is compared, so members not set here, the note among them, must keep their
  // defaults.
  NetDevice want;
  want.Host = module->address();
  want.Name = "Roof Panel";
  want.MAC = "nx7w-3c71bf0a12e4";
  want.Version = "2.4.1";
  want.Product = 3;
  want.Firmware = "1.1.4.0";
  want.Serial = "E6614C311B7A8F2D";
  want.BootID = module->bootId();
  want.V2 = true;
  EXPECT_EQ(*d, want);
}

TEST_F(ProbeHost, ProbesTheHostsPortAndKeepsTheHostText) {
  struct Case {
    std::string host;
    bool systemResolver;  // only for names the hosts file holds
    // Names that must reach the fake resolver. IP literals need none, and for localhost the fake
    // one is not installed, so the list stays empty there too.
    std::vector<std::string> wantAsked;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port(), false, {}},
      {"[::ffff:127.0.0.1]:" + port(), false, {}},
      {"localhost:" + port(), true, {}},
      // The name alone is resolved; its first IPv4 address here is an IPv4-mapped one.
      {"nx7-roof.example:" + port(), false, {"nx7-roof.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> asked;
    ProbeOptions o;
    if (!c.systemResolver)
      o.resolve = fakeResolver({{"nx7-roof.example", {"::1", "::ffff:127.0.0.1", "192.0.2.1"}}}, &asked);
    auto d = probeHost(core::Context::background(), c.host, kUA, o);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Host, c.host);
    EXPECT_EQ(d->MAC, "nx7w-3c71bf0a12e4");
    EXPECT_EQ(asked, c.wantAsked);
  }
}

TEST_F(ProbeHost, ModuleWithoutProtocolV2IsAFindWithANote) {
  // Old firmware is not a failed probe: the module is still described, with its MAC, and only the
  // missing V2 and the note make it unusable.
  module->SetOldFirmware(true);
  auto d = probeHost(core::Context::background(), module->address(), kUA, noLookup());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->V2);
  EXPECT_EQ(d->Note, "module firmware without protocol v2 — update the module");
  EXPECT_EQ(d->MAC, "nx7w-3c71bf0a12e4");
  EXPECT_FALSE(Usable(*d));
}

TEST(ProbeHostFails, WithoutAnIPv4AddressOrAnAnswer) {
  struct Case {
    std::string host;
    std::string want;
  };
  // The bracketed name must be refused without a lookup: had the resolver been asked, the message
  // would start with "cannot resolve".
  const Case cases[] = {
      {"[::1]:8080", "[::1]:8080 has no IPv4 address"},
      {"::1", "::1 has no IPv4 address"},
      {"v6only.example", "v6only.example has no IPv4 address"},
      {"v6only.example:8080", "v6only.example:8080 has no IPv4 address"},
      {"nowhere.example", "cannot resolve nowhere.example: Name or service not known"},
      {"[nx7.local]", "[nx7.local] has no IPv4 address"},
      {"127.0.0.1:1", "cannot reach 127.0.0.1:1: "},  // nothing listens there
  };
  for (const auto& c : cases) {
    ProbeOptions o;
    o.resolve = fakeResolver({{"v6only.example", {"fe80::1", "::1"}}});
    auto d = probeHost(core::Context::background(), c.host, kUA, o);
    ASSERT_FALSE(d) << c.host;
    EXPECT_TRUE(d.error().message().starts_with(c.want)) << d.error().message();
  }
}

// A module whose state and schema answers each case writes.
class ScriptedModule {
 public:
  ScriptedModule() {
    server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_content(state_, "application/json");
    });
    server_.Get("/api/v2/schema", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.status = schemaStatus_;
      res.set_content(R"({"version":2})", "application/json");
    });
    // Binding comes before the thread starts, so port_ is set once and host() can read it without
    // a lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Makes the listening call return; without it, joining thread_ would never end.
  ~ScriptedModule() { server_.stop(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sets both answers under one lock, so no request sees a half-written state. Call it between
  // probes, as one probe makes two separate requests.
  void answer(std::string state, int schemaStatus) {
    std::lock_guard lk(mu_);
    state_ = std::move(state);
    schemaStatus_ = schemaStatus;
  }

 private:
  std::mutex mu_;
  std::string state_;
  int schemaStatus_ = 200;
  httplib::Server server_;
  int port_ = 0;
  // Declared last, so it is joined before the server, the mutex and the state its handlers use are
  // destroyed.
  std::jthread thread_;
};

TEST(ProbeHostFails, OnAnAnswerThatIsNotAUsableModule) {
  const std::string good =
      R"({"ok":true,"token":"t","version":"2.4.1","product":"vlm-nx7-wifi","identity":"nx7w-1","boot_id":7})";
  ScriptedModule m;
  struct Case {
    std::string state;
    int schemaStatus;
    std::string want;
  };
  // The first two rows have the right product but an empty or absent identity, the third a foreign
  // product. Only the last gets as far as the schema, and its host appears twice because the inner
  // HTTP error names it as well.
  const Case cases[] = {
      {R"({"ok":true,"token":"t","version":"2.4.1","product":"vlm-nx7-wifi","identity":"","boot_id":7})", 200,
       "not an NX7 WiFi controller"},
      {R"({"ok":true,"token":"t","version":"2.4.1","product":"vlm-nx7-wifi","boot_id":7})", 200,
       "not an NX7 WiFi controller"},
      {R"({"ok":true,"product":"other-device","identity":"x"})", 200,
       m.host() + " is not a Velmora NX7 WiFi controller"},
      {good, 500, m.host() + ": schema not confirmed: " + m.host() + ": HTTP 500"},
  };
  for (const auto& c : cases) {
    m.answer(c.state, c.schemaStatus);
    auto d = probeHost(core::Context::background(), m.host(), kUA, noLookup());
    ASSERT_FALSE(d) << c.state;
    EXPECT_EQ(d.error().message(), c.want);
  }
  // The schema failure keeps its cause recognisable.
  m.answer(good, 503);
  auto d = probeHost(core::Context::background(), m.host(), kUA, noLookup());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(kHTTPStatus));
  m.answer(good, 200);
  // The same state with status 200 succeeds, so the failures with 500 and 503 came from the schema
  // answer alone.
  EXPECT_TRUE(probeHost(core::Context::background(), m.host(), kUA, noLookup()));
}

}  // namespace
}  // namespace nx7::wifi
