// Cover, light and heater over the network, and how often the state is read.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wifi/device_fixture.h"

namespace nx7::wifi::testing {
namespace {

class DeviceControl : public DeviceTest {
 protected:
  // Commands the panel received, in order.
  void recordCommands() {
    panel->SetCommandHook([this](std::string_view c) {
      std::lock_guard lk(cmdMu);
      commands.emplace_back(c);
    });
  }
  size_t commandsStarting(std::string_view prefix) {
    std::lock_guard lk(cmdMu);
    size_t n = 0;
    for (const auto& c : commands)
      if (c.starts_with(prefix)) ++n;
    return n;
  }

  std::mutex cmdMu;
  std::vector<std::string> commands;
};

TEST_F(DeviceControl, OpenAndCloseDriveTheCover) {
  start();
  ASSERT_TRUE(dev->OpenCover());
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel open map[]"));
  ASSERT_TRUE(eventually([&] { return panel->State().position == 0; }));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Cover == "Open" && s.Position == 0; }));

  ASSERT_TRUE(dev->CloseCover());
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel close map[]"));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Cover == "Closed" && s.Position == 270; }));
  EXPECT_EQ(panel->State().position, 270);
}

TEST_F(DeviceControl, LightWithTheCoverOpenIsRefusedBeforeAnyRequest) {
  start({}, true, sim::ModuleWire::Usb);
  ASSERT_TRUE(dev->OpenCover());
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Cover == "Open"; }));
  recordCommands();
  const size_t posts = rec->count("tx", "POST /api/panel");

  auto r = dev->LightOn(1000, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::kCoverOpen));
  EXPECT_EQ(r.error().message(), "the cover is open — close it before turning on the flat light");
  EXPECT_EQ(rec->count("tx", "POST /api/panel"), posts);
  EXPECT_EQ(commandsStarting("SL"), 0u);
  EXPECT_FALSE(panel->State().light);

  // With the user's consent the module closes the cover before the light goes on.
  ASSERT_TRUE(dev->LightOn(1000, true));
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel on map[brightness:1000 confirm_close:true]"));
  EXPECT_EQ(panel->State().position, 270);
  EXPECT_TRUE(panel->State().light);
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Light && s.Brightness == 1000; }));
}

// Right after a cover action the last poll still shows the cover as it was: whether
// the light needs the cover closed first is decided from the state after the action.
TEST_F(DeviceControl, LightRightAfterACoverActionIsDecidedFromTheStateAfterIt) {
  struct Case {
    const char* name;
    std::function<Result<>(Device&)> action;
    bool asks;  // the cover-open question instead of the light
  };
  const Case cases[] = {
      {"open", [](Device& d) { return d.OpenCover(); }, true},
      {"stop while closed", [](Device& d) { return d.Stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, true, sim::ModuleWire::Usb);
    ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Cover == "Closed"; }));
    recordCommands();
    ASSERT_TRUE(c.action(*dev));
    auto r = dev->LightOn(1000, false);
    if (c.asks) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(core::kCoverOpen)) << r.error().message();
      EXPECT_EQ(rec->count("tx", "POST /api/panel on"), 0u);
      EXPECT_EQ(commandsStarting("SLON"), 0u);
      // The user agrees: the module closes the cover before the light goes on.
      ASSERT_TRUE(dev->LightOn(1000, true));
      EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel on map[brightness:1000 confirm_close:true]"));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel on map[brightness:1000 confirm_close:false]"));
    }
    EXPECT_EQ(panel->State().position, 270);
    EXPECT_TRUE(panel->State().light);
    TearDown();
    rec = std::make_shared<Recorder>();
    std::lock_guard lk(cmdMu);
    commands.clear();
  }
}

TEST_F(DeviceControl, LightActionsAndTheirLogLines) {
  start();
  // Closed cover: no question, brightness 0 never needs one either.
  ASSERT_TRUE(dev->LightOn(5000, false));
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel on map[brightness:4096 confirm_close:false]"));
  ASSERT_TRUE(dev->SetBrightness(1200));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Light && s.Brightness == 1200; }));
  ASSERT_TRUE(dev->SetBrightness(-3));
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel brightness map[value:0]"));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return !s.Light; }));
  ASSERT_TRUE(dev->LightOn(800, false));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Light; }));
  ASSERT_TRUE(dev->LightOff());
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel off map[]"));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return !s.Light; }));
}

TEST_F(DeviceControl, HeaterModes) {
  start({}, true, sim::ModuleWire::Usb);
  recordCommands();
  for (int64_t mode : {1, 3, -1}) {
    auto r = dev->SetHeater(mode);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().message(), "the heater can be enabled (automatic) or disabled");
  }
  EXPECT_EQ(commandsStarting("SHTM"), 0u);
  ASSERT_TRUE(dev->SetHeater(2));
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel heater map[value:2]"));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Heater == 2; }));
  ASSERT_TRUE(dev->SetHeater(0));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Heater == 0; }));
}

TEST_F(DeviceControl, RefusedActionIsLoggedAndReturned) {
  start();
  module->SetRefusal("the panel is busy");
  auto r = dev->Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the panel is busy");
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/panel stop map[]"));
  EXPECT_TRUE(rec->hasLog("error", "the panel is busy"));
}

TEST_F(DeviceControl, ABurstOfActionsIsFollowedByOneStateRead) {
  start();
  constexpr int kBurst = 12;
  const auto from = Clock::now();
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(dev->SetBrightness(300 + i));
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Brightness == 300 + kBurst - 1; }));
  // Long past the pause of any read an action of the burst could have scheduled.
  std::this_thread::sleep_for(4 * kRefreshAfter);
  // One follow-up read (two if the burst outlasted the pause), and perhaps one poll.
  const size_t reads = rec->statusesBetween(from, Clock::now());
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, 3u);
  EXPECT_EQ(rec->count("tx", "POST /api/panel brightness"), size_t(kBurst));
}

// Holds every status on its way out while shut, noting who sent it and what it says.
class HeldStatuses : public Recorder {
 public:
  struct Sent {
    std::thread::id by;
    int64_t brightness;
  };
  void Status(const core::Status& s) override {
    {
      std::unique_lock lk(mu_);
      sent_.push_back({std::this_thread::get_id(), s.Brightness});
      ++held_[std::this_thread::get_id()];
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      --held_[std::this_thread::get_id()];
    }
    Recorder::Status(s);
  }
  void shut(bool shut) {
    {
      std::lock_guard lk(mu_);
      open_ = !shut;
    }
    cv_.notify_all();
  }
  // Waits until a status sent by a thread that pred accepts is held (held) or sent at all.
  bool waitSent(const std::function<bool(const Sent&)>& pred, bool held, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& s : sent_)
        if (pred(s) && (!held || held_[s.by] > 0)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<Sent> sent_;
  std::map<std::thread::id, int> held_;
};

TEST_F(DeviceControl, AnActionDuringTheFollowUpReadIsReadAgain) {
  auto held = std::make_shared<HeldStatuses>();
  rec = held;
  start();
  const auto me = std::this_thread::get_id();
  // Before any action only the poller reads: its thread is told apart from here on.
  std::thread::id poller;
  ASSERT_TRUE(held->waitSent(
      [&](const HeldStatuses::Sent& s) {
        if (s.by == me) return false;
        poller = s.by;
        return true;
      },
      false, 15s));
  const auto followUp = [&](int64_t brightness) {
    return [=](const HeldStatuses::Sent& s) { return s.by != me && s.by != poller && s.brightness == brightness; };
  };

  held->shut(true);
  struct Reopen {
    HeldStatuses& h;
    ~Reopen() { h.shut(false); }
  } reopen{*held};
  ASSERT_TRUE(dev->SetBrightness(300));
  // The follow-up read has read and is held before it ends.
  ASSERT_TRUE(held->waitSent(followUp(300), true, 15s));
  ASSERT_TRUE(dev->SetBrightness(301));
  held->shut(false);
  // What that read saw may predate the second action, so another follow-up read comes
  // (the poller would show it too, but later and from its own thread).
  EXPECT_TRUE(held->waitSent(followUp(301), false, 15s));
}

TEST_F(DeviceControl, StateIsReadMoreOftenWhileTheCoverMoves) {
  start({.speed = 40.0});  // about seven seconds for a full travel
  ASSERT_TRUE(dev->OpenCover());
  const auto started = Clock::now();
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Moving; }));
  // Past the refresh that follows the action: only the poller reads from here.
  std::this_thread::sleep_for(started + 1s - Clock::now());
  const auto movingFrom = Clock::now();
  std::this_thread::sleep_for(3s);
  const size_t moving = rec->statusesBetween(movingFrom, Clock::now());
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return !s.Moving && s.Cover == "Open"; }, 20s));
  ASSERT_TRUE(dev->Status().Cover == "Open");

  const auto idleFrom = Clock::now();
  std::this_thread::sleep_for(3s);
  const size_t idle = rec->statusesBetween(idleFrom, Clock::now());
  EXPECT_GT(moving, idle) << "moving " << moving << ", idle " << idle;
  EXPECT_GT(idle, 0u);
}

}  // namespace
}  // namespace nx7::wifi::testing
