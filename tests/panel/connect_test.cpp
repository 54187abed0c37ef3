// Connecting and the automatic reconnect, against a simulated panel served on a
// pseudo-terminal and opened by the real serial code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fakes.h"
#include "pty_backend.h"
#include "panel/panel.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingEvents;

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<Panel>(be, ev, "", "test");
    p->setReconnectTiming(50ms, 3s);
  }
  void TearDown() override { p.reset(); }
  bool hasLog(const std::string& text) {
    auto logs = ev.of("log");
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }

  PtyBackend be;
  RecordingEvents ev;
  std::unique_ptr<Panel> p;
};

TEST_F(Connect, FailuresOfTheConnectTable) {
  EXPECT_EQ(p->ConnectRoute("boot:/media/u/RPI-RP2", "").error().message(),
            "this NX7 is in update mode — install a firmware with Recovery on the Device tab");
  EXPECT_EQ(p->ConnectRoute("panel:NOPE", "").error().message(), "this panel is no longer listed — search again");
  EXPECT_EQ(p->ConnectRoute(kCard, "wifi").error().message(),
            "this panel's WiFi module was not found on the network");
  ASSERT_TRUE(p->acquire(kBusyCalibration));
  EXPECT_EQ(p->ConnectRoute(kCard, "").error().message(), "wait — calibration in progress");
  p->release(kBusyCalibration);
  EXPECT_EQ(p->Busy(), "");
}

TEST_F(Connect, OpensRemembersAndReopensTheOpenCard) {
  auto d = p->ConnectRoute(kCard, "");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->CardID, kCard);
  EXPECT_EQ((*d)->Conn, "usb");
  EXPECT_TRUE(hasLog("info Connecting to " + be.path() + "…"));
  EXPECT_EQ(p->Busy(), "");
  EXPECT_TRUE(p->Status().Connected);
  auto cards = p->Devices();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_TRUE(cards->front().Open);
  EXPECT_EQ(cards->front().OpenRoute, "usb");
  EXPECT_TRUE(cards->front().Saved);
  // Connecting the open card closes it and opens it again (the port is free again).
  auto again = p->ConnectRoute(kCard, "usb");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(p->known().at(kCard).Explicit);
  EXPECT_EQ(p->known().at(kCard).Route, "usb");
}

TEST_F(Connect, UnplugWhileIdleReconnectsWithoutLost) {
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  be.unplug();
  ASSERT_TRUE(eventually([&] { return p->Busy() == kBusyReconnecting; }));
  EXPECT_FALSE(p->Status().Connected);
  be.plug();
  ASSERT_TRUE(eventually([&] { return hasLog("info Reconnected"); }));
  EXPECT_TRUE(eventually([&] { return p->Busy().empty() && p->Status().Connected; }));
  EXPECT_TRUE(ev.of("lost").empty());
  EXPECT_FALSE(ev.of("device").empty());
  EXPECT_EQ(ev.devices().back().CardID, kCard);
}

TEST_F(Connect, DeadlineReportsLostAndLeavesNothingBusy) {
  p->setReconnectTiming(50ms, 400ms);
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  be.unplug();
  ASSERT_TRUE(eventually([&] { return !ev.of("lost").empty(); }));
  EXPECT_EQ(ev.of("lost").size(), 1u);
  EXPECT_EQ(p->Busy(), "");
  EXPECT_FALSE(p->Device().has_value());
}

TEST_F(Connect, DisconnectDuringTheWaitEndsTheReconnectSilently) {
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  be.unplug();
  ASSERT_TRUE(eventually([&] { return p->Busy() == kBusyReconnecting; }));
  p->Disconnect();
  EXPECT_EQ(p->Busy(), "");
  auto devicesBefore = ev.of("device").size();
  be.plug();
  std::this_thread::sleep_for(300ms);  // several reconnect rounds would have passed
  EXPECT_TRUE(ev.of("lost").empty());
  EXPECT_EQ(ev.of("device").size(), devicesBefore);
  EXPECT_FALSE(p->Device().has_value());
}

// A loss during another operation never overwrites its busy name, and the
// reconnect never clears it.
TEST_F(Connect, ReconnectLeavesAnotherOperationsBusyNameAlone) {
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  ASSERT_TRUE(p->acquire(kBusyRestoring));
  be.unplug();
  ASSERT_TRUE(eventually([&] {
    for (auto& l : ev.of("log")) {
      if (l.starts_with("warn Connection lost (")) return true;
    }
    return false;
  }));
  EXPECT_EQ(p->Busy(), kBusyRestoring);
  be.plug();
  ASSERT_TRUE(eventually([&] { return hasLog("info Reconnected"); }));
  EXPECT_EQ(p->Busy(), kBusyRestoring);
  p->release(kBusyRestoring);
  EXPECT_EQ(p->Busy(), "");
}

// A reopen that a disconnect overtook never installs its session, and the port
// it opened is closed again.
TEST_F(Connect, DisconnectDuringAReopenNeverInstallsTheSession) {
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  be.unplug();
  ASSERT_TRUE(eventually([&] { return p->Busy() == kBusyReconnecting; }));
  be.closeGate();
  int before = be.dials;
  be.plug();
  be.waitDials(before + 1);  // the reconnect is inside Dial now
  p->Disconnect();
  be.openGate();
  std::this_thread::sleep_for(500ms);  // the reopen finishes and must give up
  EXPECT_FALSE(p->Device().has_value());
  EXPECT_FALSE(p->Status().Connected);
  EXPECT_FALSE(hasLog("info Reconnected"));
  // No session kept the port: it opens again.
  EXPECT_TRUE(eventually([&] { return transport::OpenSerial(be.path()).has_value(); }, 3s));
}

// The reconnect's attempt begins where the lost device is cleared: at no moment
// after a loss is the service idle (a connect there would race the reconnect).
TEST_F(Connect, ALossIsReconnectingFromTheMomentTheDeviceIsCleared) {
  ASSERT_TRUE(p->ConnectRoute(kCard, ""));
  std::atomic<bool> stop{false};
  std::atomic<int> idleSeen{0};
  std::thread watcher([&] {
    while (!stop) {
      if (p->Device().has_value()) continue;
      const std::string busy = p->Busy();
      if (busy.empty() && !p->Device().has_value()) ++idleSeen;
    }
  });
  be.unplug();
  ASSERT_TRUE(eventually([&] { return p->Busy() == kBusyReconnecting; }));
  std::this_thread::sleep_for(200ms);
  stop = true;
  watcher.join();
  EXPECT_EQ(idleSeen.load(), 0) << "the service was idle between the loss and its reconnect";
  be.plug();
  EXPECT_TRUE(eventually([&] { return hasLog("info Reconnected") && p->Busy().empty(); }));
}

// A light-on that waits for the cover when the user disconnects ends quietly: its
// last status goes through a relay the session still holds. The light-on is held
// inside its first status event until the disconnect has finished.
class HoldingEvents : public RecordingEvents {
 public:
  void Status(const core::Status& s) override {
    RecordingEvents::Status(s);
    if (s.Operation.empty() || std::this_thread::get_id() != lightOnThread) return;
    std::unique_lock lk(m);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::thread::id lightOnThread;
  bool held = false;
  bool released = false;
};

TEST(ConnectRelay, DisconnectWhileALightOnWaitsForTheCover) {
  PtyBackend be;
  be.panel->SetPosition(0);
  HoldingEvents ev;
  Panel p(be, ev, "", "test");
  ASSERT_TRUE(p.ConnectRoute(kCard, ""));
  auto on = std::async(std::launch::async, [&] {
    {
      std::lock_guard lk(ev.m);
      ev.lightOnThread = std::this_thread::get_id();
    }
    return p.LightOn(800, true);
  });
  {
    std::unique_lock lk(ev.m);
    ASSERT_TRUE(ev.cv.wait_for(lk, 10s, [&] { return ev.held; }));
  }
  p.Disconnect();
  {
    std::lock_guard lk(ev.m);
    ev.released = true;
  }
  ev.cv.notify_all();
  auto r = on.get();
  EXPECT_TRUE(!r || !*r);  // no question asked: it was cancelled or lost its link
  EXPECT_FALSE(p.Device().has_value());
}

// Bytes that are not UTF-8 in the panel's texts (one corrupted byte on the line)
// become U+FFFD where they enter; the device is opened, remembered and saved.
TEST(OutsideText, BadBytesFromThePanelAreReplacedWhereTheyEnter) {
  const fs::path dir = fs::path(::testing::TempDir()) / "nx7-outside-text";
  fs::remove_all(dir);
  fs::create_directories(dir);
  PtyBackend be;
  be.panel->SetIdentity("Velmora.NX7", "1.1.\xfe");
  be.panel->SetSerial("E6614C311B7A8F2\xff");
  be.panel->SetStatusLine("ok, remote \xc3 mode");
  RecordingEvents ev;
  {
    Panel p(be, ev, dir.string(), "test");
    auto d = p.ConnectRoute(kCard, "");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)->Firmware, "1.1.\xEF\xBF\xBD");
    EXPECT_EQ((*d)->PanelSerial, "E6614C311B7A8F2\xEF\xBF\xBD");
    EXPECT_EQ(p.Status().General.Text, "ok, remote \xEF\xBF\xBD mode");
    nlohmann::ordered_json j = **d;
    EXPECT_NO_THROW((void)j.dump());
    p.Disconnect();
  }
  std::ifstream in(dir / "devices.json");
  ASSERT_TRUE(in.good());
  auto doc = nlohmann::json::parse(in);
  EXPECT_NE(doc.dump().find("E6614C311B7A8F2\xEF\xBF\xBD"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nx7::panel
