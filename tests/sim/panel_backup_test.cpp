// The simulated panel as backups and restores meet it: the debug lines a capture reads,
// preset writes that fail half-way through a restore, and the factory reset.
#include <gtest/gtest.h>

#include <regex>

#include "nx7/nx7.h"
#include "sim/panel.h"

namespace nx7::sim {
namespace {

// The lines "label: digits" of the debug readout, by label.
std::map<std::string, std::string> labelled(Panel& p) {
  auto text = nx7::ParseReply(p.Command("DEBG"));
  EXPECT_TRUE(text) << "DEBG";
  std::map<std::string, std::string> out;
  if (!text) return out;
  static const std::regex line(R"(^([^:=]+):\s*(\d+)\s*$)");
  std::string s;
  for (char c : *text + "\n") {
    if (c == '\r') continue;
    if (c != '\n') {
      s += c;
      continue;
    }
    std::smatch m;
    if (std::regex_match(s, m, line)) out[m[1]] = m[2];
    s.clear();
  }
  return out;
}

TEST(PanelBackup, DebugReadoutCarriesThePresetCursorAndTheCalibration) {
  struct Row {
    int product;
    bool cursor, motor;
  };
  const Row rows[] = {{1, true, true}, {2, true, false}, {4, true, true}, {5, false, true}};
  for (const auto& r : rows) {
    Panel p({.product = r.product});
    auto lines = labelled(p);
    EXPECT_EQ(lines.contains("LED preset idx"), r.cursor) << r.product;
    EXPECT_EQ(lines.contains("motorIsCalibrated"), r.motor) << r.product;
    if (r.cursor) EXPECT_EQ(lines["LED preset idx"], "0") << r.product;
    if (r.motor) EXPECT_EQ(lines["motorIsCalibrated"], "1") << r.product;

    p.SetPresetCursor(6);
    p.SetCalibrated(false);
    lines = labelled(p);
    if (r.cursor) EXPECT_EQ(lines["LED preset idx"], "6") << r.product;
    if (r.motor) EXPECT_EQ(lines["motorIsCalibrated"], "0") << r.product;
    EXPECT_EQ(p.State().presetCursor, 6);
  }
}

TEST(PanelBackup, RefusedPresetWritesLeaveTheRestWritable) {
  Panel p({.product = 1});
  p.SetFault(Fault::PresetWrites, true);
  EXPECT_TRUE(p.FaultOn(Fault::PresetWrites));
  const auto before = p.State();
  const auto rev = std::to_string(before.presetRevision);
  EXPECT_EQ(p.Command("SNPR" + rev + "|3|1|900|Ha"), "!(preset storage failed)");
  EXPECT_EQ(p.Command("SLPV|3|900"), "!(preset storage failed)");
  // Settings, calibration and brightness still go through: a restore gets half-way.
  EXPECT_EQ(p.Command("SMJO120"), "(OK)");
  EXPECT_EQ(p.Command("CALM450|2550"), "(OK)");
  EXPECT_EQ(p.Command("SLBR1500"), "(OK)");
  const auto after = p.State();
  EXPECT_EQ(after.presetRevision, before.presetRevision);
  EXPECT_EQ(after.presets[3].value, before.presets[3].value);
  EXPECT_EQ(after.settings.at("GMJO"), 120);

  p.SetFault(Fault::PresetWrites, false);
  EXPECT_EQ(p.Command("SNPR" + rev + "|3|1|900|Ha"), "(OK)");
  EXPECT_EQ(p.State().presets[3].name, "Ha");
}

TEST(PanelBackup, FactoryResetRestoresTheDefaults) {
  for (int product : {1, 2, 4, 5}) {
    Panel p({.product = product});
    const auto factory = p.State();
    // A panel set up by its owner: settings, cable, presets, cursor, calibration.
    for (const char* c : {"SMJO120", "SMSD900", "SCEP90", "SOBT2000", "SAOP5", "SAMA3000", "SCLO0", "CALM450|2550"})
      p.Command(c);
    p.Command("SASP|4|1700");
    p.Command("SNPR" + std::to_string(factory.presetRevision) + "|0|1|77|Mine");
    p.SetPresetCursor(3);
    const auto owned = p.State();
    ASSERT_NE(owned.settings, factory.settings) << product;
    ASSERT_NE(owned.asiairPresets, factory.asiairPresets) << product;

    ASSERT_EQ(p.Command("RSET"), "(OK)") << product;
    const auto reset = p.State();
    EXPECT_EQ(reset.settings, factory.settings) << product;
    EXPECT_EQ(reset.asiairPresets, factory.asiairPresets) << product;
    ASSERT_EQ(reset.presets.size(), factory.presets.size());
    for (size_t i = 0; i < reset.presets.size(); ++i) {
      EXPECT_EQ(reset.presets[i].active, factory.presets[i].active) << product << " slot " << i;
      EXPECT_EQ(reset.presets[i].value, factory.presets[i].value) << product << " slot " << i;
      EXPECT_EQ(reset.presets[i].name, factory.presets[i].name) << product << " slot " << i;
    }
    EXPECT_NE(reset.presetRevision, owned.presetRevision) << product;
    EXPECT_EQ(reset.presetCursor, 0) << product;
    // Without known ends the motor must be calibrated again; a panel without one has nothing to lose.
    const bool motor = product != 2;
    EXPECT_EQ(reset.calibrated, !motor) << product;
    if (motor) EXPECT_EQ(p.Command("SMOV"), "!(cover not calibrated)") << product;
  }
  // The first product takes known ends back by hand.
  Panel p({.product = 1});
  p.Command("RSET");
  EXPECT_EQ(p.Command("CALM450|2550"), "(OK)");
  EXPECT_TRUE(p.State().calibrated);
}

}  // namespace
}  // namespace nx7::sim
