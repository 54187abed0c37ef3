// The pure half of settings: the write plan, verification, value maps, differences
// and preset edit checks.
#include <gtest/gtest.h>

#include "nx7/nx7.h"
#include "nx7/settings_table.h"

namespace nx7::session {
namespace {

// Everything a product 1 panel reports, with values inside every range.
core::Settings fullSettings() {
  // The base must come from EmptySettings, because the loop below assigns preset slots by index
  // and needs the list to have its full length already.
  core::Settings s = EmptySettings();
  s.ButtonPresets = {10, 20, 30, 40, 50, 60, 70};
  s.CircuitLed = false;
  s.OpeningOffset = 100;
  s.ClosingOffset = 120;
  s.SettleMs = 500;
  s.CustomOpen = 90;
  s.CustomOpenCurrent = 200;
  s.Obstacle = 1000;
  s.AsiairOff = 0;
  s.AsiairMin = 100;
  s.AsiairMax = 200;
  s.OpenedPulse = 1200;
  s.ClosedPulse = 1800;
  // A different value for each slot, i * 100, makes a mixed-up index visible: slot 17 holds 1700.
  for (int i = 0; i < kAsiairPresetCount; ++i) s.AsiairPresets[i] = i * 100;
  // Values alone do nothing: planning, verifying and comparing skip keys that are not marked in
  // Has. Marking by the table keeps a newly added setting covered.
  for (auto k : {"buttonPresets", "circuitLed", "asiairPresets"}) s.Has[k] = true;
  for (const auto& spec : SettingsTable()) s.Has[std::string(spec.Key)] = true;
  return s;
}

std::vector<std::string> keys(const SettingsPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Changes) out.push_back(c.Key);
  return out;
}

TEST(SettingsTable, OrderAndLookup) {
  std::vector<std::string_view> order;
  for (const auto& s : SettingsTable()) order.push_back(s.Key);
  // The order counts beyond lookup, as Plan emits its single-value changes in the order of this
  // table.
  EXPECT_EQ(order, (std::vector<std::string_view>{"openingOffset", "closingOffset", "settleMs", "customOpen",
                                                  "customOpenCurrent", "obstacle", "asiairOff", "asiairMin",
                                                  "asiairMax", "openedPulse", "closedPulse"}));
  ASSERT_NE(FindSetting("obstacle"), nullptr);
  EXPECT_EQ(FindSetting("obstacle")->Read, "GOBT");
  // An empty write command marks a setting that can be read but never written.
  EXPECT_EQ(FindSetting("closedPulse")->Write, "");
  EXPECT_EQ(FindSetting("nothing"), nullptr);
}

// Motor settings are read only if the product lists them among its MotorFields, and the two end
// positions need a motor. asiairOff depends on neither, so product 2 reads it too.
TEST(SettingsTable, ReadsForFollowsProductCaps) {
  auto rq5 = nx7::CapsOf(2), snx7 = nx7::CapsOf(5), nx7p = nx7::CapsOf(1);
  EXPECT_FALSE(ReadsFor(*FindSetting("settleMs"), rq5));
  EXPECT_TRUE(ReadsFor(*FindSetting("asiairOff"), rq5));
  EXPECT_FALSE(ReadsFor(*FindSetting("openedPulse"), rq5));
  EXPECT_TRUE(ReadsFor(*FindSetting("openedPulse"), snx7));
  EXPECT_FALSE(ReadsFor(*FindSetting("openingOffset"), snx7));
  EXPECT_TRUE(ReadsFor(*FindSetting("obstacle"), snx7));
  EXPECT_TRUE(ReadsFor(*FindSetting("customOpenCurrent"), nx7p));
}

TEST(SettingsPlan, UnchangedSettingsPlanNothing) {
  auto s = fullSettings();
  auto p = Plan(s, s);
  EXPECT_TRUE(p.Changes.empty());
  EXPECT_TRUE(p.Errors.empty());
}

TEST(SettingsPlan, ChangesComeInFixedOrderWithModuleOperations) {
  auto cur = fullSettings();
  auto want = cur;
  // Assigned in a jumbled order on purpose. The plan has its own: button presets by slot, circuit
  // LED, pulse pair, table settings, then the remaining presets.
  want.AsiairPresets[17] = 4097;
  want.SettleMs = 700;
  want.AsiairOff = 4097;
  want.AsiairMax = 250;
  want.CircuitLed = true;
  want.ButtonPresets[6] = 4096;
  want.ButtonPresets[0] = 0;
  auto p = Plan(cur, want);
  EXPECT_TRUE(p.Errors.empty());
  EXPECT_EQ(keys(p), (std::vector<std::string>{"buttonPresets.0", "buttonPresets.6", "circuitLed", "asiairPulse",
                                                "settleMs", "asiairOff", "asiairPresets.17"}));
  EXPECT_EQ(p.Changes[0].Cmd, "SLPV|0|0");
  // Button presets have a panel command but no module operation.
  EXPECT_FALSE(p.Changes[0].Op.has_value());
  EXPECT_EQ(p.Changes[2].Cmd, "SCLO1");
  EXPECT_EQ(p.Changes[2].Op->dump(), R"({"operation":"settings.set","key":"circuit_led","value":1})");
  // Only the maximum changed, so one panel command suffices, yet the module operation carries both
  // ends of the pair.
  EXPECT_EQ(p.Changes[3].Cmd, "SAMA250");
  EXPECT_EQ(p.Changes[3].Op->dump(), R"({"operation":"asiair.pulse","min":100,"max":250})");
  EXPECT_EQ(p.Changes[4].Cmd, "SMSD700");
  EXPECT_EQ(p.Changes[4].Op->dump(), R"({"operation":"settings.set","key":"settle_ms","value":700})");
  EXPECT_EQ(p.Changes[6].Cmd, "SASP|17|4097");
  EXPECT_EQ(p.Changes[6].Op->dump(), R"({"operation":"asiair.preset","slot":17,"value":4097})");
}

// The minimum must stay below the maximum between the two commands as well. Going from 100/200 to
// 300/400, sending the minimum first would leave 300/200 for a moment, so the maximum goes first;
// on the way back the minimum does. For 199/201 the new minimum is still below the old maximum of
// 200, and the minimum is sent first.
TEST(SettingsPlan, PulsePairNeverCrosses) {
  struct Case {
    int64_t fromMin, fromMax, toMin, toMax;
    std::string cmd;
  } cases[] = {
      {100, 200, 300, 400, "SAMA400;SAMI300"},
      {300, 400, 100, 200, "SAMI100;SAMA200"},
      {100, 200, 150, 200, "SAMI150"},
      {100, 200, 100, 900, "SAMA900"},
      {100, 200, 199, 201, "SAMI199;SAMA201"},
  };
  for (const auto& c : cases) {
    auto cur = fullSettings();
    cur.AsiairMin = c.fromMin;
    cur.AsiairMax = c.fromMax;
    auto want = cur;
    want.AsiairMin = c.toMin;
    want.AsiairMax = c.toMax;
    auto p = Plan(cur, want);
    ASSERT_EQ(p.Changes.size(), 1u) << c.cmd;
    EXPECT_EQ(p.Changes[0].Key, "asiairPulse");
    EXPECT_EQ(p.Changes[0].Cmd, c.cmd);
    // A pair travels as one change with its commands joined by a semicolon; ChangeCommands splits
    // them again for sending.
    EXPECT_EQ(ChangeCommands(p.Changes[0]).size(), c.cmd.find(';') == std::string::npos ? 1u : 2u);
  }
}

TEST(SettingsPlan, ValidationErrorsNeverBecomeCommands) {
  struct Case {
    const char* key;
    int64_t value;
    const char* error;  // "" when accepted
  } cases[] = {
      {"obstacle", 300, "must be 0 (off) or 500–4000"},
      {"obstacle", 0, ""},
      {"obstacle", 4001, "must be 0 (off) or 500–4000"},
      {"customOpenCurrent", 10, "must be 20–400"},
      {"customOpenCurrent", 20, ""},
      {"openingOffset", 801, "must be 0–800"},
      {"settleMs", -1, "must be 0–2000"},
      {"customOpen", 181, "must be 0–180"},
      {"asiairOff", 4098, "must be 0–4097"},
  };
  for (const auto& c : cases) {
    auto cur = fullSettings();
    auto want = cur;
    // Field is a pointer to the member of Settings that the key stands for, which lets one loop
    // set any of the single values.
    want.*(FindSetting(c.key)->Field) = c.value;
    auto p = Plan(cur, want);
    // Tests the first character, so "" means the value is accepted.
    if (*c.error) {
      EXPECT_TRUE(p.Changes.empty()) << c.key << "=" << c.value;
      EXPECT_EQ(p.Errors, (std::map<std::string, std::string>{{c.key, c.error}}));
    } else {
      EXPECT_TRUE(p.Errors.empty()) << c.key << "=" << c.value;
      ASSERT_EQ(p.Changes.size(), 1u);
      // Commands are the write prefix followed directly by the decimal value, without a separator.
      EXPECT_EQ(p.Changes[0].Cmd, std::string(FindSetting(c.key)->Write) + std::to_string(c.value));
    }
  }
}

TEST(SettingsPlan, ListAndPairErrors) {
  auto cur = fullSettings();
  auto want = cur;
  // Several mistakes at once show that checking continues after the first one and reports each
  // under its own key. The pair's error is filed under asiairMin, and equal ends fail because the
  // minimum must be strictly below the maximum.
  want.ButtonPresets[2] = 4097;
  want.AsiairPresets[3] = -1;
  want.AsiairMin = 500;
  want.AsiairMax = 500;
  want.OpenedPulse = 5;  // read only: never planned
  auto p = Plan(cur, want);
  EXPECT_TRUE(p.Changes.empty());
  EXPECT_EQ(p.Errors, (std::map<std::string, std::string>{
                          {"buttonPresets.2", "must be 0–4096"},
                          {"asiairPresets.3", "invalid value"},
                          {"asiairMin", "minimum pulse must be below the maximum (0–40000)"},
                      }));
}

TEST(SettingsPlan, OnlyWhatThePanelReportedIsConsidered) {
  auto cur = fullSettings();
  // A flag set to false and a key that is absent mean the same: not reported.
  cur.Has["obstacle"] = false;
  cur.Has.erase("asiairMax");
  cur.Has["buttonPresets"] = false;
  // Copied after the flags are changed, so both sides lack the same settings.
  auto want = cur;
  want.Obstacle = 2000;
  // Without a reported maximum the pair cannot be ordered or checked, so a new minimum alone is
  // dropped too.
  want.AsiairMin = 150;
  want.ButtonPresets[1] = 99;
  EXPECT_TRUE(Plan(cur, want).Changes.empty());
  // Preset lists of the wrong length are ignored rather than half-applied.
  auto cur2 = fullSettings();
  auto want2 = cur2;
  want2.AsiairPresets.resize(17);
  want2.AsiairPresets[0] = 7;
  EXPECT_TRUE(Plan(cur2, want2).Changes.empty());
}

// Verify compares what was sent with what the panel returned afterwards. Keys in Saved stay there
// only if the read-back confirms them; the others move to Errors with a reason, and earlier errors
// are kept.
TEST(SettingsVerify, KeysMoveToErrorsAndSavedIsSorted) {
  auto want = fullSettings();
  want.CircuitLed = true;
  want.SettleMs = 700;
  want.ButtonPresets[4] = 55;
  want.AsiairMin = 10;
  want.AsiairMax = 20;
  auto back = want;
  back.SettleMs = 650;        // stored differently
  back.Has["obstacle"] = false;  // not returned
  core::SaveResult r;
  // Deliberately unsorted, and including asiairPresets.2, which did not change: an equal value
  // read back is all that counts.
  r.Saved = {"settleMs", "obstacle", "circuitLed", "buttonPresets.4", "asiairPulse", "asiairPresets.2"};
  r.Errors["customOpen"] = "earlier failure";
  Verify(r, want, back);
  EXPECT_EQ(r.Saved, (std::vector<std::string>{"asiairPresets.2", "asiairPulse", "buttonPresets.4", "circuitLed"}));
  EXPECT_EQ(r.Errors, (std::map<std::string, std::string>{
                          {"customOpen", "earlier failure"},
                          {"obstacle", "the panel did not return this setting"},
                          {"settleMs", "the panel stored a different value"},
                      }));

  core::SaveResult r2;
  r2.Saved = {"asiairPulse", "buttonPresets.4"};
  back = want;
  // One end that differs, 21 where 20 was wanted, fails the whole pair. A list that was not
  // returned fails the key of its single slot.
  back.AsiairMax = 21;
  back.Has["buttonPresets"] = false;
  Verify(r2, want, back);
  EXPECT_TRUE(r2.Saved.empty());
  EXPECT_EQ(r2.Errors.at("asiairPulse"), "the panel stored a different value");
  EXPECT_EQ(r2.Errors.at("buttonPresets.4"), "the panel did not return this setting");
}

TEST(SettingsValues, RoundTripThroughValueMap) {
  auto s = fullSettings();
  s.CircuitLed = true;
  // The map has the shape of raw panel answers: the read command is the key, the reply in brackets
  // the value.
  auto values = ValuesFromSettings(s);
  EXPECT_EQ(values.at("GCLO"), "(1)");
  EXPECT_EQ(values.at("GOBT"), "(1000)");
  EXPECT_EQ(values.at("GASP17"), "(1700)");
  EXPECT_EQ(values.count("GLPV0"), 0u);  // button presets travel with the presets
  // One circuit LED, eleven table settings and eighteen presets, 30 in all.
  EXPECT_EQ(values.size(), 1u + 11u + 18u);

  auto back = SettingsFromValues(values, nx7::CapsOf(1));
  auto want = s;
  // The map carries no button presets, so they come back as seven zeros. Their Has entry is erased
  // and not set to false, because the comparison covers the map itself.
  want.ButtonPresets.assign(7, 0);
  want.Has.erase("buttonPresets");
  EXPECT_EQ(back, want);
}

TEST(SettingsValues, OnlyBracketedNumbersForTheProductCount) {
  // Each row is either usable or fails in its own way; one that is unusable leaves its setting
  // unreported and does not fail the conversion.
  std::map<std::string, std::string> values{
      {"GCLO", "1"},            // bare number: ignored
      {"GMSD", "(700)"},        // not a motor field of product 2
      {"GAOP", "(12)"},
      {"GAMI", "(abc)"},        // not an integer
      {"GAMA", "!100)"},        // an error reply
      {"GOPU", "(1500)"},       // product 2 has no motor
      {"GASP0", "(5)"},
  };
  auto s = SettingsFromValues(values, nx7::CapsOf(2));
  EXPECT_FALSE(Reported(s, "circuitLed"));
  EXPECT_FALSE(s.CircuitLed);
  EXPECT_FALSE(Reported(s, "settleMs"));
  EXPECT_TRUE(Reported(s, "asiairOff"));
  EXPECT_EQ(s.AsiairOff, 12);
  EXPECT_FALSE(Reported(s, "asiairMin"));
  EXPECT_FALSE(Reported(s, "asiairMax"));
  EXPECT_FALSE(Reported(s, "openedPulse"));
  EXPECT_FALSE(Reported(s, "asiairPresets"));  // only one of eighteen
  EXPECT_EQ(s.AsiairPresets.size(), 18u);
  // The value that did arrive is stored, but the list counts as reported only when it is complete,
  // so callers must ask Reported before using it.
  EXPECT_EQ(s.AsiairPresets[0], 5);
  EXPECT_EQ(s.ButtonPresets.size(), 7u);
}

TEST(SettingsDiff, ListsWhatDiffersWhereBothReport) {
  auto a = fullSettings();
  auto b = a;
  // Button presets are numbered from 1 in the text, so slot 0 reads "preset 1", while the other
  // list shows its index as it is.
  b.ButtonPresets[0] = 11;
  b.CircuitLed = true;
  b.Obstacle = 0;
  // Read-only positions are compared too, although Plan would never write them.
  b.ClosedPulse = 1790;
  b.AsiairPresets[2] = 1;
  b.SettleMs = 1;
  b.Has["settleMs"] = false;  // only one side reports it
  EXPECT_EQ(Diff(a, b), (std::vector<std::string>{
                            "Button preset 1: 10 → 11",
                            "Circuit LED",
                            "Obstacle detection threshold: 1000 → 0",
                            "Closed end position: 1800 → 1790",
                            "ASIAIR preset 2: 200 → 1",
                        }));
  EXPECT_TRUE(Diff(a, a).empty());
}

TEST(PresetEditCheck, RulesInOrder) {
  struct Case {
    int64_t slot, value;
    bool active;
    std::string name, error;
  } cases[] = {
      {7, 100, true, "Dusk", "invalid preset slot"},
      {-1, 100, true, "", "invalid preset slot"},
      {0, 4097, true, "Dusk", "brightness must be 0–4096"},
      {0, -1, false, "Dusk", "brightness must be 0–4096"},
      {0, 0, true, "Dusk", "an active preset needs a brightness of 1–4096"},
      {0, 0, false, "", "enter a name"},
      {6, 4096, true, "[x]", "[ ] and | are not allowed"},
      {6, 4096, true, "Dusk", ""},
      {3, 0, false, "Off", ""},
  };
  for (const auto& c : cases) {
    core::PresetEdit e{.Revision = 1, .Slot = c.slot, .Active = c.active, .Name = c.name, .Value = c.value};
    auto r = CheckPresetEdit(e);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SnapshotJson, RoundTripAndNullSettings) {
  Snapshot s{.Time = "2026-01-02T03:04:05+01:00", .ID = "panel:AB", .Serial = "E66", .Product = 4,
             .Firmware = "2.1.0", .Settings = fullSettings(), .Brightness = 300, .Heater = -1};
  json j = s;
  // The time comes first although "settings" sorts before it, so the JSON keeps insertion order.
  EXPECT_EQ(j.begin().key(), "time");
  EXPECT_EQ(j.get<Snapshot>(), s);
  // Missing settings are written as an explicit null, not left out, and read back as an empty
  // optional.
  s.Settings.reset();
  j = s;
  EXPECT_TRUE(j["settings"].is_null());
  EXPECT_EQ(j.get<Snapshot>(), s);
}

}  // namespace
}  // namespace nx7::session
