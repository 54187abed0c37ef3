// The network route: a panel on USB (a pseudo-terminal) whose Wi-Fi module (a simulated
// module on loopback, in front of the same simulated panel) was found on the network.
#include <gtest/gtest.h>

#include "core/text.h"
#include "fakes.h"
#include "panel/panel.h"
#include "pty_backend.h"

namespace nx7::panel {
namespace {

using testing::RecordingEvents;

class WiFiRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<Panel>(be, ev, "", "test");
    p->setReconnectTiming(50ms, 3s);
    be.setNet({be.find()});
    p->SearchNetwork();
  }
  void TearDown() override { p.reset(); }
  bool hasLog(const std::string& text) {
    auto logs = ev.of("log");
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }

  DualBackend be;
  RecordingEvents ev;
  std::unique_ptr<Panel> p;
};

TEST_F(WiFiRoute, BothRoutesWithoutAChoiceOpenOverTheNetworkAndUsbOnceChosenStays) {
  auto d = p->ConnectRoute(kCard, "");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Conn, "wifi");
  EXPECT_EQ((*d)->CardID, kCard);
  EXPECT_TRUE(hasLog("info Connected over WiFi: " + (*d)->Label + " at " + kModuleHost + ", NX7 firmware " + (*d)->Firmware));
  EXPECT_EQ(p->Busy(), "");

  // Control goes through the module to the same panel.
  ASSERT_TRUE(p->OpenCover());
  EXPECT_TRUE(eventually(
      [&] {
        auto st = be.panel->State();
        return !st.moving && st.position < 270;
      },
      20s));

  auto usb = p->ConnectRoute(kCard, "usb");
  ASSERT_TRUE(usb) << usb.error().message();
  EXPECT_EQ((*usb)->Conn, "usb");
  p->Disconnect();
  auto again = p->ConnectRoute(kCard, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Conn, "usb");
}

TEST_F(WiFiRoute, AModuleThatServesAnotherPanelIsRefusedAndClosed) {
  sim::PanelOptions o;
  o.serial = "E6614C3100000001";
  be.module->AttachPanel(std::make_shared<sim::Panel>(o));
  // The module's sample catches up with the new panel.
  std::this_thread::sleep_for(300ms);
  auto d = p->ConnectRoute(kCard, "wifi");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), std::string("the WiFi module at ") + kModuleHost + " reports panel E6614C3100000001, not " +
                                     kSerial);
  EXPECT_FALSE(p->Device());
  EXPECT_EQ(p->Busy(), "");
}

TEST_F(WiFiRoute, AModuleReportingItsPanelsSerialInAnotherFormStillOpens) {
  // The card id is built from the serial trimmed and in upper case; the check uses the same form.
  sim::PanelOptions o;
  o.serial = core::ToLower(kSerial) + " ";
  be.module->AttachPanel(std::make_shared<sim::Panel>(o));
  // Until the module's sample caught up with the new panel it still reports the old form.
  Result<std::optional<core::DeviceInfo>> d = core::fail("not tried");
  ASSERT_TRUE(eventually([&] {
    d = p->ConnectRoute(kCard, "wifi");
    return d && (*d)->PanelSerial == o.serial;
  })) << (d ? (*d)->PanelSerial : d.error().message());
  EXPECT_EQ((*d)->CardID, kCard);
  auto cards = p->Devices().value();
  EXPECT_EQ(std::count_if(cards.begin(), cards.end(), [](const auto& c) { return c.Open; }), 1);
}

TEST_F(WiFiRoute, ALostNetworkLinkGoesStraightToIdle) {
  ASSERT_TRUE(p->ConnectRoute(kCard, "wifi"));
  be.module->SetSilence(sim::Module::Silence::Down);
  ASSERT_TRUE(eventually([&] { return !ev.of("lost").empty(); }, 30s));
  EXPECT_FALSE(p->Device());
  EXPECT_EQ(p->Busy(), "");  // no reconnect over the network
}

TEST_F(WiFiRoute, AUsbLossReconnectsOverTheNetworkWhenTheUserDidNotChooseUsb) {
  // Opened by default while the module was not found: USB, but not the user's choice.
  be.setNet({});
  p->SearchNetwork();
  auto d = p->ConnectRoute(kCard, "");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ((*d)->Conn, "usb");
  be.setNet({be.find()});
  p->SearchNetwork();
  be.unplug();
  ASSERT_TRUE(eventually([&] { return hasLog("info Reconnected over the network"); }, 20s));
  ASSERT_TRUE(p->Device());
  EXPECT_EQ(p->Device()->Conn, "wifi");
  EXPECT_TRUE(ev.of("lost").empty());
  EXPECT_EQ(p->Busy(), "");
}

TEST_F(WiFiRoute, AfterChoosingUsbTheReconnectTriesUsbOnly) {
  ASSERT_TRUE(p->ConnectRoute(kCard, "usb"));
  be.unplug();
  ASSERT_TRUE(eventually([&] { return !ev.of("lost").empty(); }, 20s));
  EXPECT_FALSE(hasLog("info Reconnected over the network"));
  EXPECT_FALSE(p->Device());
}

TEST_F(WiFiRoute, TheModulesMaintenanceReachesThePageAsTheBusyText) {
  ASSERT_TRUE(p->ConnectRoute(kCard, "wifi"));
  be.module->SetMaintenance(true);
  ASSERT_TRUE(eventually([&] {
    auto st = ev.statuses();
    return !st.empty() && st.back().Busy == "maintenance on the WiFi controller";
  }, 20s));
}

}  // namespace
}  // namespace nx7::panel
