#include <gtest/gtest.h>

#include "core/records.h"

namespace nx7::core {
namespace {

TEST(Records, StatusWithoutSensorSendsHasTempFalseAndZeroTemperature) {
  Status s = initialStatus();
  json j = s;
  EXPECT_EQ(j["hasTemp"], false);
  EXPECT_EQ(j["tempC"], 0.0);
  EXPECT_EQ(j["position"], -1);
  EXPECT_EQ(j["heater"], -1);
  EXPECT_EQ(j["cover"], "Unknown");
  EXPECT_EQ(j["connected"], true);
}

TEST(Records, StatusMembersFollowTheRecordOrder) {
  json j = Status{};
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"connected", "healthy", "busy", "operation", "cover", "position", "target",
                                   "moving", "direction", "endpoint", "light", "brightness", "selected",
                                   "ownership", "heater", "hasTemp", "tempC", "general", "wifiActive", "sampleMs"};
  EXPECT_EQ(keys, want);
}

TEST(Records, LightTimerLeftOutWhenEmptyAndEveryOtherMemberPresent) {
  GeneralStatus g;
  json j = g;
  EXPECT_FALSE(j.contains("lightTimer"));
  for (const char* k : {"text", "level", "message", "notCalibrated", "notInitialized", "asiairActive"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  g.LightTimer = "4:59";
  EXPECT_EQ(json(g)["lightTimer"], "4:59");
}

TEST(Records, LegacyDeviceInfoSendsNullDevCapsAndUnfilledListsAsNull) {
  DeviceInfo d;
  d.Protocol = "legacy";
  json j = d;
  EXPECT_TRUE(j["devCaps"].is_null());
  EXPECT_TRUE(j["missing"].is_null());
  EXPECT_TRUE(j["caps"]["motorFields"].is_null());
  EXPECT_TRUE(j["features"]["reasons"].is_null());
  d.DevCaps = DeviceCaps{};
  d.Missing = {"GLBS"};
  j = d;
  EXPECT_TRUE(j["devCaps"].is_object());
  EXPECT_EQ(j["devCaps"]["brightnessMax"], 4096);
  EXPECT_TRUE(j["devCaps"]["raw"].is_null());
  EXPECT_EQ(j["missing"], json::array({"GLBS"}));
}

TEST(Records, CamelCaseMemberNames) {
  struct Case {
    json got;
    std::vector<const char*> members;
  };
  std::vector<Case> cases = {
      {json(DeviceInfo{}), {"id", "conn", "panelSerial", "bootId", "moduleId", "moduleVersion", "moduleBootId", "cardId"}},
      {json(Features{}), {"namedPresets", "moduleBridge", "note"}},
      {json(PackageView{}), {"sha256", "appSize", "hasUf2", "espVersion"}},
      {json(PortInfo{}), {"nx7", "vid", "pid"}},
      {json(DeviceCard{}), {"wifiToo", "openRoute", "panelSerial"}},
      {json(UpdateManifest{}), {"fwUrl", "fwSha256", "sequence"}},
      {json(SaveResult{}), {"saved", "errors", "settings"}},
  };
  for (const auto& c : cases) {
    for (const char* m : c.members) EXPECT_TRUE(c.got.contains(m)) << m << " in " << c.got.dump();
  }
  EXPECT_TRUE(json(SaveResult{})["settings"].is_null());
  EXPECT_TRUE(json(SaveResult{})["saved"].is_null());
}

TEST(Records, PageInputIsReadLeniently) {
  auto e = json::parse(R"({"revision": 7, "slot": 2, "name": "Lum", "value": 1200})").get<PresetEdit>();
  EXPECT_EQ(e.Revision, 7u);
  EXPECT_EQ(e.Slot, 2);
  EXPECT_FALSE(e.Active);
  EXPECT_EQ(e.Name, "Lum");
  auto s = json::parse(R"({"has": {"settleMs": true}, "settleMs": 250, "buttonPresets": null})").get<Settings>();
  EXPECT_TRUE(s.Has["settleMs"]);
  EXPECT_EQ(s.SettleMs, 250);
  EXPECT_TRUE(s.ButtonPresets.empty());
  // A round trip keeps every value.
  Settings full;
  full.Has = {{"circuitLed", true}};
  full.ButtonPresets = {1, 2, 3, 4, 5, 6, 7};
  full.CircuitLed = true;
  full.ClosedPulse = 2100;
  EXPECT_EQ(json(full).get<Settings>(), full);
}

}  // namespace
}  // namespace nx7::core
