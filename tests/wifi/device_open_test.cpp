// Opening a panel over its Wi-Fi module: the description, the first status, and the
// ways an open fails.
#include <string>

#include "nx7/nx7.h"
#include "wifi/device_fixture.h"

namespace nx7::wifi::testing {
namespace {

// Opens a device on the simulated panel and module and checks what the open leaves behind: the
// device info, the first status, the recorded events or the error. Tests that need the module in a
// special state start it unopened, change it, and then open. Expected failures call Device::Open
// directly, because openDevice turns an error into a test failure.
class DeviceOpen : public DeviceTest {};

TEST_F(DeviceOpen, DescribesPanelAndModule) {
  start({}, false);
  auto d = Device::Open("http://" + module->address() + "/ignored/path", "card-1", kUA, rec);
  ASSERT_TRUE(d) << d.error().message();
  // Handing the device to the fixture lets TearDown close it before the module stops.
  dev = *d;

  const core::DeviceInfo info = dev->Info();
  const sim::PanelState ps = panel->State();
  EXPECT_EQ(info.ID, "card-1");
  EXPECT_EQ(info.Conn, "wifi");
  // The scheme and the path given to the open are gone; only the module's own address is kept.
  EXPECT_EQ(info.Address, module->address());
  EXPECT_EQ(info.Protocol, "v2");
  EXPECT_EQ(info.Accessory, "WIFI");
  EXPECT_EQ(info.Product, 1);
  EXPECT_EQ(info.Caps, nx7::CapsOf(1));
  EXPECT_EQ(info.Label, "NX7");
  EXPECT_EQ(info.Board, "Velmora.NX7");
  EXPECT_EQ(info.Firmware, ps.version);
  EXPECT_EQ(info.Serial, ps.serial);
  EXPECT_EQ(info.PanelSerial, ps.serial);
  EXPECT_EQ(info.Name, "NX7 Flat Panel");
  // The panel writes its boot id in hexadecimal; the description carries the number.
  EXPECT_EQ(info.BootID, std::to_string(std::stoull(ps.bootId, nullptr, 16)));
  EXPECT_EQ(info.ModuleID, "nx7w-3c71bf0a12e4");
  EXPECT_EQ(info.ModuleVersion, "2.4.1");
  EXPECT_EQ(info.ModuleBootID, std::to_string(module->bootId()));

  const core::Features& f = info.Features;
  EXPECT_TRUE(f.Control && f.Settings && f.Asiair && f.NamedPresets && f.Calibration);
  EXPECT_FALSE(f.Firmware || f.Console || f.Recovery || f.Staging || f.ModuleBridge);
  EXPECT_EQ(f.Note, "");
  const std::map<std::string, std::string> reasons{
      {"firmware", "firmware updates over the network follow (CP5) — connect over USB"},
      {"console", "the network API has no raw command console"},
      {"recovery", "recovery needs a USB connection"},
      {"staging", "updates over the network follow (CP5)"},
      {"moduleBridge", "the USB mailbox is used over USB only"},
  };
  // The whole map is compared, so a reason for an enabled feature would fail here; calibration,
  // for one, must have no entry on this panel.
  EXPECT_EQ(f.Reasons, reasons);

  // Nothing counts as changed at open: the first state gives a status and no description.
  EXPECT_TRUE(rec->devices().empty());
  auto statuses = rec->statuses();
  ASSERT_FALSE(statuses.empty());
  // The first recorded status is taken because later reads may already have added more.
  const core::Status& s = statuses.front();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.WiFiActive);
  EXPECT_TRUE(s.Healthy);
  EXPECT_EQ(s.Cover, "Closed");
  EXPECT_EQ(s.Position, 270);
  EXPECT_EQ(s.Target, -1);
  EXPECT_EQ(s.Heater, 0);
  EXPECT_TRUE(s.HasTemp);
  EXPECT_EQ(s.Busy, "");
  EXPECT_EQ(s.Operation, "");
  EXPECT_EQ(dev->Status(), s);
}

TEST_F(DeviceOpen, ProductZeroIsANewDevice) {
  start({.product = 0});
  const core::DeviceInfo info = dev->Info();
  EXPECT_EQ(info.Product, 0);
  EXPECT_EQ(info.Label, "New device");
}

TEST_F(DeviceOpen, PanelWithoutMotorHasNoCalibration) {
  start({.product = 2});
  const core::Features f = dev->Info().Features;
  EXPECT_FALSE(f.Calibration);
  EXPECT_EQ(f.Reasons.at("calibration"), "RQ5 has no motor");
}

TEST_F(DeviceOpen, OldModuleFirmwareFailsWithTheProtocolError) {
  start({}, false);
  module->SetOldFirmware(true);
  auto d = Device::Open(module->address(), "card-1", kUA, rec);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(kNoProtocolV2));
  EXPECT_EQ(d.error().message(), kNoProtocolV2.text);
  EXPECT_TRUE(rec->events().empty());
}

TEST_F(DeviceOpen, StateAndSchemaShareOneTimeLimit) {
  start({}, false);
  // Each answer alone is within a request's limit; both together are not.
  module->SetDelay(3500ms);
  // The delay holds back each answer by 3.5 s, so state and then schema need about 7 s, and the
  // open has to give up before that without emitting anything.
  auto d = Device::Open(module->address(), "card-1", kUA, rec);
  EXPECT_FALSE(d);
  EXPECT_TRUE(rec->events().empty());
}

TEST_F(DeviceOpen, UnreachableModule) {
  start({}, false);
  const std::string address = module->address();
  module->SetSilence(sim::Module::Silence::Down);
  auto d = Device::Open(address, "card-1", kUA, rec);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("cannot reach " + address + ": ")) << d.error().message();
}

// Another module implementation may write whole numbers as 270.0, flags as 0 and 1, and
// members the program does not read in types of its own ("cover":"closed").
TEST_F(DeviceOpen, AModuleWritingOtherFormsOpensAndPolls) {
  start({}, false);
  module->SetLooseForms(true);
  auto d = Device::Open(module->address(), "card-1", kUA, rec);
  ASSERT_TRUE(d) << d.error().message();
  dev = *d;
  const core::DeviceInfo info = dev->Info();
  const sim::PanelState ps = panel->State();
  EXPECT_EQ(info.Product, 1);
  EXPECT_EQ(info.PanelSerial, ps.serial);
  EXPECT_EQ(info.BootID, std::to_string(std::stoull(ps.bootId, nullptr, 16)));
  EXPECT_EQ(info.ModuleBootID, std::to_string(module->bootId()));
  const core::Status s = dev->Status();
  EXPECT_TRUE(s.Healthy);
  EXPECT_EQ(s.Cover, "Closed");
  EXPECT_EQ(s.SampleMs, 0);  // a sample time beyond every integer is none
  // Later polls read the same forms: the link stays healthy.
  dev->Refresh();
  EXPECT_TRUE(dev->Status().Healthy);
  EXPECT_EQ(rec->count("warn", ""), 0u);
  auto presets = dev->ReadPresets();
  ASSERT_TRUE(presets) << presets.error().message();
  EXPECT_EQ(presets->Entries.size(), 7u);
}

TEST_F(DeviceOpen, NanTemperatureMeansNoTemperature) {
  start({}, false);
  module->SetNanTemperature(true);
  // The module already reports NaN when the device opens, so the very first status has to cope
  // with it.
  openDevice();
  const core::Status s = dev->Status();
  EXPECT_TRUE(s.Healthy);
  EXPECT_FALSE(s.HasTemp);
}

TEST_F(DeviceOpen, MaintenanceShowsAsBusy) {
  start();
  EXPECT_EQ(dev->Status().Busy, "");
  module->SetMaintenance(true);
  dev->Refresh();
  // Status is checked right after Refresh with no wait, so the test relies on Refresh returning
  // only once the new state is in place.
  EXPECT_EQ(dev->Status().Busy, "maintenance on the WiFi controller");
}

}  // namespace
}  // namespace nx7::wifi::testing
