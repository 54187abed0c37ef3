// The network search of the service against a scripted network (the fake backend's
// Discover): background and manual searches, cancelling, hosts added by hand.
#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include "eventually.h"
#include "fakes.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

using namespace std::chrono_literals;
using testing::EmptyBackend;
using testing::RecordingEvents;
using ::nx7::testing::eventually;

core::NetDevice module(std::string host, std::string mac, bool v2 = true) {
  core::NetDevice f;
  f.Host = std::move(host);
  f.MAC = std::move(mac);
  f.Serial = "S-" + f.MAC;
  f.Product = 1;
  f.V2 = v2;
  return f;
}

std::vector<std::string> cardIDs(Panel& p) {
  std::vector<std::string> ids;
  auto cards = p.Devices().value();
  for (const auto& c : cards) ids.push_back(c.ID);
  return ids;
}

class Search : public ::testing::Test {
 protected:
  // Searches block inside Discover until released (or their context ends).
  void holdSearches() {
    be.discoverHook = [this](const core::Context& ctx) {
      ++entered;
      auto wake = ctx.onCancel([this] {
        std::lock_guard lk(gateMu);
        gateCv.notify_all();
      });
      std::unique_lock lk(gateMu);
      gateCv.wait_for(lk, 10s, [&] { return open || ctx.done(); });
    };
  }
  void release() {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
  std::unique_ptr<Panel> make() { return std::make_unique<Panel>(be, ev, "", "test"); }
  // A service whose first background search has ended, so no background search (and its
  // replacing of the list) runs during the test; the next one is 20 s away.
  std::unique_ptr<Panel> settled() {
    auto p = make();
    EXPECT_TRUE(eventually([&] {
      auto st = p->NetSearchState();
      return st.Seq >= 1 && st.Running.empty();
    }));
    return p;
  }

  EmptyBackend be;
  RecordingEvents ev;
  std::atomic<int> entered{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
};

TEST_F(Search, StartingBeginsABackgroundSearchAndTheNextFollowsAfterThePause) {
  holdSearches();
  be.setNet({module("vlm-nx.local", "m1")});
  auto p = make();
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  EXPECT_EQ(p->NetSearchState().Running, "background");
  EXPECT_EQ(p->NetSearchState().State, "idle");
  p->setSearchPause(100ms);
  release();
  ASSERT_TRUE(eventually([&] { return entered >= 2; }));
  auto s = p->NetSearchState();
  EXPECT_GE(s.Seq, 1);
  EXPECT_EQ(s.State, "ok");
  EXPECT_FALSE(s.Manual);
  EXPECT_EQ(s.Found, 1);
  EXPECT_EQ(s.Finished.size(), 20u);  // 2026-12-14T13:05:09Z
  EXPECT_EQ(s.Finished.back(), 'Z');
  // The default host name is probed first.
  EXPECT_EQ(be.searches().front().front(), "vlm-nx.local");
}

TEST_F(Search, AManualSearchPushesTheBackgroundOneAsideAndRuns) {
  holdSearches();
  auto p = make();
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  std::vector<core::NetSearch> seen;
  be.setNet({module("vlm-nx.local", "m1")});
  // The background search ends cancelled; the manual one waits in the hook too.
  auto manual = std::async(std::launch::async, [&] { return p->SearchNetwork(); });
  ASSERT_TRUE(eventually([&] { return entered == 2; }));
  auto between = p->NetSearchState();
  EXPECT_EQ(between.Seq, 1);
  EXPECT_EQ(between.State, "cancelled");
  EXPECT_FALSE(between.Manual);
  EXPECT_EQ(between.Running, "manual");
  release();
  auto r = manual.get();
  EXPECT_EQ(r.Seq, 2);
  EXPECT_EQ(r.State, "ok");
  EXPECT_TRUE(r.Manual);
  EXPECT_EQ(r.Found, 1);
}

TEST_F(Search, CancelEndsTheRunningSearchAndEveryWaitingOne) {
  holdSearches();
  auto p = make();
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  auto first = std::async(std::launch::async, [&] { return p->SearchNetwork(); });
  ASSERT_TRUE(eventually([&] { return entered == 2; }));  // running, holding the token
  auto second = std::async(std::launch::async, [&] { return p->SearchNetwork(); });
  auto third = std::async(std::launch::async, [&] { return p->SearchNetwork(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->NetSearchState().Running, "manual");
  p->CancelSearch();
  for (auto* f : {&first, &second, &third}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    auto r = f->get();
    EXPECT_EQ(r.State, "cancelled");
    EXPECT_TRUE(r.Manual);
    EXPECT_EQ(r.Found, 0);
  }
  EXPECT_EQ(entered, 2);  // the waiting searches never ran
  EXPECT_EQ(p->NetSearchState().Running, "");
  // A later search is not touched by the earlier cancel.
  release();
  EXPECT_EQ(p->SearchNetwork().State, "ok");
}

TEST_F(Search, OutcomesAndTheListOfFinds) {
  auto p = settled();
  be.setNet({module("vlm-nx.local", "m1"), module("10.0.0.7", "m2", false)});
  auto r = p->SearchNetwork();
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Found, 2);
  EXPECT_EQ(r.Unusable, 1);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M1", "panel:S-M2"}));

  // Finds and an error together: still "ok", with the reason.
  be.setNet({module("vlm-nx.local", "m1")}, core::fail("no broadcast"));
  r = p->SearchNetwork();
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Error, "no broadcast");
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M1"}));  // the list was replaced

  // Nothing and an error: failed, the list kept.
  be.setNet({}, core::fail("no broadcast"));
  r = p->SearchNetwork();
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Error, "no broadcast");
  EXPECT_EQ(r.Found, 0);
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M1"}));

  // Nothing and no error: the module went away.
  be.setNet({});
  EXPECT_EQ(p->SearchNetwork().State, "ok");
  EXPECT_TRUE(cardIDs(*p).empty());
}

TEST_F(Search, AddHostProbesTheHostNowAndEveryLaterSearchToo) {
  auto p = settled();
  EXPECT_EQ(p->AddHost("  ").error().message(), "enter a host name or IP address");
  EXPECT_EQ(p->AddHost("http://10.0.0.9/").error().message(), "no NX7 WiFi module answers at 10.0.0.9");

  be.setNet({module("10.0.0.9", "m9")});
  auto f = p->AddHost(" http://10.0.0.9/status ");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->MAC, "m9");
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M9"}));
  p->SearchNetwork();
  auto hosts = be.searches().back();
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "10.0.0.9"), hosts.end());
  // Added by hand, a host is probed alone; a search also listens for broadcasts.
  auto reaches = be.searchReaches();
  auto searches = be.searches();
  for (size_t i = 0; i < searches.size(); ++i) {
    bool byHand = searches[i] == std::vector<std::string>{"10.0.0.9"};
    EXPECT_EQ(reaches[i], byHand ? wifi::Reach::HostsOnly : wifi::Reach::HostsAndBroadcast) << i;
  }
}

TEST_F(Search, AModuleFoundByNameKeepsItsNameWhenItAnswersAtItsAddress) {
  auto p = settled();
  be.setNet({module("roof.local", "m1")});
  p->SearchNetwork();
  be.setNet({module("10.0.0.5", "m1")});
  ASSERT_TRUE(p->AddHost("10.0.0.5"));
  auto cards = p->Devices().value();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Address, "roof.local");

  // A usable entry is never replaced by an unusable answer of the same module.
  be.setNet({module("10.0.0.6", "m1", false)});
  ASSERT_TRUE(p->AddHost("10.0.0.6"));
  cards = p->Devices().value();
  EXPECT_EQ(cards[0].Address, "roof.local");
  EXPECT_EQ(cards[0].Note, "");
}

TEST_F(Search, AHostAddedWhileASearchRunsSurvivesThatSearchsEnd) {
  // Only the first search (the background one at start) waits in the hook; it
  // already holds its list of finds, which does not have the added module.
  be.discoverHook = [this](const core::Context& ctx) {
    if (++entered > 1) return;
    auto wake = ctx.onCancel([this] {
      std::lock_guard lk(gateMu);
      gateCv.notify_all();
    });
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, 10s, [&] { return open || ctx.done(); });
  };
  be.setNet({module("vlm-nx.local", "m1")});
  auto p = make();
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  be.setNet({module("10.0.0.9", "m9")});
  ASSERT_TRUE(p->AddHost("10.0.0.9"));
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M9"}));
  release();
  ASSERT_TRUE(eventually([&] { return p->NetSearchState().Seq >= 1; }));
  const auto s = p->NetSearchState();
  EXPECT_EQ(s.State, "ok");
  EXPECT_EQ(s.Found, 2);
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M1", "panel:S-M9"}));
  // The next search decides again: one that does not find it drops it.
  be.setNet({module("vlm-nx.local", "m1")});
  EXPECT_EQ(p->SearchNetwork().State, "ok");
  EXPECT_EQ(cardIDs(*p), (std::vector<std::string>{"panel:S-M1"}));
}

TEST_F(Search, ASearchThatThrowsGivesTheTokenBackAndTheLoopGoesOn) {
  // The first search cannot make a thread (once the test let it go); the second one
  // waits until its context ends; later ones work.
  be.discoverHook = [this](const core::Context& ctx) {
    const int n = ++entered;
    if (n > 2) return;
    auto wake = ctx.onCancel([this] {
      std::lock_guard lk(gateMu);
      gateCv.notify_all();
    });
    std::unique_lock lk(gateMu);
    gateCv.wait_for(lk, 10s, [&] { return (n == 1 && open) || ctx.done(); });
    if (n == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  be.setNet({module("vlm-nx.local", "m1")});
  auto p = make();
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  p->setSearchPause(1ms);
  release();
  // The loop survived: its next background search runs.
  ASSERT_TRUE(eventually([&] { return entered == 2; }));
  auto s = p->NetSearchState();
  EXPECT_EQ(s.Seq, 1);
  EXPECT_EQ(s.State, "failed");
  EXPECT_TRUE(s.Error.starts_with("the network search could not run: ")) << s.Error;
  EXPECT_EQ(s.Running, "background");
  // The token was given back each time: a manual search pushes the background one aside and runs.
  auto manual = std::async(std::launch::async, [&] { return p->SearchNetwork(); });
  ASSERT_EQ(manual.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(manual.get().State, "ok");
}
}  // namespace
}  // namespace nx7::panel
