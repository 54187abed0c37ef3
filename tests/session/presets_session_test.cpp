// Presets with revision checks and the settings snapshot, against the simulated panel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session/settings_sim_fixture.h"
#include "nx7/settings_table.h"

namespace nx7::session {
namespace {

using testing::kWrites;
using testing::SimSession;

// Exercises preset editing and the settings snapshot through a session connected to a simulated
// panel that keeps its own state. A save carries the revision its caller read, so a change made
// elsewhere in between comes back as a conflict instead of being overwritten. A snapshot can be
// compared with the panel and restored to it, which writes back the settings that differ. Tests
// alter the panel behind the session's back, then check its state and the commands it received
// since clearReceived. An edit built here takes the revision of the presets passed in, so older
// presets give an outdated edit.
core::PresetEdit editOf(const core::Presets& p, int slot, bool active, int value, std::string name) {
  return core::PresetEdit{.Revision = p.Revision, .Slot = slot, .Active = active, .Name = std::move(name), .Value = value};
}

TEST(PresetsSession, NamedPresetsReadWithRevision) {
  SimSession f;
  f.panel->ExternalPresetEdit(2, true, 777, "Dusk");
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Available);
  EXPECT_TRUE(p->Named);
  EXPECT_EQ(p->Revision, f.panel->State().presetRevision);
  ASSERT_EQ(p->Entries.size(), 7u);
  EXPECT_EQ(p->Entries[2], (core::Preset{2, true, "Dusk", 777}));
  // Entries are stored in slot order, which is what lets the other tests use a slot number as the
  // index.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p->Entries[i].Slot, i);
}

TEST(PresetsSession, ChangeDuringReadStartsOver) {
  SimSession f;
  // A second editor writes while slot 3 is being read, once and then every time.
  std::atomic<int> edits{0};
  // The hook reads this while the session is sending commands, possibly on another thread, so both
  // counters are atomic.
  std::atomic<int> limit{1};
  f.panel->SetCommandHook([&](std::string_view c) {
    // By the time slot 3 is asked for, slot 0 has already been read. The edit to slot 0 would go
    // unnoticed if the revision were not compared, and the result would mix old and new entries.
    if (c == "GNPR3" && edits < limit) {
      ++edits;
      f.panel->ExternalPresetEdit(0, true, 100 + edits, "Other");
    }
  });
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(p->Revision, f.panel->State().presetRevision);
  // The counter is raised before the edit, so the first edit stores 100 + 1. Seeing 101 proves
  // that slot 0 was read again.
  EXPECT_EQ(p->Entries[0].Value, 101);

  edits = 0;
  limit = 1000;
  auto q = f.session->ReadPresets();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "the presets kept changing while being read — try again");
  // The limit of 1000 is never reached, so each attempt meets one edit. Three edits mean three
  // attempts before the read gives up.
  EXPECT_EQ(edits, 3);
}

TEST(PresetsSession, SaveWritesAndReadsBack) {
  SimSession f;
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p);
  f.clearReceived();
  auto r = f.session->SavePreset(editOf(*p, 4, true, 2048, "  Flat 2k "));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Error, "");
  EXPECT_FALSE(r->Conflict);
  // The command holds the revision, slot, active flag, value and name in that order. The spaces
  // around the name are trimmed before it is sent.
  EXPECT_EQ(f.received({"SNPR"}), (std::vector<std::string>{fmt::format("SNPR{}|4|1|2048|Flat 2k", p->Revision)}));
  ASSERT_TRUE(r->Presets);
  EXPECT_EQ(r->Presets->Entries[4], (core::Preset{4, true, "Flat 2k", 2048}));
  // Each stored change gives a new revision, so the deletions below have to build on r->Presets;
  // an edit based on p would now be a conflict.
  EXPECT_NE(r->Presets->Revision, p->Revision);

  // Deleting: inactive, the name is still checked.
  auto bad = f.session->SavePreset(editOf(*r->Presets, 4, false, 0, ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "enter a name");
  auto del = f.session->SavePreset(editOf(*r->Presets, 4, false, 0, "Flat 2k"));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Error, "");
  EXPECT_FALSE(del->Presets->Entries[4].Active);
}

TEST(PresetsSession, SecondWriterBetweenReadAndWriteIsAConflict) {
  SimSession f;
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p);
  // Moves the panel to a new revision after p was read, which makes the edit built from p
  // outdated.
  f.panel->ExternalPresetEdit(1, true, 333, "Buttons");
  auto r = f.session->SavePreset(editOf(*p, 1, true, 900, "Mine"));
  // A conflict is not a failed call: the result succeeds, sets the flag and carries the panel's
  // current presets, so the user can review them and edit again.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Conflict);
  EXPECT_EQ(r->Error, "the presets were changed elsewhere — review them and edit again");
  ASSERT_TRUE(r->Presets);
  EXPECT_EQ(r->Presets->Entries[1], (core::Preset{1, true, "Buttons", 333}));
  EXPECT_EQ(r->Presets->Revision, f.panel->State().presetRevision);
}

TEST(PresetsSession, TwoEditorsOnOneRevisionExactlyOneWins) {
  SimSession f;
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p);
  core::PresetResult results[2];
  {
    // Both threads are joined when this block ends, so the results are complete before they are
    // compared. Each thread writes only its own element.
    std::jthread a([&] { results[0] = f.session->SavePreset(editOf(*p, 5, true, 1000, "A")).value(); });
    std::jthread b([&] { results[1] = f.session->SavePreset(editOf(*p, 5, true, 2000, "B")).value(); });
  }
  // Both edits carry the same revision, and the first to be stored makes the other outdated. The
  // two flags must therefore differ, whichever thread comes first.
  EXPECT_NE(results[0].Conflict, results[1].Conflict);
  const auto& winner = results[0].Conflict ? results[1] : results[0];
  EXPECT_EQ(winner.Error, "");
  auto stored = f.panel->State().presets[5];
  EXPECT_EQ(stored.name, results[0].Conflict ? "B" : "A");
}

TEST(PresetsSession, PanelStoringSomethingElseIsReported) {
  SimSession f;
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p);
  f.panel->OverrideNext("SNPR", "(OK)");  // acknowledged, not stored
  auto r = f.session->SavePreset(editOf(*p, 0, true, 1500, "Lost"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Conflict);
  // The panel said OK, so only reading the preset back reveals that it was not stored. This is
  // reported as an error and not as a conflict, because nobody else changed the presets.
  EXPECT_EQ(r->Error, "the panel stored a different preset");

  f.panel->OverrideNext("SNPR", "!(flash busy)");
  // The same p can be used again, since nothing was stored and the revision has not moved.
  r = f.session->SavePreset(editOf(*p, 0, true, 1500, "Lost"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Conflict);
  EXPECT_EQ(r->Error, "device refused: flash busy");
  // The presets come back along with the error, so the caller can still show what the panel holds.
  EXPECT_TRUE(r->Presets);
}

TEST(PresetsSession, OlderFirmwareKeepsPlainValues) {
  SimSession f({.legacy = true});
  auto p = f.session->ReadPresets();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Available);
  EXPECT_FALSE(p->Named);
  ASSERT_EQ(p->Entries.size(), 7u);
  // This firmware stores no names, so they are made from the slot number plus one: slot 6 becomes
  // Preset 7.
  EXPECT_EQ(p->Entries[6].Name, "Preset 7");
  EXPECT_TRUE(p->Entries[6].Active);

  f.clearReceived();
  auto del = f.session->SavePreset(editOf(*p, 2, false, 0, "x"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "this firmware cannot delete presets");
  auto big = f.session->SavePreset(editOf(*p, 2, true, 5000, "x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "brightness must be 0–4096");
  // The delete and the value of 5000 are both refused before any write goes out.
  EXPECT_TRUE(f.received(kWrites).empty());

  auto r = f.session->SavePreset(editOf(*p, 2, true, 3000, "ignored"));
  ASSERT_TRUE(r) << r.error().message();
  // The older command carries only slot and value, with neither revision nor name. The name given
  // in the edit is dropped, and the entry reads back as Preset 3.
  EXPECT_EQ(f.received(kWrites), (std::vector<std::string>{"SLPV|2|3000"}));
  EXPECT_EQ(r->Presets->Entries[2], (core::Preset{2, true, "Preset 3", 3000}));
}

// Having no presets is not an error: the read succeeds with Available false and a reason to show
// the user.
TEST(PresetsSession, ReasonsWhenPresetsAreUnavailable) {
  {
    SimSession f({.product = 5});
    auto p = f.session->ReadPresets();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Available);
    EXPECT_EQ(p->Reason, "SNX7 has no flat light");
  }
  {
    SimSession f({.namedPresets = false});
    auto p = f.session->ReadPresets();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Available);
    EXPECT_EQ(p->Reason, "the panel's preset record is unavailable");
  }
  {
    // Older firmware keeps its presets as plain values read with GLPV, so without that command
    // there is nothing left to offer.
    SimSession f({.legacy = true, .missing = {"GLPV"}});
    auto p = f.session->ReadPresets();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Available);
    EXPECT_EQ(p->Reason, "this firmware has no brightness presets");
  }
}

TEST(SnapshotSession, SnapshotDifferencesAndRestore) {
  SimSession f({.product = 1, .serial = "E6614C311B7A8F2D"});
  ASSERT_TRUE(f.session->SetBrightness(1200));
  ASSERT_TRUE(f.session->SetHeater(2));
  f.session->Refresh();  // the snapshot takes the heater mode from the status
  auto snap = f.session->Snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->ID, "panel:SIM");
  EXPECT_EQ(snap->Serial, "E6614C311B7A8F2D");
  EXPECT_EQ(snap->Product, 1);
  EXPECT_EQ(snap->Firmware, f.panel->State().version);
  EXPECT_EQ(snap->Brightness, 1200);
  EXPECT_EQ(snap->Heater, 2);
  // The date and time take 19 characters, followed by a Z or a six-character offset such as
  // +02:00, so the length is 20 or 25.
  EXPECT_EQ(snap->Time.size(), std::string("2026-01-02T03:04:05").size() + (snap->Time.back() == 'Z' ? 1 : 6));
  ASSERT_TRUE(snap->Settings);

  auto same = f.session->Differences(*snap);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  // The update changed things behind our back.
  const int settle = snap->Settings->SettleMs;
  // These commands go straight to the panel and not through the session, as if something else had
  // changed it.
  f.panel->Command(fmt::format("SMSD{}", settle + 10));
  f.panel->Command("SASP|4|9");
  f.panel->Command("SLBR300");
  f.panel->Command("SHTM0");
  auto diff = f.session->Differences(*snap);
  ASSERT_TRUE(diff);
  // Brightness and heater were changed too but are not listed: the comparison covers the settings
  // only.
  EXPECT_EQ(*diff, (std::vector<std::string>{fmt::format("Motor settle time: {} → {}", settle, settle + 10),
                                             fmt::format("ASIAIR preset 4: {} → 9", snap->Settings->AsiairPresets[4])}));

  auto r = f.session->Restore(*snap);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty());
  // Only the two settings that differed count as saved. Brightness and heater are restored as
  // well, which the panel state below shows, but they do not appear in this list.
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"asiairPresets.4", "settleMs"}));
  auto st = f.panel->State();
  EXPECT_EQ(st.settings["GMSD"], settle);
  EXPECT_EQ(st.selected, 1200);
  EXPECT_EQ(st.heater, 2);
  EXPECT_TRUE(f.session->Differences(*snap)->empty());
}

TEST(SnapshotSession, RestoreOnAnotherPanelWritesNothing) {
  SimSession f({.product = 1, .serial = "AAAA0001"});
  auto snap = f.session->Snapshot();
  ASSERT_TRUE(snap);
  // Same panel, but the snapshot now claims another serial number. The check must come before the
  // first write, so that a mismatch leaves the panel untouched.
  snap->Serial = "BBBB0002";
  f.clearReceived();
  auto r = f.session->Restore(*snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the settings backup belongs to a different panel");
  EXPECT_TRUE(f.received(kWrites).empty());

  // An empty snapshot is refused with its own message, so it is not mistaken for one from a
  // different panel.
  auto none = f.session->Restore(session::Snapshot{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no snapshot");
}

TEST(SnapshotSession, ProductWithoutHeaterLeavesItAlone) {
  SimSession f({.product = 2});
  auto snap = f.session->Snapshot();
  ASSERT_TRUE(snap);
  // -1 marks a product without a heater and tells Restore to leave the heater alone; 0 could not
  // serve, since it is a real mode.
  EXPECT_EQ(snap->Heater, -1);
  f.clearReceived();
  snap->Brightness = 0;  // nothing to set either
  auto r = f.session->Restore(*snap);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Saved.empty());
  EXPECT_TRUE(r->Errors.empty());
  EXPECT_TRUE(f.received(kWrites).empty());
}

TEST(SnapshotSession, ManualCalibrationPulsesAreRestored) {
  SimSession f({.product = 1});
  auto snap = f.session->Snapshot();
  ASSERT_TRUE(snap);
  // Guards the test's premise: the panel must report a real pulse, or the change of 10 below would
  // prove nothing.
  ASSERT_TRUE(snap->Settings->OpenedPulse > 0);
  snap->Settings->OpenedPulse += 10;
  f.clearReceived();
  auto r = f.session->Restore(*snap);
  ASSERT_TRUE(r) << r.error().message();
  // Only the opened pulse differs, but CALM takes both, so the unchanged closed pulse is sent
  // along with it.
  EXPECT_EQ(f.received({"CALM"}),
            (std::vector<std::string>{fmt::format("CALM{}|{}", snap->Settings->OpenedPulse, snap->Settings->ClosedPulse)}));
  ASSERT_FALSE(r->Saved.empty());
  EXPECT_EQ(r->Saved.back(), "calibration");
}

// A snapshot from firmware that lacked some settings holds them as unreported zeros:
// a restore onto newer firmware writes only what the snapshot holds, and a brightness
// read from a snapshot file is limited like any other.
TEST(SnapshotSession, RestoreWritesOnlyWhatTheSnapshotHolds) {
  // Without these three reads, the settings listed below stay at zero and are marked as not
  // reported.
  SimSession older({.product = 1, .missing = {"GLPV", "GMJC", "GOBT"}});
  auto taken = older.session->Snapshot();
  ASSERT_TRUE(taken) << taken.error().message();
  for (const auto* key : {"buttonPresets", "closingOffset", "obstacle"}) EXPECT_FALSE(Reported(*taken->Settings, key));
  ASSERT_TRUE(Reported(*taken->Settings, "settleMs"));
  // The trip through JSON matters, because the mark for unreported settings has to survive it. If
  // it were lost, their zeros would look like real values to restore.
  const json file = *taken;  // through the snapshot file
  auto snap = file.get<Snapshot>();
  snap.Brightness = 99999;
  snap.Settings->SettleMs += 7;  // something the snapshot does hold and the panel lacks

  SimSession newer({.product = 1});
  // Gives the newer panel values other than zero in just the settings the snapshot lacks, so a
  // zero written by mistake would show up at the end.
  for (const auto* c : {"SOBT1500", "SMJC40", "SLPV|2|777"}) newer.panel->Command(c);
  const auto before = newer.panel->State();
  newer.clearReceived();
  auto r = newer.session->Restore(snap);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty());
  // The brightness is written as well but is not listed here. The 99999 from the file is cut to
  // 4096 before it is sent.
  EXPECT_EQ(r->Saved, std::vector<std::string>{"settleMs"});
  EXPECT_EQ(newer.received({"SLPV", "SMJC", "SOBT"}), std::vector<std::string>{});
  EXPECT_EQ(newer.received({"SMSD"}), std::vector<std::string>{fmt::format("SMSD{}", snap.Settings->SettleMs)});
  EXPECT_EQ(newer.received({"SLBR"}), std::vector<std::string>{"SLBR4096"});
  auto after = newer.panel->State();
  EXPECT_EQ(after.settings["GOBT"], 1500);
  EXPECT_EQ(after.settings["GMJC"], 40);
  EXPECT_EQ(after.presets[2].value, 777);
  EXPECT_EQ(after.presets[0].value, before.presets[0].value);
  EXPECT_EQ(after.selected, 4096);
}

}  // namespace
}  // namespace nx7::session
