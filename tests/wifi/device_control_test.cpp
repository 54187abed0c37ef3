// Cover, light and heater over the network, and how often the state is read.
#include <mutex>
#include <string>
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
