// The status a poll's readings give: cover text and direction, light, general status,
// heater, temperature and the Wi-Fi accessory, applied to the status before the poll.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "nx7/nx7.h"
#include "nx7/status.h"

namespace nx7::session {
namespace {

// A motor product's sample with the cover values given.
PollSample cover(int64_t gmov, int64_t pos, int64_t ops, int64_t target) {
  // Fields not named here keep their PollSample defaults, so a row that needs an endpoint sets it
  // on the returned sample.
  PollSample s;
  // Without this flag DeriveStatus ignores the cover values and reports "Not fitted", as
  // ProductWithoutMotor shows.
  s.Motor = true;
  s.Gmov = gmov, s.Position = pos, s.Ops = ops, s.Target = target;
  return s;
}

// Each row runs one sample against one previous status. While the cover moves, a change of
// position decides the direction first, then a direction it already had, and the target only after
// that. Travel runs from 0 (open) to 270 (closed), so a growing position is direction 1 and a
// falling one is -1.
TEST(DeriveStatus, CoverTextAndDirection) {
  struct Case {
    std::string name;
    // A previous position of -1 means that none is known. It must not be compared as a number: in
    // "first sample takes the target", 100 is above -1 and would give Closing, but the target 0
    // makes it Opening.
    int64_t prevPos, prevDir, prevEndpoint;
    int64_t gmov, pos, ops, target;
    // Empty keeps the previous endpoint. A value counts at once: with 90 read in this poll,
    // position 90 in state 1 is already "Open", although the status before held -1.
    std::optional<int64_t> endpoint;  // read in this poll
    std::string cover;
    int64_t dir;
    bool moving;
  };
  // A standing cover needs both the position and the state to match: 270 is "Closed" with state 0
  // but "Stopped" with state 1. A position outside 0 to 270 gives "Unknown" even during a move,
  // yet direction and moving are still worked out, as the row at 280 shows with 1 and true.
  const std::vector<Case> cases = {
      {"closed at full travel", 270, 0, -1, 0, 270, 0, 270, {}, "Closed", 0, false},
      {"open at 0", 0, 0, -1, 0, 0, 1, 0, {}, "Open", 0, false},
      {"open at the custom position", 90, 0, 90, 0, 90, 1, 90, {}, "Open", 0, false},
      {"custom position read in the same poll", 90, 0, -1, 0, 90, 1, 90, 90, "Open", 0, false},
      {"half way with state 1", 90, 0, -1, 0, 90, 1, 90, {}, "Stopped", 0, false},
      {"full travel with state 1", 270, 0, -1, 0, 270, 1, 270, {}, "Stopped", 0, false},
      {"half way with state 3", 120, 0, -1, 0, 120, 3, 270, {}, "Stopped", 0, false},
      {"position below 0", 10, 0, -1, 0, -1, 0, 0, {}, "Unknown", 0, false},
      {"position beyond full travel", 270, 0, -1, 0, 271, 0, 270, {}, "Unknown", 0, false},
      {"beyond full travel while moving", 260, 1, -1, 1, 280, 2, 270, {}, "Unknown", 1, true},
      {"moving by GMOV towards closed", 100, 0, -1, 1, 120, 0, 270, {}, "Closing", 1, true},
      {"moving by state 2 towards open", 120, 0, -1, 0, 100, 2, 0, {}, "Opening", -1, true},
      {"position against the target wins", 100, 0, -1, 1, 90, 2, 270, {}, "Opening", -1, true},
      {"start of a move from the target", 100, 0, -1, 1, 100, 2, 270, {}, "Closing", 1, true},
      {"first sample takes the target", -1, 0, -1, 1, 100, 2, 0, {}, "Opening", -1, true},
      {"unknown target leaves no direction", 100, 0, -1, 1, 100, 2, -1, {}, "Moving", 0, true},
      {"at the target without direction", 100, 0, -1, 1, 100, 2, 100, {}, "Moving", 0, true},
      {"direction kept while standing", 100, -1, -1, 1, 100, 2, 270, {}, "Opening", -1, true},
      {"stop clears the direction", 150, 1, -1, 0, 150, 3, 270, {}, "Stopped", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Status prev = core::initialStatus();
    prev.Position = c.prevPos;
    prev.Direction = c.prevDir;
    prev.Endpoint = c.prevEndpoint;
    // Keeps the previous status consistent, since a direction only belongs to a moving cover. The
    // last row therefore starts from a real move and shows the stop clearing both values.
    prev.Moving = c.prevDir != 0;
    PollSample s = cover(c.gmov, c.pos, c.ops, c.target);
    s.Endpoint = c.endpoint;
    const core::Status st = DeriveStatus(prev, s);
    EXPECT_EQ(st.Cover, c.cover);
    EXPECT_EQ(st.Direction, c.dir);
    EXPECT_EQ(st.Moving, c.moving);
    // The position is passed on as read, not clamped: the "Unknown" rows still expect -1, 271 and
    // 280 here.
    EXPECT_EQ(st.Position, c.pos);
    EXPECT_EQ(st.Target, c.target);
    EXPECT_EQ(st.Endpoint, c.endpoint.value_or(c.prevEndpoint));
  }
}

// With no motor the old position 40 is dropped to -1, while target and endpoint keep 12 and 33.
// Light and brightness do not depend on the motor and are taken as usual.
TEST(DeriveStatus, ProductWithoutMotor) {
  core::Status prev = core::initialStatus();
  prev.Position = 40;
  prev.Target = 12;
  prev.Endpoint = 33;
  PollSample s;  // no cover values read
  s.Light = 1;
  s.Brightness = 800;
  const core::Status st = DeriveStatus(prev, s);
  EXPECT_EQ(st.Cover, "Not fitted");
  EXPECT_EQ(st.Position, -1);
  EXPECT_EQ(st.Target, 12);
  EXPECT_EQ(st.Endpoint, 33);
  EXPECT_TRUE(st.Light);
  EXPECT_EQ(st.Brightness, 800);
}

// Either GMOV equal to 1 or operation state 2 is enough. The comparison is exact, so a GMOV of 2
// does not count as moving and neither does a state of -1.
TEST(DeriveStatus, MovingFromGmovOrOperationState) {
  EXPECT_FALSE(CoverMoving(0, 0));
  EXPECT_FALSE(CoverMoving(0, 1));
  EXPECT_FALSE(CoverMoving(0, 3));
  EXPECT_FALSE(CoverMoving(0, -1));
  EXPECT_TRUE(CoverMoving(1, 0));
  EXPECT_TRUE(CoverMoving(0, 2));
  EXPECT_FALSE(CoverMoving(2, 0));
}

// Every value the poll did not read keeps what the status had; what it read replaces it.
TEST(DeriveStatus, ReadValuesReplaceAndSkippedOnesStay) {
  core::Status prev = core::initialStatus();
  // Starts as false because every expected status below turns it true, even when the sample brings
  // no other reading.
  prev.Healthy = false;
  prev.Busy = "update";
  prev.Operation = "Calibrating…";
  prev.Light = true;
  prev.Brightness = 1200;
  prev.Selected = 3;
  prev.Ownership = 7;
  prev.General.Level = "warn";
  prev.General.Message = "kept";
  prev.Heater = 2;
  prev.HasTemp = true;
  prev.TempC = 8.5;
  prev.WiFiActive = true;
  prev.SampleMs = 10;

  struct Case {
    std::string name;
    PollSample sample;
    core::Status want;
  };
  std::vector<Case> cases;
  // The expected status starts as a copy of the previous one plus the four changes every sample
  // here makes; the cover ones follow from Motor being left unset. The expect step runs last, so a
  // case only names what differs further.
  const auto add = [&](std::string name, auto edit, auto expect) {
    PollSample s;
    s.SampleMs = 2500;
    edit(s);
    core::Status want = prev;
    want.Healthy = true;
    want.Cover = "Not fitted";
    want.Position = -1;
    want.SampleMs = 2500;
    expect(want);
    cases.push_back({std::move(name), s, want});
  };
  // The generic parameter lets the same lambda serve as an edit of the sample and as a change to
  // the status.
  const auto none = [](auto&) {};

  add("nothing read", none, none);
  add("light off", [](PollSample& s) { s.Light = 0, s.Brightness = 0; },
      [](core::Status& w) { w.Light = false, w.Brightness = 0; });
  // A light reading of 2 counts as off, but its brightness 300 is still stored, so brightness does
  // not follow from the light flag.
  add("light on reads 1 only", [](PollSample& s) { s.Light = 2, s.Brightness = 300; },
      [](core::Status& w) { w.Light = false, w.Brightness = 300; });
  add("selected and ownership", [](PollSample& s) { s.Selected = 5, s.Ownership = 9; },
      [](core::Status& w) { w.Selected = 5, w.Ownership = 9; });
  // The expectation comes from ParseStatus itself, so this case checks that the line reaches the
  // parser, not how it is parsed.
  add("status line", [](PollSample& s) { s.StatusLine = "cover not calibrated"; },
      [](core::Status& w) { w.General = nx7::ParseStatus("cover not calibrated"); });
  add("slow part with heater and temperature",
      [](PollSample& s) { s.Heater = true, s.Slow = true, s.HeaterMode = 0, s.TempC = -3.25, s.Accessory = "WIFI"; },
      [](core::Status& w) { w.Heater = 0, w.HasTemp = true, w.TempC = -3.25, w.WiFiActive = true; });
  // A slow poll on a product with a heater replaces old values even when the reads gave nothing:
  // mode 2 becomes -1 and 8.5 degrees becomes 0 with HasTemp false, so no stale temperature stays
  // on show.
  add("slow part with failed heater reads",
      [](PollSample& s) { s.Heater = true, s.Slow = true, s.Accessory = "NONE"; },
      [](core::Status& w) { w.Heater = -1, w.HasTemp = false, w.TempC = 0, w.WiFiActive = false; });
  // Without the heater flag the mode 0 and the 20 degrees are ignored and the old 2 and 8.5 stay.
  // The accessory is still judged, and an empty one ends the Wi-Fi state.
  add("slow part without heater",
      [](PollSample& s) { s.Slow = true, s.HeaterMode = 0, s.TempC = 20; },
      [](core::Status& w) { w.WiFiActive = false; });
  // Slow is unset, so heater, temperature and accessory are all skipped, and Wi-Fi stays active
  // despite "NONE".
  add("heater values outside the slow part",
      [](PollSample& s) { s.Heater = true, s.HeaterMode = 0, s.TempC = 20, s.Accessory = "NONE"; }, none);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeriveStatus(prev, c.sample), c.want);
  }
}

TEST(WithAccessory, ChangesOnlyOnANewMode) {
  core::DeviceInfo wifi;
  wifi.Accessory = "WIFI";
  wifi.ModuleID = "m1";
  wifi.ModuleVersion = "2.1.0";
  wifi.ModuleBootID = "b7";

  // An empty result means there is nothing to update. An empty mode is treated like an unchanged
  // one, so it does not wipe the known module.
  EXPECT_FALSE(WithAccessory(wifi, ""));
  EXPECT_FALSE(WithAccessory(wifi, "WIFI"));

  auto off = WithAccessory(wifi, "NONE");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Accessory, "NONE");
  EXPECT_EQ(off->ModuleID, "");
  EXPECT_EQ(off->ModuleVersion, "");
  EXPECT_EQ(off->ModuleBootID, "");

  // Coming to Wi-Fi keeps a module that was already known.
  core::DeviceInfo none = wifi;
  none.Accessory = "NONE";
  auto on = WithAccessory(none, "WIFI");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Accessory, "WIFI");
  EXPECT_EQ(on->ModuleID, "m1");
  EXPECT_EQ(on->ModuleBootID, "b7");
}

}  // namespace
}  // namespace nx7::session
