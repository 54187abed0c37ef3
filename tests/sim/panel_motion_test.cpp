// Cover motion runs on the simulator's clock and every poll command agrees with it.
#include <gtest/gtest.h>

#include "sim/panel.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using testing::eventually;

// Drops the first and last character, so "(270)" becomes 270. It expects a reply with a single
// number, and std::stoi throws on other text.
int num(const std::string& reply) { return std::stoi(reply.substr(1, reply.size() - 2)); }

TEST(PanelMotion, PollCommandsAgreeDuringAMove) {
  Panel p({.speed = 270});  // one second from closed to open
  ASSERT_EQ(p.Command("STRG0"), "(OK)");
  ASSERT_EQ(p.Command("GTRG"), "(0)");
  ASSERT_EQ(p.Command("GMOV"), "(0)");  // a target alone does not move
  ASSERT_EQ(p.Command("SMOV"), "(OK)");
  int last = 270;
  bool sawMiddle = false;
  ASSERT_TRUE(eventually([&] {
    // GMOV is read before the other two, so once it says 0 the position and state read after it
    // belong to a finished move.
    int moving = num(p.Command("GMOV"));
    int pos = num(p.Command("GPOS"));
    int ops = num(p.Command("GOPS"));
    EXPECT_LE(pos, last);
    last = pos;
    EXPECT_EQ(num(p.Command("GTRG")), 0);
    if (moving == 1) {
      // The move may end between the reads, never the other way round.
      EXPECT_TRUE(ops == 2 || p.Command("GMOV") == "(0)");
      if (pos > 0 && pos < 270) sawMiddle = true;
    }
    return moving == 0 && ops != 2;
  }));
  // A position strictly between 0 and 270 must have been seen, which rules out a jump from one end
  // to the other.
  EXPECT_TRUE(sawMiddle);
  EXPECT_EQ(p.Command("GPOS"), "(0)");
  EXPECT_EQ(p.Command("GOPS"), "(1)");
}

TEST(PanelMotion, CustomOpenPositionCountsAsOpen) {
  Panel p({.speed = 2700});
  ASSERT_EQ(p.Command("SCEP90"), "(OK)");
  ASSERT_EQ(p.Command("STRG90"), "(OK)");
  ASSERT_EQ(p.Command("SMOV"), "(OK)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMOV") == "(0)"; }));
  EXPECT_EQ(p.Command("GPOS"), "(90)");
  // The state is 1, as for a cover at 0, because 90 was set as the open position beforehand.
  EXPECT_EQ(p.Command("GOPS"), "(1)");
}

TEST(PanelMotion, StopHoldsTheCoverWhereItIs) {
  // At 30 a second the whole way takes nine seconds, which leaves plenty of time to stop in
  // between.
  Panel p({.speed = 30});
  ASSERT_EQ(p.Command("STRG0"), "(OK)");
  ASSERT_EQ(p.Command("SMOV"), "(OK)");
  ASSERT_TRUE(eventually([&] { return num(p.Command("GPOS")) < 265; }));
  ASSERT_EQ(p.Command("STOP"), "(OK)");
  EXPECT_EQ(p.Command("GMOV"), "(0)");
  int pos = num(p.Command("GPOS"));
  EXPECT_GT(pos, 0);
  EXPECT_LT(pos, 270);
  EXPECT_EQ(p.Command("GOPS"), "(3)");
  // A second read gives the same position, so the cover does not run on after STOP.
  EXPECT_EQ(num(p.Command("GPOS")), pos);
}

TEST(PanelMotion, MovingTheCoverPutsTheLightOut) {
  Panel p({.speed = 540});
  ASSERT_EQ(p.Command("SLBR800"), "(OK)");
  ASSERT_EQ(p.Command("SLON1"), "(OK)");
  ASSERT_EQ(p.Command("GLON"), "(1)");
  ASSERT_EQ(p.Command("STRG0"), "(OK)");
  ASSERT_EQ(p.Command("SMOV"), "(OK)");
  // The light is out as soon as SMOV is accepted, without waiting for the cover to arrive.
  EXPECT_EQ(p.Command("GLON"), "(0)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMOV") == "(0)"; }));
  EXPECT_EQ(p.Command("GSTA"), "(Light off: panel opened)");
  // The light stays off while the cover is open.
  EXPECT_EQ(p.Command("SLON1"), "(OK)");
  // SLON1 was answered with OK, so only reading the light back shows that it had no effect.
  EXPECT_EQ(p.Command("GLON"), "(0)");
}

TEST(PanelMotion, CalibrationDrivesToBothEnds) {
  Panel p({.calibrated = false, .speed = 1350});
  // The reply carries progress text before its closing (OK), so only its start and end are
  // compared.
  std::string reply = p.Command("CALD");
  EXPECT_TRUE(reply.starts_with("Calibration started\r\n"));
  EXPECT_TRUE(reply.ends_with("(OK)"));
  EXPECT_TRUE(p.State().calibrating);
  ASSERT_TRUE(eventually([&] { return !p.State().calibrating; }));
  auto s = p.State();
  EXPECT_TRUE(s.calibrated);
  // Calibration leaves the cover closed, whichever ends it visited on the way.
  EXPECT_EQ(s.position, 270);
  EXPECT_EQ(p.Command("GSTA"), "(OK, remote control mode)");

  Panel dead({.motorInitialized = false});
  EXPECT_TRUE(dead.Command("CALD").ends_with("!300)"));
}

}  // namespace
}  // namespace nx7::sim
