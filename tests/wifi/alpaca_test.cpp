// Alpaca discovery over real UDP, sent only to a responder on 127.0.0.1 (its own
// port; never the broadcast addresses), and the whole search against the simulated
// module with that responder standing in for the network.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "sim/module.h"
#include "sim/panel.h"
#include "reports.h"
#include "wifi/discovery.h"

namespace nx7::wifi {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUA = "VLM-NX7-ControlPanel/2.0.0";

// Answers every datagram that reaches it with the current answers, each sent `copies` times.
class Responder {
 public:
  // The port in `at` stays zero, so bind takes a free port from the kernel and getsockname reads
  // it back into port_. That way tests never collide with a fixed port that is already in use.
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // Started last, because loop reads fd_ without a lock and needs the bound socket from its
    // first pass.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The join must come before the close: loop may still be in poll or recvfrom, and a closed
  // descriptor number can be handed out again to another socket. It is explicit because the
  // jthread's own destructor would run only after this body, which is too late. The wait is short,
  // since loop looks at the stop token at least about every 10 ms when idle.
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Body and count change together under the lock, so a query is never answered with the new text
  // and the old count. An empty body, which is also the initial state, makes the responder record
  // queries without answering them.
  void answer(std::string body, int copies = 1) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    copies_ = copies;
  }
  // Returns a copy made under the lock, so a test can walk through it while loop goes on
  // appending.
  std::vector<std::string> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Options that send to this responder only.
  AlpacaOptions options(std::vector<core::Duration> rounds = {0ms}, core::Duration window = 200ms) const {
    AlpacaOptions o;
    o.port = port_;
    o.targets = [] { return std::vector<std::string>{"127.0.0.1"}; };
    o.rounds = std::move(rounds);
    o.window = window;
    return o;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and a negative value an error; both lead back to the stop check. The 10
      // ms limit is what lets the thread end when no datagram arrives.
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string body;
      int copies = 0;
      {
        std::lock_guard lk(mu_);
        // Recorded before any answer goes out. Once a round has reported an address, the query
        // behind that report is therefore already in received_.
        received_.emplace_back(buf, static_cast<size_t>(n));
        // Copied out so that the lock is not held during the sends below.
        body = body_;
        copies = copies_;
      }
      for (int i = 0; i < copies && !body.empty(); ++i)
        ::sendto(fd_, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Guards body_, copies_ and received_, which the test and loop share. fd_ and port_ are set
  // before the thread starts and need no lock.
  std::mutex mu_;
  std::string body_;
  int copies_ = 1;
  std::vector<std::string> received_;
  std::jthread thread_;
};

using testing::Reports;

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. These
// extras are the same in each call, so only the comparison of two counts means something. If the
// directory cannot be opened the result is 0.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Tries about five seconds at most (1000 waits of 5 ms) and returns early once the condition
// holds. The condition is called again for the result, so it must bear being evaluated repeatedly.
// It is needed wherever a test looks at something that another thread brings about.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

TEST(AlpacaRound, SendsTheQueryThreeTimesAndReportsEachAddressOnce) {
  Responder r;
  r.answer(R"({"AlpacaPort":80})", 2);
  Reports reports;
  const auto o = r.options();
  ASSERT_TRUE(alpacaRound(core::Context::background(), o.window, reports.fn(), o));
  EXPECT_EQ(reports.get(), std::vector<std::string>{"127.0.0.1"});
  // The responder records on its own thread, so the last query may not be in the list at the
  // moment the round returns.
  ASSERT_TRUE(eventually([&] { return r.received().size() == 3; }));
  for (const auto& q : r.received()) EXPECT_EQ(q, "alpacadiscovery1");
}

TEST(AlpacaRound, AcceptsOnlyAnObjectWithAlpacaPort80) {
  // Each row is an answer and whether its sender is reported. The member name matches in any case,
  // but the value must be the number 80, not the text "80". The last row is 626 bytes long (24
  // before the padding, 600 of it, 2 after), so a cut at 512 falls inside the padding text.
  const std::pair<std::string, bool> cases[] = {
      {R"({"AlpacaPort":80})", true},
      {R"({"alpacaport":80,"Name":"x"})", true},
      {R"({"AlpacaPort":11111})", false},
      {R"({"AlpacaPort":"80"})", false},
      {R"({"Port":80})", false},
      {"[80]", false},
      {"alpacadiscovery1", false},
      // Read up to 512 bytes: a longer answer is cut and no longer JSON.
      {R"({"AlpacaPort":80,"pad":")" + std::string(600, 'x') + "\"}", false},
  };
  Responder r;
  for (const auto& [answer, accepted] : cases) {
    r.answer(answer);
    Reports reports;
    const auto o = r.options({0ms}, 100ms);
    ASSERT_TRUE(alpacaRound(core::Context::background(), o.window, reports.fn(), o));
    EXPECT_EQ(reports.get().size(), accepted ? 1u : 0u) << answer;
  }
}

TEST(AlpacaStream, ReportsOncePerRoundAndKeepsTheFirstRoundsError) {
  Responder r;
  r.answer(R"({"AlpacaPort":80})", 2);
  {
    Reports reports;
    ASSERT_TRUE(alpacaStream(core::Context::background(), reports.fn(), r.options({0ms, 200ms, 400ms}, 150ms)));
    // Duplicates are dropped within a round, not across rounds: three rounds give the same address
    // three times, although each round received doubled answers.
    EXPECT_EQ(reports.get(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    EXPECT_TRUE(eventually([&] { return r.received().size() == 9; }));
  }
  // `fails` is whether the whole stream ends in an error, and `reports` counts the addresses
  // reported over all three rounds.
  struct Case {
    std::vector<std::vector<std::string>> targets;  // per round
    bool fails;
    size_t reports;
  };
  // Only the first round decides the result. In the first two rows it cannot send, yet the later
  // rounds still run and bring two reports along with the error. In the third row the later rounds
  // have no target, and the stream still succeeds with the one report it has.
  const Case cases[] = {
      {{{}, {"127.0.0.1"}, {"127.0.0.1"}}, true, 2},
      {{{"not-an-address"}, {"127.0.0.1"}, {"127.0.0.1"}}, true, 2},
      {{{"127.0.0.1"}, {}, {}}, false, 1},
      {{{}, {}, {}}, true, 0},
  };
  for (const auto& c : cases) {
    auto o = r.options({0ms, 150ms, 300ms}, 100ms);
    // Shared, so that each copy of the lambda advances the same counter and the test can read it
    // afterwards.
    auto round = std::make_shared<std::atomic<size_t>>(0);
    // Call number n yields the targets of round n. A fourth call would make at() throw, so the
    // stream may ask for targets once per round and no more.
    o.targets = [&c, round] { return c.targets.at((*round)++); };
    Reports reports;
    const auto res = alpacaStream(core::Context::background(), reports.fn(), o);
    EXPECT_EQ(*round, 3u);
    EXPECT_EQ(reports.get().size(), c.reports);
    ASSERT_EQ(!res, c.fails);
    if (!res) {
      EXPECT_TRUE(res.error().is(kNoBroadcast));
      EXPECT_EQ(res.error().message(),
                "the network search could not send its discovery broadcast (no network connection?)");
    }
  }
}

// One host faking answers from many senders: every query it receives is answered
// from `senders` sockets, each bound to another loopback address (127.0.1.x).
class Faker {
 public:
  explicit Faker(int senders) {
    query_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(query_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(query_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    for (int i = 0; i < senders; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i % 250) |
                                   (static_cast<uint32_t>(i / 250) << 16));
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << i;
      senders_.push_back(fd);
    }
    // Started once senders_ is complete. Nothing changes the vector while the thread runs, so loop
    // reads it without a lock.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The thread is joined before the sockets are closed, because loop uses query_ and all of
  // senders_.
  ~Faker() {
    thread_.request_stop();
    thread_.join();
    ::close(query_);
    for (int fd : senders_) ::close(fd);
  }
  AlpacaOptions options() const {
    AlpacaOptions o;
    o.port = port_;
    o.targets = [] { return std::vector<std::string>{"127.0.0.1"}; };
    o.rounds = {0ms};
    o.window = 300ms;
    return o;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{query_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[64];
      sockaddr_in to{};
      socklen_t len = sizeof to;
      if (::recvfrom(query_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), &len) < 0) continue;
      constexpr std::string_view kAnswer = R"({"AlpacaPort":80})";
      // A datagram carries the address its socket is bound to, so a single query comes back from
      // as many different hosts as there are senders. The content of the query is not looked at.
      for (int fd : senders_) ::sendto(fd, kAnswer.data(), kAnswer.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    }
  }

  int query_ = -1;
  uint16_t port_ = 0;
  std::vector<int> senders_;
  std::jthread thread_;
};

// Forty senders more than the limit answer, so the round has to stop at exactly
// kAlpacaRoundAddresses.
TEST(AlpacaRound, ReportsABoundedNumberOfAddresses) {
  Faker faker(static_cast<int>(kAlpacaRoundAddresses) + 40);
  Reports reports;
  const auto o = faker.options();
  ASSERT_TRUE(alpacaRound(core::Context::background(), o.window, reports.fn(), o));
  const auto got = reports.get();
  EXPECT_EQ(got.size(), kAlpacaRoundAddresses);
  // Each sender answers every query, so repeats do occur; none of them may take up a place among
  // the reported addresses.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST(AlpacaRound, StopsAtOnceWhenTheSearchEnds) {
  Responder r;
  r.answer(R"({"AlpacaPort":80})");
  // Taken while the responder's socket is already open, so that it appears in both counts and only
  // descriptors left behind by the rounds can make a difference.
  const size_t before = openDescriptors();
  // A window of an hour: a round that missed its end would outlast the test's time limit,
  // and the later sends, a quarter of the window apart, would show in the count.
  const auto o = r.options({0ms}, 1h);
  {
    // Cancelled from elsewhere while the round waits for more answers.
    const auto ctx = core::Context::background().withCancel();
    Reports reports;
    // Declared after ctx and reports, so it is joined before the two objects it refers to are
    // destroyed. It cancels only after the first report, when the round is certainly under way.
    std::jthread canceller([&] {
      eventually([&] { return !reports.get().empty(); });
      ctx.cancel();
    });
    // Being cancelled is no error: the round returns success and keeps what it has reported.
    EXPECT_TRUE(alpacaRound(ctx, o.window, reports.fn(), o));
    EXPECT_EQ(reports.get().size(), 1u);
  }
  {
    // A deadline ends it just the same.
    const auto ctx = core::Context::background().withTimeout(100ms);
    Reports reports;
    EXPECT_TRUE(alpacaRound(ctx, o.window, reports.fn(), o));
  }
  {
    // Between rounds: the stream ends without the later rounds.
    const auto ctx = core::Context::background().withCancel();
    Reports reports;
    std::jthread canceller([&] {
      eventually([&] { return !reports.get().empty(); });
      ctx.cancel();
    });
    EXPECT_TRUE(alpacaStream(ctx, reports.fn(), r.options({0ms, 1h, 2h}, 1h)));
  }
  // One query from each of the three blocks. The second send of a round with an hour's window
  // would come only after 15 minutes.
  EXPECT_EQ(r.received().size(), 3u);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Broadcast, DirectedAddressOfAnInterface) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
      {"192.168.1.20", "255.255.255.255", "192.168.1.20"},
      {"nx7.local", "255.255.255.0", ""},
  };
  for (const auto& [address, mask, want] : cases) EXPECT_EQ(DirectedBroadcast(address, mask), want);
}

// ---- the whole search over loopback ----

class Search : public ::testing::Test {
 protected:
  // Each test gets its own panel and module, so a setting such as SetLooseForms does not carry
  // over to the next one.
  void SetUp() override {
    panel = std::make_shared<sim::Panel>(sim::PanelOptions{});
    auto m = sim::Module::Start(panel);
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when no module was stored.
    if (module) module->Stop();
  }
  // Runs discover with the module's address as the one known host, the real probe, and `o` for the
  // broadcast part. The lambdas refer to `o`, `mu` and `found`, so they must not be called once
  // discover has returned.
  Discovery run(const AlpacaOptions& o, std::vector<core::NetDevice>* found) {
    std::mutex mu;
    return discover(
        core::Context::background(), {module->address()}, kSearchLimit,
        [](const core::Context& ctx, const std::string& host) {
          // Every host here is an address: a name lookup would be a fault.
          ProbeOptions po;
          po.resolve = [](const core::Context&, const std::string& name) -> core::Result<std::vector<std::string>> {
            return core::fail("unexpected lookup of " + name);
          };
          return probeHost(ctx, host, kUA, po);
        },
        [&o](const core::Context& ctx, const ReportAddress& report) { return alpacaStream(ctx, report, o); },
        [&](const core::NetDevice& d) {
          std::lock_guard lk(mu);
          found->push_back(d);
        },
        10ms);
  }

  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::Module> module;
};

TEST_F(Search, FindsTheModuleWhileTheBroadcastIsAnswered) {
  Responder r;
  r.answer(R"({"AlpacaPort":80})");
  std::vector<core::NetDevice> found;
  const auto res = run(r.options({0ms, 100ms}, 100ms), &found);
  ASSERT_TRUE(res.err) << res.err.error().message();
  ASSERT_EQ(res.Devices.size(), 1u);
  EXPECT_EQ(res.Devices[0].Host, module->address());
  EXPECT_EQ(res.Devices[0].MAC, "nx7w-3c71bf0a12e4");
  EXPECT_TRUE(res.Devices[0].V2);
  // What was handed out one by one during the search equals the final list, in content and order.
  EXPECT_EQ(found, res.Devices);
  // Both rounds went out (three queries each); the answering address, where no module
  // listens on port 80, is no find.
  EXPECT_TRUE(eventually([&] { return r.received().size() == 6; }));
}

// A module that writes its answers in other forms ("cover":"closed", 0/1 flags, 270.0)
// is found and usable.
TEST_F(Search, FindsAModuleThatWritesOtherForms) {
  module->SetLooseForms(true);
  AlpacaOptions o;
  // With no targets nothing is broadcast, so the module can be found only through the address that
  // run passes in. The result's error is not checked here, as the missing broadcast has its own
  // test below.
  o.targets = [] { return std::vector<std::string>{}; };
  o.rounds = {0ms};
  o.window = 50ms;
  std::vector<core::NetDevice> found;
  const auto res = run(o, &found);
  ASSERT_EQ(res.Devices.size(), 1u);
  EXPECT_EQ(res.Devices[0].MAC, "nx7w-3c71bf0a12e4");
  EXPECT_TRUE(res.Devices[0].V2);
  EXPECT_EQ(res.Devices[0].Note, "");
  EXPECT_EQ(res.Devices[0].Product, 1);
}

TEST_F(Search, WithoutANetworkInterfaceReturnsTheFindsAndTheError) {
  AlpacaOptions o;
  o.targets = [] { return std::vector<std::string>{}; };
  o.rounds = {0ms, 50ms, 100ms};
  o.window = 50ms;
  std::vector<core::NetDevice> found;
  const auto res = run(o, &found);
  // `err` is true when there is no error, so this asserts that there is one. The device found by
  // its address must still be returned beside it.
  ASSERT_FALSE(res.err);
  EXPECT_TRUE(res.err.error().is(kNoBroadcast));
  ASSERT_EQ(res.Devices.size(), 1u);
  EXPECT_EQ(res.Devices[0].Host, module->address());
}

}  // namespace
}  // namespace nx7::wifi
