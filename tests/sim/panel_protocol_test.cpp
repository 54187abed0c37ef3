// The simulated firmware answers the panel protocol command by command.
#include <gtest/gtest.h>

#include "nx7/nx7.h"
#include "sim/panel.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using testing::eventually;

// One command and the exact raw reply, brackets included.
struct Case {
  std::string cmd;
  std::string reply;
};

// The commands run in order on the same panel, so a row may rely on what earlier rows set. A
// mismatch names its command and the rest still run.
void expectReplies(Panel& p, const std::vector<Case>& cases) {
  for (auto& c : cases) EXPECT_EQ(p.Command(c.cmd), c.reply) << "[" << c.cmd << "]";
}

TEST(PanelProtocol, IdentityPollAndControlOfTheNX7) {
  Panel p({.product = 1});
  // The boot id is taken from the panel's state, as it is not a fixed text that the table could
  // spell out.
  auto boot = p.State().bootId;
  // Good answers come as "(...)", refusals as "!(text)" or "!code)". The order matters: GLBS still
  // gives 1200 after SLBR0, so it keeps the last brightness above zero. Values one past the limit,
  // such as 4097 for brightness, 271 for the target and 299 for the pulse, are refused. Command
  // names must be complete and in upper case, so GP and gpos are unknown.
  expectReplies(p, {
                       {"GFRM", "(Board=Velmora.NX7, Version=1.1.4.0)"},
                       {"GPRD", "(1)"},
                       {"GSID", "(E6614C311B7A8F2D)"},
                       {"GBID", "(" + boot + ")"},
                       {"GOWN", "(1)"},
                       {"GACC", "(mode=NONE)"},
                       {"GMOV", "(0)"},
                       {"GPOS", "(270)"},
                       {"GOPS", "(0)"},
                       {"GTRG", "(270)"},
                       {"GSTA", "(OK, remote control mode)"},
                       {"GLON", "(0)"},
                       {"GHTM", "(0)"},
                       {"GHTT", "(6.5)"},
                       {"GCEP", "(0)"},
                       {"SLBR1200", "(OK)"},
                       {"GLBR", "(1200)"},
                       {"GLBS", "(1200)"},
                       {"SLON1", "(OK)"},
                       {"GLON", "(1)"},
                       {"GSTA", "(OK, remote control mode, light off in: 180 min)"},
                       {"SLON0", "(OK)"},
                       {"SLBR0", "(OK)"},
                       {"GLBS", "(1200)"},
                       {"SHTM2", "(OK)"},
                       {"GHTM", "(2)"},
                       {"SHTM1", "!(unsupported heater mode)"},
                       {"SLBR4097", "!(brightness out of range)"},
                       {"STRG271", "!(target out of range)"},
                       {"STRG90", "(OK)"},
                       {"GTRG", "(90)"},
                       {"STOP", "(OK)"},
                       {"CALM400|2500", "(OK)"},
                       {"GOPU", "(400)"},
                       {"CALM299|2500", "!(pulse out of range)"},
                       {"XYZW", "!100)"},
                       {"GP", "!100)"},
                       {"gpos", "!100)"},
                       {"TMOT", "!100)"},
                   });
}

TEST(PanelProtocol, RepliesFollowTheClientGrammar) {
  Panel p({.product = 4});
  // ParseReply takes off the frame of the raw reply, and its content then goes to the parser for
  // that command.
  auto caps = nx7::ParseCaps(*nx7::ParseReply(p.Command("GCAP")));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->V, 2);
  EXPECT_TRUE(nx7::UsbBulkV2(*caps));
  EXPECT_TRUE(caps->Staging);
  EXPECT_TRUE(caps->Presets);
  // Mode 1 is absent, which fits the refusal of SHTM1 in the test above.
  EXPECT_EQ(caps->HeaterModes, (std::vector<int64_t>{0, 2}));
  auto id = nx7::ParseIdentity(*nx7::ParseReply(p.Command("GFRM")));
  EXPECT_TRUE(id.Ok);
  EXPECT_EQ(id.Version, "1.1.4.0");
  // The client drops the leading OK of "(OK, remote control mode)" and capitalises the rest.
  EXPECT_EQ(nx7::ParseStatus(*nx7::ParseReply(p.Command("GSTA"))).Message, "Remote control mode");
  auto temp = nx7::ParseTemp(*nx7::ParseReply(p.Command("GHTT")));
  ASSERT_TRUE(temp);
  EXPECT_DOUBLE_EQ(*temp, 6.5);
  auto preset = nx7::ParseNamedPreset(*nx7::ParseReply(p.Command("GNPR0")));
  ASSERT_TRUE(preset) << preset.error().message();
  // CALM is valid in form but not offered by this product, and its "!100)" must be told apart from
  // a refusal.
  EXPECT_TRUE(nx7::IsUnknownCommand(nx7::ParseReply(p.Command("CALM400|2500")).error()));
  auto debug = nx7::ParseReply(p.Command("DEBG"));
  ASSERT_TRUE(debug);
  EXPECT_NE(debug->find("product=4"), std::string::npos);
  EXPECT_TRUE(nx7::ParseReply(p.Command("MDBG")));
}

// What each product lacks answers "unknown command".
TEST(PanelProtocol, ProductsAnswerOnlyForTheirHardware) {
  // A command in known may answer anything but "!100)", even a refusal; the row only tests that
  // the command exists.
  struct Row {
    int product;
    std::vector<std::string> unknown, known;
  };
  std::vector<Row> rows = {
      {1, {"MDBG"}, {"CALM400|2500", "GHTT", "GOBT", "GMJO", "GCEP"}},
      {2, {"GPOS", "GMOV", "STRG0", "SMOV", "STOP", "CALD", "GHTT", "SHTM2", "GOPU", "GMSD", "MDBG"},
       {"GLON", "SLBR10", "GLPV0", "GAOP", "GAMI"}},
      {3, {"GCEP", "GOBT", "GMJO", "CALM400|2500"}, {"GMSD", "GHTT", "MDBG", "GOPU"}},
      {4, {"GMJO", "GCET"}, {"GCEP", "GOBT", "GHTM", "MDBG"}},
      {5, {"GLON", "SLON1", "GLBR", "GLBS", "GLPV0", "GNPR0", "GHTT", "SHTM0"}, {"GPOS", "GCEP", "MDBG", "GASP0"}},
  };
  for (auto& r : rows) {
    // Each row has its own panel, so a target or setting from one product cannot affect the next.
    Panel p({.product = r.product});
    for (auto& c : r.unknown) EXPECT_EQ(p.Command(c), "!100)") << "product " << r.product << " [" << c << "]";
    for (auto& c : r.known) EXPECT_NE(p.Command(c), "!100)") << "product " << r.product << " [" << c << "]";
  }
}

TEST(PanelProtocol, LegacyFirmwareLacksTheProtocolV2Commands) {
  Panel p({.product = 1, .legacy = true});
  EXPECT_EQ(p.Command("GFRM"), "(Board=Velmora.NX7, Version=1.0.14.2)");
  for (auto c : {"GCAP", "GSID", "GBID", "GOWN", "GLBS", "GNPR0", "SNPR1|0|1|5|x", "MBGN1|4", "GBST", "USTG4|x",
                 "UCMTabc"})
    EXPECT_EQ(p.Command(c), "!100)") << c;
  EXPECT_EQ(p.Command("GLPV2"), "(1000)");
  // Legacy presets are written without a revision: slot 2 goes from 1000 to 1500 with no check for
  // a second writer.
  EXPECT_EQ(p.Command("SLPV|2|1500"), "(OK)");
  EXPECT_EQ(p.Command("GLPV2"), "(1500)");
  EXPECT_EQ(p.Command("GACC"), "(mode=NONE)");

  // Single commands can be taken away as well. GACC, which the legacy panel above still answers,
  // is unknown here.
  Panel older({.missing = {"GACC", "GPRD"}});
  EXPECT_EQ(older.Command("GACC"), "!100)");
  EXPECT_EQ(older.Command("GPRD"), "!100)");
}

TEST(PanelProtocol, StatusLineReflectsCoverState) {
  // The steps build on one another: uncalibrated, then stopped by an obstacle, then closed, then
  // without a motor.
  Panel p({.calibrated = false, .speed = 2700});
  EXPECT_EQ(p.Command("GSTA"), "(Warning: cover not calibrated)");
  EXPECT_EQ(p.Command("SMOV"), "!(cover not calibrated)");
  EXPECT_EQ(nx7::ParseStatus(*nx7::ParseReply(p.Command("GSTA"))).NotCalibrated, true);
  p.SetCalibrated(true);
  p.SetObstacleAt(200);
  // The cover is sent towards 0 first, so that the closing move after it has to come past 200 on
  // its way to 270.
  EXPECT_EQ(p.Command("STRG0"), "(OK)");
  EXPECT_EQ(p.Command("SMOV"), "(OK)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMOV") == "(0)"; }));
  EXPECT_EQ(p.Command("STRG270"), "(OK)");
  EXPECT_EQ(p.Command("SMOV"), "(OK)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMOV") == "(0)"; }));
  EXPECT_EQ(p.Command("GPOS"), "(200)");
  // An obstacle leaves the same state, 3, as STOP does between the ends; the status line gives the
  // cause.
  EXPECT_EQ(p.Command("GOPS"), "(3)");
  EXPECT_EQ(p.Command("GSTA"), "(Obstacle detected, cover stopped at 200)");
  // With detection switched off the cover closes past it.
  EXPECT_EQ(p.Command("SOBT0"), "(OK)");
  // No new STRG is needed, because the target of 270 outlives the stop at the obstacle.
  EXPECT_EQ(p.Command("SMOV"), "(OK)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMOV") == "(0)"; }));
  EXPECT_EQ(p.Command("GPOS"), "(270)");
  // Reaching the target clears the obstacle message.
  EXPECT_EQ(p.Command("GSTA"), "(OK, remote control mode)");
  p.SetMotorInitialized(false);
  EXPECT_TRUE(nx7::ParseStatus(*nx7::ParseReply(p.Command("GSTA"))).NotInitialized);
  EXPECT_EQ(p.Command("SMOV"), "!(motor not initialized)");
  // Text set by a test is answered verbatim.
  p.SetStatusLine("<b>bold</b> & \"quoted\"");
  EXPECT_EQ(p.Command("GSTA"), "(<b>bold</b> & \"quoted\")");
}

TEST(PanelProtocol, SettingsKeepTheirRanges) {
  Panel p({.product = 1});
  // The pairs probe both sides of each limit: 800 is stored, 801 is refused and GMJO still reads
  // 800 later. SOBT takes 0 for off, but otherwise refuses 300 and accepts 500. SAMI2000 is
  // refused at first and passes once SAMA40000 has raised the maximum, so those rows cannot be
  // swapped. GCBF has nothing to give until SCBF has saved.
  expectReplies(p, {
                       {"SMJO800", "(OK)"},   {"SMJO801", "!(value out of range)"},
                       {"SMJC-1", "!(value out of range)"}, {"SMSD2000", "(OK)"},
                       {"SCEP180", "(OK)"},   {"SCEP181", "!(value out of range)"},
                       {"SCET19", "!(value out of range)"}, {"SCET20", "(OK)"},
                       {"SOBT300", "!(value out of range)"}, {"SOBT0", "(OK)"},
                       {"SOBT500", "(OK)"},   {"SOBT4001", "!(value out of range)"},
                       {"SAOP4097", "(OK)"},  {"SAOPx", "!(invalid value)"},
                       {"SAMI2000", "!(minimum must be below maximum)"},
                       {"SAMA40000", "(OK)"}, {"SAMI2000", "(OK)"},
                       {"SAMA40001", "!(value out of range)"},
                       {"SCLO0", "(OK)"},     {"GCLO", "(0)"},
                       {"SCLO2", "!(invalid value)"},
                       {"SLPV|6|4096", "(OK)"}, {"GLPV6", "(4096)"},
                       {"SLPV|7|10", "!(value out of range)"},
                       {"SASP|17|4097", "(OK)"}, {"GASP17", "(4097)"},
                       {"SASP|18|1", "!(value out of range)"},
                       {"GMJO", "(800)"},     {"GOBT", "(500)"},
                       {"GAMI", "(2000)"},    {"GAMA", "(40000)"},
                       {"SOPU500", "!100)"},
                       {"GCBF", "!401)"},     {"SCBF", "(OK)"},
                       {"RSET", "(OK)"},      {"GMJO", "(40)"},
                       {"GCLO", "(1)"},
                   });
  // The reset put GMJO back to 40, yet the saved copy still holds 800, so RSET does not touch the
  // backup.
  auto backup = nx7::ParseReply(p.Command("GCBF"));
  ASSERT_TRUE(backup);
  EXPECT_NE(backup->find("GMJO=800"), std::string::npos);
}

TEST(PanelProtocol, NamedPresetsRejectStaleRevisions) {
  Panel p;
  // Reads one slot. The revision that comes with it is shared by all slots, so a write to slot 3
  // also moves the number read from slot 4.
  auto read = [&](int slot) { return *nx7::ParseNamedPreset(*nx7::ParseReply(p.Command("GNPR" + std::to_string(slot)))); };
  uint32_t rev = read(0).Revision;
  auto r = std::to_string(rev);
  // The fields are revision, slot, active, brightness and name. A write is accepted only with the
  // current revision and raises it by one.
  EXPECT_EQ(p.Command("SNPR" + r + "|3|1|900|Ha"), "(OK)");
  EXPECT_EQ(read(3), (nx7::NamedPreset{rev + 1, true, 900, "Ha"}));
  // The same revision again is stale now.
  auto stale = nx7::ParseReply(p.Command("SNPR" + r + "|3|1|950|Ha"));
  // The reply must be a failure before its error may be read.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(nx7::IsConflict(stale.error()));
  // A second writer moves the revision on behind the program's back.
  auto fresh = std::to_string(rev + 1);
  // The edit is to slot 4, but it takes the revision to rev + 2, so the write to slot 3 with rev +
  // 1 is stale as well.
  p.ExternalPresetEdit(4, true, 1234, "Web");
  EXPECT_TRUE(nx7::IsConflict(nx7::ParseReply(p.Command("SNPR" + fresh + "|3|1|950|Ha")).error()));
  EXPECT_EQ(read(4), (nx7::NamedPreset{rev + 2, true, 1234, "Web"}));
  auto now = std::to_string(rev + 2);
  // Refused writes leave the revision alone, which is why the last row still passes with the same
  // number. An active preset needs a brightness above 0, an inactive one does not. Names may not
  // be empty, start with a space, hold a control character or exceed ten characters. The limit
  // counts characters, not bytes: the last name has ten letters in 20 bytes of UTF-8.
  expectReplies(p, {
                       {"SNPR" + now + "|3|1|0|Ha", "!(an active preset needs a brightness)"},
                       {"SNPR" + now + "|3|0|0|", "!(invalid name)"},
                       {"SNPR" + now + "|3|0|0| Ha", "!(invalid name)"},
                       {"SNPR" + now + "|3|0|0|ABCDEFGHIJK", "!(invalid name)"},
                       {"SNPR" + now + "|3|0|0|a\x7f", "!(invalid name)"},
                       {"SNPR" + now + "|7|0|0|Ha", "!(invalid value)"},
                       {"SNPR" + now + "|3|0|0|ÄÖÜäöüßÀÉÈ", "(OK)"},
                   });
  EXPECT_EQ(read(3).Name, "ÄÖÜäöüßÀÉÈ");
  // The accepted write had 0 in the active field, so it also switched the slot off.
  EXPECT_FALSE(read(3).Active);
}

}  // namespace
}  // namespace nx7::sim
