// Cover, light and heater control, restart, calibration and diagnostics against an
// in-process panel whose cover travels in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "core/device.h"
#include "session/session.h"
#include "session_core_fakes.h"

namespace nx7::session {
namespace {

using testing::FakePanel;
using testing::FakeTransport;
using testing::RecordingEmitter;

// Runs a real Session over a FakeTransport into an in-memory FakePanel, and checks both what each
// call returns and which commands the panel recorded. A test usually scripts the panel, calls
// open(), takes a mark(), runs one operation and then inspects since(mark) and Status(). The panel
// is shared between test and transport, so replies can be changed and the record read while the
// session runs. Tests that loop over cases put a new FakePanel in place before open(), because
// open() binds the session to whichever panel is current. The emitter is not replaced, so its
// history runs on across the cases of one test.
class Ops : public ::testing::Test {
 protected:
  // The product reply is set before the session opens, so the opening already sees it; the
  // capability checks depend on it. A failed open is recorded but does not end the test, and null
  // comes back, so callers have to assert the pointer before using it.
  std::shared_ptr<Session> open(const std::string& product = "(1)") {
    panel->set("GPRD", product);
    auto r = Session::Open(std::make_unique<FakeTransport>(panel), "panel:X", "/dev/ttyACM0", "", &ev);
    if (!r) ADD_FAILURE() << "open: " << r.error().message();
    return r ? *r : nullptr;
  }
  // The cover stands open (position 0) and takes perStep per position unit to move.
  void coverOpen(Ms perStep) {
    // Position, target and start are all set to 0, so the cover stands still and no move is
    // pending. A full close covers 270 units: 10 ms per step makes it last 2.7 s.
    panel->locked([&](FakePanel& p) {
      p.perStep = perStep;
      p.pos = p.target = p.from = 0;
      return p.ops = 1;
    });
  }
  size_t mark() {
    // The length of the record is the index the next command will get. Status polls are recorded
    // too, so tests look for particular commands after a mark rather than compare whole lists.
    return panel->locked([](FakePanel& p) { return p.seen.size(); });
  }
  // Commands the panel received since a mark.
  std::vector<std::string> since(size_t m) {
    auto all = panel->commands();
    // The clamp keeps the start iterator inside the list, so a mark at or past its end gives an
    // empty result.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(m, all.size())), all.end()};
  }
  static bool has(const std::vector<std::string>& cmds, const std::string& c) {
    return std::find(cmds.begin(), cmds.end(), c) != cmds.end();
  }
  static std::ptrdiff_t at(const std::vector<std::string>& cmds, const std::string& c) {
    // A missing command yields the size of the list. "at(a) < at(b)" therefore fails when a was
    // not sent, but holds when only b is missing, so the presence of b needs its own check.
    return std::find(cmds.begin(), cmds.end(), c) - cmds.begin();
  }
  bool sawOperation(const std::string& text) {
    return ev.locked([&](RecordingEmitter& e) {
      // Searches the whole status history, because the text is cleared again when the operation
      // ends and the current status would no longer show it.
      return std::any_of(e.statuses.begin(), e.statuses.end(), [&](auto& s) { return s.Operation == text; });
    });
  }

  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  // The session gets the plain address of this emitter, so it has to outlive each session; the
  // sessions are locals of the test bodies and go before the fixture.
  RecordingEmitter ev;
};

// Success becomes the empty string, so one comparison covers both outcomes and a failing test
// prints the error text.
std::string message(const Result<>& r) { return r ? std::string() : r.error().message(); }

// Throws away the value and keeps the error, so that calls returning a text, such as Calibrate and
// MotorDebug, fit the same function type as those returning nothing.
template <class R>
Result<> drop(const R& r) {
  if (!r) return core::fail(r.error());
  return {};
}

TEST_F(Ops, OpenCoverTargetsTheCustomOpenPosition) {
  struct Case {
    const char* gcep;
    int64_t target;
  };
  // Only a position short of closed is taken over: 90 gives STRG90. 270 is the closed position and
  // -5 is out of range, so both fall back to 0, as does a panel that answers !100, unknown
  // command.
  for (const auto& c : {Case{"(90)", 90}, Case{"(0)", 0}, Case{"(270)", 0}, Case{"!100)", 0}, Case{"(-5)", 0}}) {
    SCOPED_TRACE(c.gcep);
    panel = std::make_shared<FakePanel>();
    panel->set("GCEP", c.gcep);
    auto s = open();
    ASSERT_TRUE(s);
    const size_t m = mark();
    ASSERT_EQ(message(s->OpenCover()), "");
    const auto cmds = since(m);
    EXPECT_TRUE(has(cmds, "STRG" + std::to_string(c.target)));
    // SMOV starts the motor, so the new target has to be in place before it.
    EXPECT_LT(at(cmds, "STRG" + std::to_string(c.target)), at(cmds, "SMOV"));
    const auto st = s->Status();
    EXPECT_TRUE(st.Moving);
    EXPECT_EQ(st.Target, c.target);
    // The fake starts closed at 270, so each of these targets lies below it and the direction is
    // negative.
    EXPECT_EQ(st.Direction, -1);
    EXPECT_EQ(st.Cover, "Opening");
    s->Close();
  }
}

TEST_F(Ops, OpenCoverFailsOnOtherEndpointErrors) {
  // Unlike the unknown-command reply, a refusal with a reason is not read as "no custom position";
  // it ends the command before the motor starts.
  panel->set("GCEP", "!(busy)");
  auto s = open();
  ASSERT_TRUE(s);
  const size_t m = mark();
  EXPECT_EQ(message(s->OpenCover()), "device refused: busy");
  EXPECT_FALSE(has(since(m), "SMOV"));
}

TEST_F(Ops, MoveTurnsTheLightOffFirst) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(message(s->LightOn(1000, false)), "");
  // Taken after the light-on, so that only the commands of the move are examined.
  const size_t m = mark();
  ASSERT_EQ(message(s->OpenCover()), "");
  const auto cmds = since(m);
  ASSERT_TRUE(has(cmds, "SLON0"));
  EXPECT_LT(at(cmds, "SLON0"), at(cmds, "STRG0"));
  // GLON is read again between the switch-off and the target.
  auto glon = std::find(cmds.begin() + at(cmds, "SLON0"), cmds.end(), "GLON");
  // The search starts at SLON0, so an earlier light read cannot satisfy it. With no later GLON the
  // index equals the size of the list and the check fails.
  EXPECT_LT(glon - cmds.begin(), at(cmds, "STRG0"));
  EXPECT_FALSE(s->Status().Light);
}

TEST_F(Ops, MoveRefusedWhenChecksFail) {
  struct Case {
    const char* name;
    std::function<void(FakePanel&)> setup;
    std::string err;
  };
  // Each case breaks one step on the way to the motor: reading the light, switching it off,
  // confirming it is off, and reading the target back. In "target ignored" OpenCover sends STRG0
  // but GTRG answers 5, hence "5 instead of 0".
  const Case cases[] = {
      {"light stays on",
       [](FakePanel& p) {
         p.light = true;
         p.fixed["SLON0"] = "(OK)";  // acknowledged, but the light stays on
       },
       "the light did not confirm off, so the cover was not moved"},
      {"light unreadable", [](FakePanel& p) { p.fixed["GLON"] = "!(busy)"; },
       "the light state could not be read, so the cover was not moved: device refused: busy"},
      {"light not switched off",
       [](FakePanel& p) {
         p.light = true;
         p.fixed["SLON0"] = "!(locked)";
       },
       "the light could not be turned off, so the cover was not moved: device refused: locked"},
      {"target ignored", [](FakePanel& p) { p.fixed["GTRG"] = "(5)"; },
       "the panel did not accept the target (5 instead of 0)"},
      {"target unreadable", [](FakePanel& p) { p.fixed["GTRG"] = "(x)"; },
       "the target could not be read back, so the cover was not moved: [GTRG] returned \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>();
    auto s = open();
    ASSERT_TRUE(s);
    s->Pause();  // the broken replies would only make the polls unhealthy
    // The faults go in after open(), so the session opens on healthy replies and only the move
    // meets them.
    panel->locked([&](FakePanel& p) {
      c.setup(p);
      return 0;
    });
    const size_t m = mark();
    EXPECT_EQ(message(s->OpenCover()), c.err);
    EXPECT_FALSE(has(since(m), "SMOV"));
    s->Close();
  }
}

TEST_F(Ops, CoverNeedsAWorkingMotor) {
  struct Case {
    const char* product;
    const char* status;
    std::string err;
  };
  const Case cases[] = {
      {"(2)", "ok", "this product has no motorized cover"},
      {"(1)", "Motor not initialized", "the cover motor is not initialized"},
      {"(1)", "Cover not calibrated", "the cover is not calibrated — run the calibration in Settings first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    panel = std::make_shared<FakePanel>();
    // Set before open(), so the session never sees this panel with a different status line.
    panel->locked([&](FakePanel& p) { return p.statusLine = c.status; });
    auto s = open(c.product);
    ASSERT_TRUE(s);
    const size_t m = mark();
    EXPECT_EQ(message(s->OpenCover()), c.err);
    EXPECT_EQ(message(s->CloseCover()), c.err);
    const auto cmds = since(m);
    // These are the targets an open and a close would send; neither may reach a panel whose motor
    // cannot be used.
    EXPECT_FALSE(has(cmds, "STRG0") || has(cmds, "STRG270"));
    s->Close();
  }
}

TEST_F(Ops, MissingCapabilities) {
  struct Case {
    const char* product;
    std::function<Result<>(Session&)> op;
    std::string err;
  };
  // Each row pairs a product code with an operation it lacks. The refusal names the missing part,
  // so the text shows which check stopped the call.
  const Case cases[] = {
      {"(5)", [](Session& s) { return s.LightOn(100, true); }, "this product has no flat light"},
      {"(5)", [](Session& s) { return s.LightOff(); }, "this product has no flat light"},
      {"(5)", [](Session& s) { return s.SetBrightness(100); }, "this product has no flat light"},
      {"(2)", [](Session& s) { return s.SetHeater(2); }, "this product has no heater"},
      {"(1)", [](Session& s) { return drop(s.MotorDebug()); },
       "this product has no serial-bus servo"},
      {"(3)", [](Session& s) { return s.CalibrateManual(500, 2500); },
       "manual calibration is only available for the NX7 with a hobby servo"},
      {"(2)", [](Session& s) { return drop(s.Calibrate()); }, "this product has no motorized cover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    panel = std::make_shared<FakePanel>();
    auto s = open(c.product);
    ASSERT_TRUE(s);
    EXPECT_EQ(message(c.op(*s)), c.err);
    s->Close();
  }
}

TEST_F(Ops, StopWithoutMotorSendsNothing) {
  auto s = open("(2)");
  ASSERT_TRUE(s);
  // With no motor there is nothing to stop, so the call succeeds without sending anything.
  EXPECT_EQ(message(s->Stop()), "");
  EXPECT_EQ(panel->count("STOP"), 0u);
}

TEST_F(Ops, CoverCommandRightAfterStopIsCancelled) {
  coverOpen(Ms(10));
  auto s = open();
  ASSERT_TRUE(s);
  // Read before the Stop, so the time measured below can only be longer than the time since the
  // Stop took effect. A result under 400 ms thus proves that both calls fell inside the window.
  const auto stopped = Clock::now();
  ASSERT_EQ(message(s->Stop()), "");
  const size_t m = mark();
  auto r = s->CloseCover();
  auto l = s->LightOn(500, true);
  // A slow machine skips the test instead of failing it, since a command after the window is
  // allowed to run.
  if (Clock::now() - stopped >= Ms(400)) GTEST_SKIP() << "too slow to land inside the 400 ms window";
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  ASSERT_FALSE(l);
  EXPECT_TRUE(core::is(l.error(), core::kCancelled));
  // Commands that set or start something begin with S here, such as STRG, SMOV, SLBR and SLON.
  // STOP does too, but it was sent before the mark.
  for (const auto& c : since(m)) EXPECT_FALSE(c.starts_with("S")) << c;  // nothing was set or started
}

TEST_F(Ops, LightOnWithTheCoverOpen) {
  coverOpen(Ms(10));
  auto s = open();
  ASSERT_TRUE(s);
  const size_t m = mark();
  // With false as the second argument the light-on may not close the cover itself, so it is
  // refused with an error kind that callers can tell apart from other failures.
  auto r = s->LightOn(1000, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCoverOpen));
  EXPECT_EQ(r.error().message(), "the cover is open — close it before turning on the flat light");
  for (const auto& c : since(m)) EXPECT_FALSE(c.starts_with("S")) << c;
}

TEST_F(Ops, LightOnWithTheCoverClosed) {
  auto s = open();
  ASSERT_TRUE(s);
  const size_t m = mark();
  ASSERT_EQ(message(s->LightOn(5000, false)), "");
  const auto cmds = since(m);
  // 5000 is cut to the maximum of 4096, and the brightness goes out before the switch-on so that
  // the light does not come on at an old level.
  EXPECT_LT(at(cmds, "SLBR4096"), at(cmds, "SLON1"));
  EXPECT_TRUE(has(cmds, "SLON1"));
  const auto st = s->Status();
  EXPECT_TRUE(st.Light);
  EXPECT_EQ(st.Brightness, 4096);
}

TEST_F(Ops, LightOnClosesTheCoverFirstWhenAsked) {
  coverOpen(Ms(2));
  auto s = open();
  ASSERT_TRUE(s);
  // At 2 ms per step the close takes about 0.54 s, and the call returns only after the cover has
  // closed and the light is on.
  ASSERT_EQ(message(s->LightOn(1200, true)), "");
  const auto cmds = panel->commands();
  EXPECT_LT(at(cmds, "STRG270"), at(cmds, "SMOV"));
  EXPECT_LT(at(cmds, "SMOV"), at(cmds, "SLBR1200"));
  EXPECT_LT(at(cmds, "SLBR1200"), at(cmds, "SLON1"));
  EXPECT_TRUE(panel->locked([](FakePanel& p) { return p.light; }));
  EXPECT_TRUE(sawOperation("Closing the cover before turning the light on…"));
  EXPECT_EQ(s->Status().Operation, "");
}

// Starts a close-first light-on and waits until its move has started.
std::future<Result<>> startClosingLightOn(Session& s, FakePanel& panel, int64_t brightness) {
  // Counted before the launch, so a move from earlier in the test is not mistaken for this one.
  const size_t smov = panel.count("SMOV");
  // The task holds the session by reference, so the session has to live until the future is
  // collected.
  auto f = std::async(std::launch::async, [&s, brightness] { return s.LightOn(brightness, true); });
  EXPECT_TRUE(panel.waitFor([&](FakePanel& p) {
    return std::count_if(p.seen.begin(), p.seen.end(), [](auto& r) { return r.Cmd == "SMOV"; }) >
           static_cast<std::ptrdiff_t>(smov);
  }));
  return f;
}

TEST_F(Ops, StopCancelsALightOnThatIsClosingTheCover) {
  coverOpen(Ms(20));  // 5.4 s to close
  auto s = open();
  ASSERT_TRUE(s);
  auto on = startClosingLightOn(*s, *panel, 1500);
  ASSERT_EQ(message(s->Stop()), "");
  auto r = on.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCancelled)) << r.error().message();
  // It ended on the Stop, not by noticing that the cover stopped short.
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_EQ(panel->count("SLON1"), 0u);
  EXPECT_EQ(panel->count("SLBR1500"), 0u);
  // Short of 270 means the motor was halted on its way, not that the close had finished.
  EXPECT_LT(panel->position(), 270);
  EXPECT_EQ(s->Status().Operation, "");
}

TEST_F(Ops, SecondLightOnSupersedesTheFirst) {
  coverOpen(Ms(5));  // 1.35 s to close
  auto s = open();
  ASSERT_TRUE(s);
  auto first = startClosingLightOn(*s, *panel, 1000);
  // Launched while the first call is still waiting for the cover; the newer request takes over and
  // the older one ends as cancelled.
  auto second = std::async(std::launch::async, [&] { return s->LightOn(2000, true); });
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "cancelled");
  // The first ended while the cover was still on its way.
  EXPECT_LT(panel->position(), 270);
  EXPECT_EQ(message(second.get()), "");
  EXPECT_EQ(panel->count("SLON1"), 1u);
  EXPECT_EQ(panel->count("SLBR2000"), 1u);
  EXPECT_EQ(panel->count("SLBR1000"), 0u);
  EXPECT_TRUE(s->Status().Light);
  // The first one's end did not wipe the text while the second was still closing the cover.
  ev.locked([](RecordingEmitter& e) {
    auto shown = std::find_if(e.statuses.begin(), e.statuses.end(), [](auto& st) { return !st.Operation.empty(); });
    auto cleared = std::find_if(shown, e.statuses.end(), [](auto& st) { return st.Operation.empty(); });
    EXPECT_TRUE(cleared != e.statuses.end());
    // From the first cleared text onwards no status may show the cover moving below 200. Had the
    // first call wiped the text as it ended, such a status would follow, since the second was
    // still closing the cover.
    for (auto it = cleared; it != e.statuses.end(); ++it) EXPECT_FALSE(it->Moving && it->Position < 200);
    return 0;
  });
}

TEST_F(Ops, CoverCommandCancelsALightOnThatIsClosingTheCover) {
  coverOpen(Ms(5));
  auto s = open();
  ASSERT_TRUE(s);
  auto on = startClosingLightOn(*s, *panel, 1000);
  // The cover command cancels the light-on even though both want the cover closed, so the light
  // must stay off afterwards.
  ASSERT_EQ(message(s->CloseCover()), "");
  auto r = on.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  EXPECT_EQ(panel->count("SLON1"), 0u);
}

TEST_F(Ops, LightOffDuringCloseFirstCancelsTheLightOn) {
  coverOpen(Ms(10));
  auto s = open();
  ASSERT_TRUE(s);
  auto on = startClosingLightOn(*s, *panel, 1000);
  // A light-off has no cover move of its own, yet it must still cancel the waiting light-on, or
  // the light would come on after the user turned it off.
  ASSERT_EQ(message(s->LightOff()), "");
  auto r = on.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  EXPECT_EQ(panel->count("SLON1"), 0u);
}

TEST_F(Ops, LightOnZeroSendsBothOffCommands) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(message(s->LightOn(800, false)), "");
  // Brightness 0 means off and sends both SLBR0 and SLON0. Refusing the first shows that the
  // second still goes out, and that the refusal is reported all the same.
  panel->set("SLBR0", "!(nope)");
  const size_t m = mark();
  auto r = s->LightOn(0, false);
  EXPECT_EQ(message(r), "device refused: nope");
  EXPECT_TRUE(has(since(m), "SLON0"));
  EXPECT_FALSE(panel->locked([](FakePanel& p) { return p.light; }));
}

TEST_F(Ops, SetBrightnessReadsBack) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(message(s->LightOn(100, false)), "");
  const size_t m = mark();
  // 9000 is cut to 4096, and the status then shows the level the panel holds, not the number asked
  // for.
  ASSERT_EQ(message(s->SetBrightness(9000)), "");
  const auto cmds = since(m);
  EXPECT_LT(at(cmds, "SLBR4096"), at(cmds, "GLBR"));
  EXPECT_EQ(s->Status().Brightness, 4096);
}

TEST_F(Ops, SetHeater) {
  auto s = open();
  ASSERT_TRUE(s);
  const size_t m = mark();
  // Mode 1 is refused before anything is sent, which the check for SHTM below confirms.
  EXPECT_EQ(message(s->SetHeater(1)), "the heater can be enabled (automatic) or disabled");
  for (const auto& c : since(m)) EXPECT_FALSE(c.starts_with("SHTM")) << c;
  ASSERT_EQ(message(s->SetHeater(2)), "");
  EXPECT_EQ(s->Status().Heater, 2);
  // The panel still takes the command but now reports 0, so the read-back of 2 fails although the
  // write was acknowledged.
  panel->set("GHTM", "(0)");
  EXPECT_EQ(message(s->SetHeater(2)), "heater mode read back as 0");
}

TEST_F(Ops, RebootWaitsForRecentWrites) {
  struct Case {
    const char* before;  // command sent just before the restart
    bool waits;
  };
  // The text shows either 5 or 6 because some time passes between the write and the restart.
  const std::regex waiting("Waiting [56] s for the panel to store recent changes before restarting…");
  // Only SCLO1 counts as a change the panel has to store; the light-off and the Stop let the
  // restart go out at once.
  for (const auto& c : {Case{"SLON0", false}, Case{"STOP", false}, Case{"SCLO1", true}}) {
    SCOPED_TRACE(c.before);
    panel = std::make_shared<FakePanel>();
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Cmd(c.before));
    if (!c.waits) {
      ASSERT_EQ(message(s->Reboot()), "");
      auto rbot = panel->locked([](FakePanel& p) {
        // The restart is sent without waiting for a reply.
        return std::count_if(p.seen.begin(), p.seen.end(), [](auto& q) { return q.Cmd == "RBOT" && q.NoReply; });
      });
      EXPECT_EQ(rbot, 1);
    } else {
      // A close during the wait ends it without restarting the panel.
      auto f = std::async(std::launch::async, [&] { return s->Reboot(); });
      // Waiting for the log line makes sure the restart is already in its wait when the close
      // arrives.
      ASSERT_TRUE(ev.waitFor([&](RecordingEmitter& e) {
        return std::any_of(e.logs.begin(), e.logs.end(),
                           [&](auto& l) { return l.Kind == "info" && std::regex_match(l.Text, waiting); });
      }));
      s->Close();
      EXPECT_EQ(message(f.get()), "not connected");
      EXPECT_EQ(panel->count("RBOT"), 0u);
    }
    // For the SCLO1 case this is a second Close on the same session, which has to be harmless.
    s->Close();
  }
}

TEST_F(Ops, CalibrateFallsBackToTheOlderCommand) {
  // !100 means the panel does not know the command; only this answer leads to CALI.
  panel->set("CALD", "!100)");
  panel->set("CALI", "Calibrated\r\nopen=1210\r\n(OK)");
  auto s = open();
  ASSERT_TRUE(s);
  auto r = s->Calibrate();
  ASSERT_TRUE(r) << r.error().message();
  // The closing (OK) and the line break before it are removed; the report itself comes back
  // unchanged.
  EXPECT_EQ(*r, "Calibrated\r\nopen=1210");
  auto cali = panel->locked([](FakePanel& p) {
    return *std::find_if(p.seen.begin(), p.seen.end(), [](auto& q) { return q.Cmd == "CALI"; });
  });
  EXPECT_TRUE(cali.Long);
  // Calibration drives the cover, so the request is marked long and gets two minutes.
  EXPECT_EQ(cali.Timeout, Ms(120000));
  EXPECT_TRUE(sawOperation("Calibrating…"));
  EXPECT_EQ(s->Status().Operation, "");
  // The missing command is remembered: the next calibration goes straight to CALI.
  ASSERT_TRUE(s->Calibrate());
  EXPECT_EQ(panel->count("CALD"), 1u);
  EXPECT_EQ(panel->count("CALI"), 2u);
}

TEST_F(Ops, CalibrationFailureIsReturned) {
  // !300 is a failed measurement, not a missing command, so CALI must not be tried after it.
  panel->set("CALD", "!300)");
  auto s = open();
  ASSERT_TRUE(s);
  auto r = s->Calibrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "automatic calibration failed: current measurement failed (!300)");
  EXPECT_EQ(panel->count("CALI"), 0u);
  EXPECT_EQ(s->Status().Operation, "");
  // Polling resumed.
  const size_t gmov = panel->count("GMOV");
  s->Refresh();
  // Refresh has to reach the panel again; a failed calibration that left polling paused would send
  // no further GMOV.
  EXPECT_GT(panel->count("GMOV"), gmov);
}

TEST_F(Ops, CalibrateManualChecksRanges) {
  struct Case {
    int64_t open, closed;
    bool ok;
  };
  auto s = open();
  ASSERT_TRUE(s);
  // Both ranges include their ends: 300 with 2300 and 700 with 2700 pass, while 299, 701, 2299 and
  // 2701 each lie one step outside.
  for (const auto& c : {Case{299, 2500, false}, Case{300, 2300, true}, Case{700, 2700, true}, Case{701, 2500, false},
                        Case{500, 2299, false}, Case{500, 2701, false}}) {
    SCOPED_TRACE(std::to_string(c.open) + "/" + std::to_string(c.closed));
    const std::string cmd = "CALM" + std::to_string(c.open) + "|" + std::to_string(c.closed);
    EXPECT_EQ(message(s->CalibrateManual(c.open, c.closed)),
              c.ok ? "" : "open position must be 300–700 and closed position 2300–2700");
    // Each pair makes its own command text, such as CALM300|2300, so the counts stay separate
    // although all cases share one session.
    EXPECT_EQ(panel->count(cmd), c.ok ? 1u : 0u);
  }
}

TEST_F(Ops, DebugAddsServoRegisters) {
  auto s = open("(4)");
  ASSERT_TRUE(s);
  auto r = s->Debug();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "uptime=5\r\nbus=ok\n---- STS REGISTERS (MDBG) ----\nreg0=1");
  auto m = s->MotorDebug();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "reg0=1");

  panel->set("MDBG", "!100)");
  // MotorDebug passes the error on, whereas Debug leaves the register section out and still
  // succeeds.
  EXPECT_EQ(s->MotorDebug().error().message(), "unknown command (!100)");
  auto again = s->Debug();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "uptime=5\r\nbus=ok");
  // The three are the first Debug, the first MotorDebug and the failing MotorDebug; the last Debug
  // adds none.
  EXPECT_EQ(panel->count("MDBG"), 3u);  // Debug no longer asks once it is missing
}

}  // namespace
}  // namespace nx7::session
