/*
 * Checks how the panel service applies its busy names, translates device errors and routes events,
 * using a fake device and an event recorder. Tests that need a device open one through the
 * fixture, then either call the service or push events through that device's relay. Outcomes are
 * read from return values, the fake's call list and the recorded events. Two pieces of service
 * state link the cases: the busy name currently held and the device currently installed. A relay
 * stays callable after its device is replaced, which is how late events from an old connection are
 * produced.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

using testing::EmptyBackend;
using testing::FakeDevice;
using testing::RecordingEvents;

// GoogleTest builds a new fixture for each test, so a busy name or device left behind by one test
// cannot reach the next.
class PanelCore : public ::testing::Test {
 protected:
  // Opens a fake device the way a connect does: relay first, then install.
  std::pair<std::shared_ptr<FakeDevice>, std::shared_ptr<Relay>> open(const std::string& card = "panel:ABC",
                                                                      const std::string& route = "usb",
                                                                      bool withService = true) {
    auto dev = std::make_shared<FakeDevice>(route, withService);
    // The relay has to exist before install because a device can already report while it is being
    // opened; those events then carry this card.
    auto relay = p.newRelay(card, route);
    p.install(relay, dev, nullptr, core::PortInfo{});
    return {dev, relay};
  }

  // The service is built on the backend and the recorder, so both are declared first: they are
  // constructed before it and destroyed after it.
  EmptyBackend be;
  RecordingEvents ev;
  Panel p{be, ev, "", "test"};
};

TEST_F(PanelCore, StatusWithoutDeviceReportsUnknownAndTheBusyName) {
  ASSERT_TRUE(p.acquire(kBusyCalibration));
  auto s = p.Status();
  // The busy name belongs to the service, not the device, so it is filled in even while the
  // readings are -1 or Unknown.
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Position, -1);
  EXPECT_EQ(s.Heater, -1);
  EXPECT_EQ(s.Cover, "Unknown");
  EXPECT_EQ(s.Busy, "calibration");
}

TEST_F(PanelCore, BusyRuleRefusesDeviceOperationsButStopPasses) {
  auto [dev, relay] = open();
  ASSERT_TRUE(p.acquire(kBusyCalibration));
  auto r = p.OpenCover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wait — calibration in progress");
  EXPECT_EQ(p.ReadSettings().error().message(), "wait — calibration in progress");
  EXPECT_TRUE(p.Stop());
  // Only Stop reached the device, so the refused calls were turned away before touching it.
  EXPECT_EQ(dev->calls, std::vector<std::string>{"Stop"});
  // A second exclusive operation is refused with the first one's name.
  EXPECT_EQ(p.acquire(kBusyConnecting).error().message(), "wait — calibration in progress");
}

TEST_F(PanelCore, ReconnectingDoesNotRefuseButThereIsNoDevice) {
  ASSERT_TRUE(p.acquire(kBusyReconnecting));
  // This busy name lets the call through the busy rule, and it then fails on the missing device
  // with a different message.
  EXPECT_EQ(p.OpenCover().error().message(), "not connected");
  EXPECT_EQ(p.Stop().error().message(), "not connected");
  EXPECT_EQ(p.LightOn(100, false).error().message(), "not connected");
}

TEST_F(PanelCore, HoldersClearOnlyTheirOwnBusyName) {
  ASSERT_TRUE(p.acquire(kBusyCalibration));
  // Releasing a name that is not held is a no-op, so a holder that finishes late cannot free
  // someone else's operation.
  p.release(kBusyReconnecting);
  EXPECT_EQ(p.Busy(), "calibration");
  p.release(kBusyCalibration);
  EXPECT_EQ(p.Busy(), "");
}

TEST_F(PanelCore, ControlResultsAreTranslated) {
  auto [dev, relay] = open();
  // The fake returns device; an empty error means the call must succeed with coverOpen as its
  // value.
  struct Case {
    core::Result<> device;
    bool coverOpen;
    std::string error;
  };
  // A cover-open error becomes success with true even when wrapped in another message, a
  // cancellation becomes success with false, and an ordinary failure keeps its text.
  std::vector<Case> cases = {
      {{}, false, ""},
      {core::fail(core::Error::wrap("light on", core::Error(core::kCoverOpen))), true, ""},
      {core::fail(core::kCancelled), false, ""},
      {core::fail("no reply to [SLON1] within 1.5s"), false, "no reply to [SLON1] within 1.5s"},
  };
  for (const auto& c : cases) {
    dev->result = c.device;
    auto r = p.LightOn(800, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.coverOpen);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A replaced move is success for the user; other errors pass unchanged.
  dev->result = core::fail(core::Error::withMessage("stopped", core::Error(core::kCancelled)));
  // The cancellation sits under the text "stopped", so recognising it depends on the error code
  // and not on the message.
  EXPECT_TRUE(p.OpenCover());
  EXPECT_TRUE(p.CloseCover());
  dev->result = core::fail("obstacle");
  EXPECT_EQ(p.OpenCover().error().message(), "obstacle");
}

TEST_F(PanelCore, MissingCapabilitiesAndUsbOnlyOperations) {
  auto [dev, relay] = open("panel:ABC", "wifi", false);
  EXPECT_EQ(p.ReadSettings().error().message(), "not available over this connection");
  EXPECT_EQ(p.MotorDebug().error().message(), "not available over this connection");
  EXPECT_EQ(p.Calibrate().error().message(), "not available over this connection");
  // Raw commands are refused by route, and the message names the route in use.
  EXPECT_EQ(p.Command("GPOS").error().message(), "this needs a USB connection (wifi)");
  // The refused calibration must not leave its busy name behind, or later operations would be
  // blocked.
  EXPECT_EQ(p.Busy(), "");
}

TEST_F(PanelCore, RelayDropsStatusAndDescriptionOfAReplacedDevice) {
  auto [oldDev, oldRelay] = open("panel:OLD");
  auto [newDev, newRelay] = open("panel:NEW");
  EXPECT_EQ(oldDev->closed, 1);  // never replaced without closing
  // Counted after both opens, so the difference covers just the three stale relay calls, of which
  // the log line alone gets through.
  auto before = ev.all().size();
  oldRelay->Status(core::initialStatus());
  oldRelay->Device(oldDev->info);
  oldRelay->Log(core::LogLine{"10:00:00.000", "rx", "(1)", false});
  auto after = ev.all();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().first, "log");
  // The current device's events pass, enriched with the open card.
  newRelay->Device(newDev->info);
  EXPECT_EQ(ev.devices().back().CardID, "panel:NEW");
  EXPECT_EQ(ev.devices().back().Module, "unknown");
}

TEST_F(PanelCore, DescriptionDuringTheOpenCarriesTheCardBeingOpened) {
  // Nothing is installed here: the relay alone supplies the card, and it overrides the one in the
  // device's own description.
  auto relay = p.newRelay("usb:/dev/ttyACM0", "usb");
  core::DeviceInfo d;
  d.CardID = "something else";
  relay->Device(d);
  ASSERT_EQ(ev.devices().size(), 1u);
  EXPECT_EQ(ev.devices()[0].CardID, "usb:/dev/ttyACM0");
  relay->Status(core::initialStatus());
  EXPECT_EQ(ev.of("status").size(), 1u);
}

TEST_F(PanelCore, StatusThroughTheRelayCarriesTheServiceBusyName) {
  auto [dev, relay] = open();
  ASSERT_TRUE(p.acquire(kBusyCalibration));
  core::Status s = core::initialStatus();
  s.Busy = "stale";
  relay->Status(s);
  EXPECT_EQ(ev.statuses().back().Busy, "calibration");
}

TEST_F(PanelCore, LostOfAStaleDeviceChangesNothing) {
  auto [oldDev, oldRelay] = open("panel:OLD");
  auto [newDev, newRelay] = open("panel:NEW");
  oldRelay->Lost("gone");
  // The loss comes from a relay that is no longer current, so it must neither notify the page nor
  // drop the new device.
  EXPECT_TRUE(ev.of("lost").empty());
  EXPECT_TRUE(p.Device().has_value());
}

TEST_F(PanelCore, UsbLossDuringFirmwareUpdateClearsTheDeviceSilently) {
  auto [dev, relay] = open();
  ASSERT_TRUE(p.acquire(kBusyFirmware));
  auto before = ev.all().size();
  relay->Lost("write failed");
  EXPECT_FALSE(p.Device().has_value());
  EXPECT_EQ(ev.all().size(), before);
  // The update still holds its busy name after the loss; clearing it here would let another
  // operation start in the middle.
  EXPECT_EQ(p.Busy(), "firmware update");
}

TEST_F(PanelCore, WifiLossIsReportedAtOnce) {
  auto [dev, relay] = open("wifi:host", "wifi");
  relay->Lost("module not answering");
  EXPECT_EQ(ev.of("lost"), std::vector<std::string>{"module not answering"});
  EXPECT_FALSE(p.Status().Connected);
}

TEST_F(PanelCore, CalibrateHoldsTheBusyNameAndLogsTheReport) {
  auto [dev, relay] = open();
  ASSERT_TRUE(p.acquire(kBusyConnecting));
  EXPECT_EQ(p.Calibrate().error().message(), "wait — connecting in progress");
  EXPECT_TRUE(dev->calls.empty());
  p.release(kBusyConnecting);

  // Mixed line endings, a blank line and padding: the log gets three trimmed lines, while the
  // returned report stays exactly as the device gave it.
  dev->calReport = "step 1\r\n\n  closed at 270  \nfailed\n";
  dev->result = core::fail("calibration failed");
  const auto calLines = [&] {
    std::vector<std::string> cal;
    for (auto& l : ev.of("log")) {
      // Matching at position 0 keeps only lines that start with the calibration prefix.
      if (l.rfind("info CAL ", 0) == 0) cal.push_back(l);
    }
    return cal;
  };
  const std::vector<std::string> report = {"info CAL step 1", "info CAL closed at 270", "info CAL failed"};
  auto r = p.Calibrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "calibration failed");
  // The failed run's report comes back with the error and is logged.
  ASSERT_TRUE(r.hasResult());
  EXPECT_EQ(*r, dev->calReport);
  EXPECT_EQ(calLines(), report);
  EXPECT_EQ(p.Busy(), "");
  auto statuses = ev.of("status");
  // The name is already released when the call returns, so the recorded status events are the
  // proof that it was held during the run.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "calibration"), statuses.end());

  dev->result = {};
  ASSERT_TRUE(p.Calibrate());
  // The recorder keeps the lines of the failed run, so after the successful one the same report is
  // expected twice.
  std::vector<std::string> twice = report;
  twice.insert(twice.end(), report.begin(), report.end());
  EXPECT_EQ(calLines(), twice);
}

TEST_F(PanelCore, DisconnectIsIgnoredDuringAnInstallAndClosesOtherwise) {
  auto [dev, relay] = open();
  ASSERT_TRUE(p.acquire(kBusyFirmware));
  p.Disconnect();
  EXPECT_TRUE(p.Device().has_value());
  // Disconnect gives no result to check, so the warning in the log is what shows that it was
  // ignored.
  EXPECT_EQ(ev.of("log").back(), "warn Disconnect ignored: firmware update in progress");
  p.release(kBusyFirmware);
  p.Disconnect();
  EXPECT_FALSE(p.Device().has_value());
  EXPECT_EQ(dev->closed, 1);
  EXPECT_EQ(ev.of("log").back(), "info Disconnected");
}

}  // namespace
}  // namespace nx7::panel
