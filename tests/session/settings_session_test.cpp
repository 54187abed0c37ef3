// Settings over USB against the simulated panel: reading, the order of writes on
// the wire, verification of the read-back and per-key errors.
#include <gtest/gtest.h>

#include <functional>

#include "session/settings_sim_fixture.h"
#include "nx7/settings_table.h"

namespace nx7::session {
namespace {

using testing::kWrites;
using testing::SimSession;

// The settings read commands, as they must arrive for a product.
std::vector<std::string> readOrder(const core::Caps& caps) {
  // Expected wire order: the seven preset slots when the product has Light, then GCLO, then the
  // table rows that ReadsFor admits for these caps, and last GASP0 to GASP17.
  std::vector<std::string> out;
  if (caps.Light)
    for (int i = 0; i < 7; ++i) out.push_back("GLPV" + std::to_string(i));
  out.push_back("GCLO");
  for (const auto& s : SettingsTable())
    if (ReadsFor(s, caps)) out.emplace_back(s.Read);
  for (int i = 0; i < 18; ++i) out.push_back("GASP" + std::to_string(i));
  return out;
}

// Picks the settings reads out of everything the panel received. Matching is by prefix, so "GLPV"
// covers GLPV0 to GLPV6. GCEP is left out, so an expected list has to drop it too before the two
// are compared.
std::vector<std::string> readCommands(SimSession& f) {
  std::vector<std::string> prefixes{"GLPV", "GCLO", "GASP"};
  for (const auto& s : SettingsTable())
    if (s.Read != "GCEP") prefixes.emplace_back(s.Read);  // GCEP is also polled
  return f.received(prefixes);
}

TEST(SettingsSession, ReadFollowsTableOrderAndCaches) {
  for (int product : {1, 2, 5}) {
    SimSession f({.product = product});
    EXPECT_FALSE(f.session->Settings().has_value());
    f.session->Pause();
    // Opening the session already sent commands to the panel; they must be gone from the record
    // before the exact order is compared.
    f.clearReceived();
    auto s = f.session->ReadSettings();
    ASSERT_TRUE(s) << s.error().message();
    auto caps = f.session->Caps();
    auto want = readOrder(caps);
    // readCommands skips GCEP, so the expectation has to lose it as well or the lists would differ
    // in length.
    std::erase(want, "GCEP");
    EXPECT_EQ(readCommands(f), want) << "product " << product;

    auto st = f.panel->State();
    EXPECT_EQ(Reported(*s, "buttonPresets"), caps.Light);
    EXPECT_TRUE(Reported(*s, "circuitLed"));
    EXPECT_TRUE(Reported(*s, "asiairPresets"));
    for (const auto& spec : SettingsTable()) {
      // Checked in both directions: a setting the product does not read must stay unreported, not
      // show up with a default value.
      EXPECT_EQ(Reported(*s, spec.Key), ReadsFor(spec, caps)) << spec.Key;
      if (ReadsFor(spec, caps)) {
        // Field is a pointer to member and the panel keeps its values under the read command, so
        // one loop compares every table row without naming the settings.
        EXPECT_EQ((*s).*(spec.Field), st.settings[std::string(spec.Read)]) << spec.Key;
      }
    }
    for (int i = 0; i < 18; ++i) EXPECT_EQ(s->AsiairPresets[i], st.asiairPresets[i]);
    EXPECT_EQ(s->ButtonPresets.size(), 7u);
    EXPECT_EQ(f.session->Settings(), *s);
  }
}

// A command the panel does not know costs only its own setting: the read still succeeds, and
// obstacle stays at 0 and unreported. A later save that asks for 2000 then gives neither a saved
// key nor an error, and no SOBT goes out.
TEST(SettingsSession, UnknownCommandLeavesSettingUnreportedAndUnplanned) {
  SimSession f({.product = 1, .missing = {"GOBT", "SOBT"}});
  auto s = f.session->ReadSettings();
  ASSERT_TRUE(s);
  EXPECT_FALSE(Reported(*s, "obstacle"));
  EXPECT_EQ(s->Obstacle, 0);
  EXPECT_TRUE(Reported(*s, "settleMs"));
  auto want = *s;
  want.Obstacle = 2000;
  auto r = f.session->SaveSettings(want);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Saved.empty());
  EXPECT_TRUE(r->Errors.empty());
  EXPECT_TRUE(f.received({"SOBT"}).empty());
}

TEST(SettingsSession, OtherReadErrorsAbortWithoutCaching) {
  SimSession f;
  // Unlike an unknown command, this reply fails the whole read. Settings() must stay empty
  // afterwards, so values read before the failure are not kept as a partial result.
  f.panel->OverrideNext("GMSD", "!401)");
  auto s = f.session->ReadSettings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "configuration backup could not be read (!401)");
  EXPECT_FALSE(f.session->Settings().has_value());
}

TEST(SettingsSession, SavingUnchangedSettingsWritesNothing) {
  SimSession f;
  auto s = f.session->ReadSettings();
  ASSERT_TRUE(s);
  // Drops the commands of the first read, leaving only what the save itself sends; the kWrites
  // filter below then ignores any reads among those.
  f.clearReceived();
  auto r = f.session->SaveSettings(*s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Saved.empty());
  EXPECT_TRUE(r->Errors.empty());
  ASSERT_TRUE(r->Settings.has_value());
  EXPECT_EQ(*r->Settings, *s);
  EXPECT_TRUE(f.received(kWrites).empty());
}

TEST(SettingsSession, SaveWritesInPlanOrderAndVerifies) {
  SimSession f;
  // Without a cached read the save reads first.
  f.clearReceived();
  // Snapshot from before the save, used below to show that GCET kept its value.
  auto before = f.panel->State();
  core::Settings want = EmptySettings();
  {
    auto cur = f.session->ReadSettings();
    ASSERT_TRUE(cur);
    want = *cur;
  }
  want.ButtonPresets[3] = 1234;
  want.CircuitLed = !want.CircuitLed;
  want.AsiairMin = 2500;  // raising the range past the old maximum: maximum first
  want.AsiairMax = 3000;
  want.SettleMs = 900;
  want.CustomOpenCurrent = 10;  // refused before anything is sent
  want.AsiairPresets[17] = 4097;
  f.clearReceived();
  auto r = f.session->SaveSettings(want);
  ASSERT_TRUE(r) << r.error().message();
  // Writes follow the plan, not the order of the assignments above. SAMA3000 precedes SAMI2500
  // because a minimum of 2500 would for a moment lie above the old maximum. The refused current
  // appears nowhere.
  EXPECT_EQ(f.received(kWrites), (std::vector<std::string>{"SLPV|3|1234", want.CircuitLed ? "SCLO1" : "SCLO0",
                                                             "SAMA3000", "SAMI2500", "SMSD900", "SASP|17|4097"}));
  // Keys come back sorted, not in wire order. The minimum and maximum share the key asiairPulse,
  // so six commands make five saved settings, the number in the log line below.
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"asiairPresets.17", "asiairPulse", "buttonPresets.3", "circuitLed",
                                                 "settleMs"}));
  // One refused value does not hold up the rest: its error stands beside the five saved keys in
  // the same successful result.
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{{"customOpenCurrent", "must be 20–400"}}));
  auto st = f.panel->State();
  EXPECT_EQ(st.settings["GAMI"], 2500);
  EXPECT_EQ(st.settings["GAMA"], 3000);
  EXPECT_EQ(st.settings["GMSD"], 900);
  EXPECT_EQ(st.settings["GCET"], before.settings["GCET"]);
  ASSERT_TRUE(r->Settings);
  EXPECT_EQ(r->Settings->SettleMs, 900);
  EXPECT_EQ(f.session->Settings(), r->Settings);
  EXPECT_TRUE(f.events.hasLog("info", "Saved 5 setting(s)"));

  // And back down again: minimum first.
  want.AsiairMin = 100;
  // From 2500–3000 down to 100–200 the order flips, since a maximum of 200 sent first would fall
  // below the stored minimum of 2500. The current of 10 is still in want, so only the pair and the
  // saved keys are checked here.
  want.AsiairMax = 200;
  f.clearReceived();
  r = f.session->SaveSettings(want);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.received({"SAMI", "SAMA"}), (std::vector<std::string>{"SAMI100", "SAMA200"}));
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"asiairPulse"}));
}

TEST(SettingsSession, FailedWritesAreReportedPerKey) {
  SimSession f;
  auto cur = f.session->ReadSettings();
  ASSERT_TRUE(cur);
  auto want = *cur;
  want.SettleMs = cur->SettleMs + 1;
  want.OpeningOffset = cur->OpeningOffset + 1;
  // The new minimum lies above the old maximum, which forces SAMA to go first; its refusal below
  // is what must hold back SAMI.
  want.AsiairMin = cur->AsiairMax + 100;  // both change, maximum first
  want.AsiairMax = cur->AsiairMax + 200;
  // Each override waits for its own command, so both can be set up front. The text inside the
  // brackets ends up in the error after "device refused: ".
  f.panel->OverrideNext("SMJO", "!(motor busy)");
  f.panel->OverrideNext("SAMA", "!(busy)");
  f.clearReceived();
  auto r = f.session->SaveSettings(want);
  ASSERT_TRUE(r);
  // A pair whose first command failed does not send its second; later changes still go out.
  EXPECT_TRUE(f.received({"SAMI"}).empty());
  EXPECT_EQ(f.received({"SMSD"}).size(), 1u);
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"settleMs"}));
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{{"asiairPulse", "device refused: busy"},
                                                           {"openingOffset", "device refused: motor busy"}}));
}

TEST(SettingsSession, ReadBackDecidesWhatCountsAsSaved) {
  SimSession f;
  auto cur = f.session->ReadSettings();
  ASSERT_TRUE(cur);
  auto want = *cur;
  want.SettleMs = cur->SettleMs + 5;
  want.ClosingOffset = cur->ClosingOffset + 5;
  want.Obstacle = 0;
  // The panel acknowledges but keeps another value, and stops reporting another setting.
  f.panel->OverrideNext("SMSD", "(OK)");
  // Set after the first read, so it hits the read-back. This reply leaves the one setting
  // unreported, where "!401)" would fail the whole read.
  f.panel->OverrideNext("GOBT", "!100)");
  auto r = f.session->SaveSettings(want);
  ASSERT_TRUE(r);
  // Only closingOffset was both acknowledged and read back with the wanted value; an
  // acknowledgement alone is not enough.
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"closingOffset"}));
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{{"obstacle", "the panel did not return this setting"},
                                                           {"settleMs", "the panel stored a different value"}}));
}

TEST(SettingsSession, FailedReadBackMovesSavedKeysToErrors) {
  SimSession f;
  auto cur = f.session->ReadSettings();
  ASSERT_TRUE(cur);
  auto want = *cur;
  want.SettleMs = cur->SettleMs + 1;
  f.panel->OverrideNext("GLPV0", "!401)");  // the first read after the write
  auto r = f.session->SaveSettings(want);
  // The read error is the call's error, and what was written comes with it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration backup could not be read (!401)");
  ASSERT_TRUE(r.hasResult());
  EXPECT_TRUE(r->Saved.empty());
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{
                           {"settleMs", "write acknowledged, readback failed: configuration backup could not be read (!401)"}}));
  EXPECT_FALSE(r->Settings.has_value());
  EXPECT_EQ(f.panel->State().settings["GMSD"], want.SettleMs);

  // Nothing written (the settings could not even be read first): the read error alone.
  f.panel->OverrideNext("GLPV0", "!401)");
  auto r2 = f.session->SaveSettings(*cur);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "configuration backup could not be read (!401)");
  EXPECT_FALSE(r2.hasResult());
}

// A write whose read-back failed leaves the panel's values unknown: a later save of
// the values from before must reach the panel instead of being planned away.
TEST(SettingsSession, SaveAfterAnUnverifiedWriteSendsTheOldValue) {
  struct Case {
    std::string name;
    std::function<void(SimSession&, const core::Settings& cur)> write;  // changes GMSD, read-back fails
  };
  const std::vector<Case> cases = {
      {"save whose read-back failed",
       [](SimSession& f, const core::Settings& cur) {
         auto want = cur;
         want.SettleMs = cur.SettleMs + 1;
         f.panel->OverrideNext("GLPV0", "!401)");
         auto r = f.session->SaveSettings(want);
         ASSERT_FALSE(r);
         ASSERT_TRUE(r.hasResult());
         EXPECT_TRUE(r->Errors.contains("settleMs"));
       }},
      {"reset whose read failed",
       [](SimSession& f, const core::Settings&) {
         f.panel->OverrideNext("GLPV0", "!401)");
         EXPECT_FALSE(f.session->ResetDefaults());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession f;
    auto cur = f.session->ReadSettings();
    ASSERT_TRUE(cur);
    auto mine = *cur;
    mine.SettleMs = 1999;  // not the factory value
    ASSERT_TRUE(f.session->SaveSettings(mine));
    c.write(f, mine);
    ASSERT_NE(f.panel->State().settings["GMSD"], 1999);
    f.clearReceived();
    auto r = f.session->SaveSettings(mine);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.received({"SMSD"}), std::vector<std::string>{"SMSD1999"});
    EXPECT_EQ(r->Saved, std::vector<std::string>{"settleMs"});
    EXPECT_EQ(f.panel->State().settings["GMSD"], 1999);
  }
}

TEST(SettingsSession, ResetDefaultsAndConfigurationBackup) {
  SimSession f;
  auto cur = f.session->ReadSettings();
  ASSERT_TRUE(cur);
  auto want = *cur;
  want.SettleMs = 1999;
  // Moves the setting off its factory value first, so that the reset has a visible effect.
  ASSERT_TRUE(f.session->SaveSettings(want));
  auto d = f.session->ResetDefaults();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(f.received({"RSET"}).size(), 1u);
  EXPECT_EQ(d->SettleMs, f.panel->State().settings["GMSD"]);
  EXPECT_NE(d->SettleMs, 1999);
  // The values read after the reset replace the cached ones, so the next save is compared with the
  // defaults and not with 1999.
  EXPECT_EQ(f.session->Settings(), *d);

  // The panel's own backup: unreadable until stored.
  auto none = f.session->ReadBackup();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "configuration backup could not be read (!401)");
  ASSERT_TRUE(f.session->SaveBackup());
  auto b = f.session->ReadBackup();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->find("GMSD="), std::string::npos);
}

}  // namespace
}  // namespace nx7::session
