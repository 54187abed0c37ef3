// The session core against an in-process panel: identification, the worker and its
// logging, the poller's health reports, the lost-link rules, the console and Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/device.h"
#include "session/session.h"
#include "session_core_fakes.h"

namespace nx7::session {
namespace {

using testing::FakePanel;
using testing::FakeTransport;
using testing::RecordingEmitter;

// The expected error texts below spell this path out, so a change here must be made there too.
constexpr const char* kPort = "/dev/ttyACM0";

// Each test keeps its session in a local variable, which goes away before the panel and the
// emitter held here. The emitter gathers events over a whole test, including tests that open
// several sessions.
class SessionCore : public ::testing::Test {
 protected:
  // Returns the result untouched for tests that expect opening to fail.
  Result<std::shared_ptr<Session>> tryOpen(const std::string& serial = "") {
    return Session::Open(std::make_unique<FakeTransport>(panel), "panel:E6614C311B7A", kPort, serial, &ev);
  }
  std::shared_ptr<Session> open(const std::string& serial = "") {
    auto r = tryOpen(serial);
    // ADD_FAILURE marks the test as failed without returning, which lets this helper return a
    // value; callers then stop on the null pointer.
    if (!r) ADD_FAILURE() << "open: " << r.error().message();
    return r ? *r : nullptr;
  }
  size_t unhealthyEvents() {
    return ev.locked([](RecordingEmitter& e) {
      return std::count_if(e.statuses.begin(), e.statuses.end(), [](const core::Status& s) { return !s.Healthy; });
    });
  }

  // Tests change its replies before open, because identification reads them, and may replace the
  // whole panel between cases.
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  RecordingEmitter ev;
};

TEST_F(SessionCore, IdentifiesProtocolV2Panel) {
  panel->set("GPRD", "(4)");
  panel->set("GACC", "(mode=WIFI,ver=2)");
  // The port's serial is in lower case and the panel's in upper case; the missing warning at the
  // end shows that case does not count as a difference.
  auto s = open("e6614c311b7a");
  ASSERT_TRUE(s);

  const auto d = s->Info();
  EXPECT_EQ(d.ID, "panel:E6614C311B7A");
  EXPECT_EQ(d.Conn, "usb");
  EXPECT_EQ(d.Address, kPort);
  EXPECT_EQ(d.Serial, "e6614c311b7a");
  EXPECT_EQ(d.Product, 4);
  EXPECT_EQ(d.Label, "NX7+");
  EXPECT_EQ(d.Board, "Velmora.NX7");
  EXPECT_EQ(d.Firmware, "1.2.0");
  EXPECT_EQ(d.Protocol, "v2");
  EXPECT_EQ(d.PanelSerial, "E6614C311B7A");
  EXPECT_EQ(d.BootID, "b-1");
  // Taken from mode=WIFI in the GACC reply, which also makes WiFiActive true below.
  EXPECT_EQ(d.Accessory, "WIFI");
  ASSERT_TRUE(d.DevCaps.has_value());
  EXPECT_TRUE(d.DevCaps->Bridge);
  EXPECT_TRUE(d.Features.Control && d.Features.Settings && d.Features.Console && d.Features.Firmware);
  EXPECT_TRUE(d.Features.Calibration && d.Features.Recovery);
  EXPECT_TRUE(d.Features.ModuleBridge && d.Features.NamedPresets && d.Features.Staging);
  EXPECT_TRUE(d.Features.Reasons.empty());

  const auto st = s->Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.Healthy);
  EXPECT_TRUE(st.WiFiActive);
  EXPECT_EQ(st.Ownership, 3);
  EXPECT_EQ(st.Cover, "Closed");
  EXPECT_EQ(st.Position, 270);
  // The brightness chosen for the light, 800 in the model, although the light is off.
  EXPECT_EQ(st.Selected, 800);
  EXPECT_EQ(st.Heater, 0);
  EXPECT_TRUE(st.HasTemp);
  EXPECT_DOUBLE_EQ(st.TempC, 12.5);
  EXPECT_EQ(st.General.Message, "OK");

  // The description went out once identification finished; the serials agree, so no warning.
  EXPECT_TRUE(ev.locked([](auto& e) { return !e.devices.empty() && e.devices.front().Protocol == "v2"; }));
  EXPECT_FALSE(ev.locked([](auto& e) {
    return std::any_of(e.logs.begin(), e.logs.end(), [](const core::LogLine& l) { return l.Kind == "warn"; });
  }));
}

TEST_F(SessionCore, WarnsWhenUsbSerialDiffersFromPanelSerial) {
  auto s = open("0000AAAA");
  ASSERT_TRUE(s);
  // When the two serials disagree, the panel's own one wins and the log says so.
  EXPECT_EQ(s->Info().PanelSerial, "E6614C311B7A");
  EXPECT_TRUE(ev.hasLog("warn", "USB serial 0000AAAA differs from the panel serial E6614C311B7A; using the panel serial"));
}

TEST_F(SessionCore, IdentifiesLegacyFirmware) {
  // A panel counts as legacy when GCAP is unknown, gives a version below 2 or gives no version at
  // all. The last two also log a warning that quotes the reply.
  struct Case {
    const char* name;
    const char* gprd;
    const char* gcap;
    int64_t product;
    const char* warning;  // empty: none
  };
  // Only the first case lacks a product number and falls back to 1; a GPRD reply of (3) is kept
  // even though the panel is legacy.
  const Case cases[] = {
      {"unknown GPRD and GCAP", "!100)", "!100)", 1, ""},
      {"capability version 1", "(3)", "(v=1,bridge=1)", 3,
       "[GCAP] returned \"v=1,bridge=1\" — treating the panel as legacy firmware"},
      {"capabilities without version", "(1)", "(bridge=1)", 1,
       "[GCAP] returned \"bridge=1\" — treating the panel as legacy firmware"},
  };
  const std::string v2 = "needs panel firmware with protocol v2 (newer than 1.0.14.2)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh panel per case keeps the GSID count below from including an earlier case.
    panel = std::make_shared<FakePanel>();
    panel->set("GPRD", c.gprd);
    panel->set("GCAP", c.gcap);
    auto s = open("e6614c");
    ASSERT_TRUE(s);
    const auto d = s->Info();
    EXPECT_EQ(d.Product, c.product);
    EXPECT_EQ(d.Protocol, "legacy");
    EXPECT_FALSE(d.DevCaps.has_value());
    EXPECT_EQ(d.PanelSerial, "e6614c");  // the port's serial stands in
    EXPECT_EQ(d.BootID, "");
    EXPECT_EQ(s->Status().Ownership, -1);
    EXPECT_FALSE(d.Features.NamedPresets || d.Features.Staging || d.Features.ModuleBridge);
    EXPECT_EQ(d.Features.Reasons.at("namedPresets"), v2);
    EXPECT_EQ(d.Features.Reasons.at("staging"), v2);
    EXPECT_EQ(d.Features.Reasons.at("moduleBridge"), v2);
    // A legacy panel is not even asked for its serial.
    EXPECT_EQ(panel->count("GSID"), 0u);
    // Tests the first character, so an empty string means that no warning is expected.
    if (*c.warning) {
      EXPECT_TRUE(ev.hasLog("warn", c.warning));
    }
    s->Close();
  }
}

TEST_F(SessionCore, FeatureReasonsFollowCapabilitiesAndProduct) {
  panel->set("GPRD", "(2)");  // no motor
  // Protocol v2 with its capabilities switched off: the reasons must name the missing capability
  // and not the age of the firmware, as they do for legacy panels.
  panel->set("GCAP", "(v=2,bridge=0,presets=0,staging=0)");
  auto s = open();
  ASSERT_TRUE(s);
  const auto f = s->Info().Features;
  EXPECT_FALSE(f.Calibration);
  EXPECT_EQ(f.Reasons.at("calibration"), "RQ5 has no motor");
  EXPECT_EQ(f.Reasons.at("namedPresets"), "the panel's named-preset record is unavailable (presets=0)");
  EXPECT_EQ(f.Reasons.at("staging"), "this firmware does not stage updates");
  EXPECT_EQ(f.Reasons.at("moduleBridge"), "this firmware has no module mailbox");
  EXPECT_FALSE(f.Reasons.contains("recovery"));
  const auto st = s->Status();
  // Without a motor there is no cover to report, so the position is -1 although the model would
  // answer 270.
  EXPECT_EQ(st.Cover, "Not fitted");
  EXPECT_EQ(st.Position, -1);
  // Not only is the state hidden: the movement query is not sent at all.
  EXPECT_EQ(panel->count("GMOV"), 0u);
}

TEST_F(SessionCore, OpenFailsWithoutLostEventAndClosesThePort) {
  // Each case spoils one identification command and gives the exact message that the caller must
  // see.
  struct Case {
    const char* name;
    const char* cmd;
    const char* reply;  // nullptr: the command times out
    std::string want;
  };
  // A reply such as !401) carries an error code that is turned into text, while !(busy) carries
  // its own text. GCAP answering !200) makes opening fail; only the unknown-command code !100)
  // leads to legacy treatment.
  const Case cases[] = {
      {"not a panel", "GFRM", "(Board=Other.Box,Version=1)",
       "the device on /dev/ttyACM0 is not a Velmora NX7 (\"Board=Other.Box,Version=1\")"},
      {"silent", "GFRM", nullptr, "no NX7 answers on /dev/ttyACM0: no reply to [GFRM] within 1.5s"},
      {"empty serial", "GSID", "()",
       "the panel on /dev/ttyACM0 did not report its serial ([GSID]): empty serial number"},
      {"serial error", "GSID", "!401)",
       "the panel on /dev/ttyACM0 did not report its serial ([GSID]): configuration backup could not be read (!401)"},
      {"product error", "GPRD", "!(busy)", "device refused: busy"},
      {"product not a number", "GPRD", "(x)", "[GPRD] returned \"x\""},
      {"capability error", "GCAP", "!200)", "firmware upload failed: checksum mismatch (!200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>();
    if (c.reply) {
      panel->set(c.cmd, c.reply);
    } else {
      // Silences every command, so opening already fails at GFRM, the first one that needs an
      // answer.
      panel->silent = true;
    }
    auto r = tryOpen();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // A failed Open must still close the transport it was given, and do so once.
    EXPECT_EQ(panel->locked([](FakePanel& p) { return p.closes; }), 1);
  }
  // The emitter has collected events from all cases; a session that did not open has no link to
  // lose.
  EXPECT_TRUE(ev.locked([](auto& e) { return e.lost.empty(); }));
}

TEST_F(SessionCore, ThreeConsecutiveTimeoutsLoseTheLinkOnce) {
  auto s = open();
  ASSERT_TRUE(s);
  panel->locked([](FakePanel& p) { return p.silent = true; });
  // The poller may also run on its own, so the test waits for the lost event and does not count
  // exchanges.
  for (int i = 0; i < 3; ++i) s->Refresh();
  ASSERT_TRUE(ev.waitFor([](auto& e) { return !e.lost.empty(); }));
  s->Close();
  const auto lost = ev.locked([](auto& e) { return e.lost; });
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("no reply"), std::string::npos) << lost[0];
  // The link loss and the explicit Close together still close the port just once.
  EXPECT_EQ(panel->locked([](FakePanel& p) { return p.closes; }), 1);
  EXPECT_EQ(s->Cmd("GPOS").error().message(), "not connected");
}

TEST_F(SessionCore, TimeoutsSeparatedByGoodRepliesKeepTheLink) {
  auto s = open();
  ASSERT_TRUE(s);
  s->Pause();  // only our own exchanges count
  for (int round = 0; round < 3; ++round) {
    // Two timeouts and then a good reply: over the rounds there are six timeouts but no more than
    // two in a row, which stays under the limit of three.
    panel->locked([](FakePanel& p) { return p.silentLeft = 2; });
    EXPECT_FALSE(s->Cmd("GLON"));
    EXPECT_FALSE(s->Cmd("GLON"));
    EXPECT_TRUE(s->Cmd("GLON"));
  }
  s->Close();
  EXPECT_TRUE(ev.locked([](auto& e) { return e.lost.empty(); }));
}

TEST_F(SessionCore, WriteErrorLosesTheLinkAtOnce) {
  auto s = open();
  ASSERT_TRUE(s);
  s->Pause();  // our command meets the broken port first
  // Unlike a timeout, which has to happen three times in a row, one failed write is enough.
  panel->locked([](FakePanel& p) { return p.vanished = true; });
  auto r = s->Cmd("GLON");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/pts/9: input/output error");
  // The lost event may arrive after Cmd has returned, so it is waited for.
  ASSERT_TRUE(ev.waitFor([](auto& e) { return !e.lost.empty(); }));
  s->Close();
  const auto lost = ev.locked([](auto& e) { return e.lost; });
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "write /dev/pts/9: input/output error");
  // The log line puts the command in front, while the lost reason above is the bare error.
  EXPECT_TRUE(ev.hasLog("error", "[GLON] write /dev/pts/9: input/output error"));
}

TEST_F(SessionCore, DeviceErrorsResetTheTimeoutCount) {
  auto s = open();
  ASSERT_TRUE(s);
  s->Pause();  // only our own exchanges count
  for (int i = 0; i < 3; ++i) {
    // As in the previous timeout test, six timeouts in all, but here it is an error reply that
    // breaks each run.
    panel->locked([](FakePanel& p) { return p.silentLeft = 2; });
    EXPECT_FALSE(s->Cmd("GLON"));
    EXPECT_FALSE(s->Cmd("GLON"));
    auto r = s->Cmd("XXXX");  // answered "unknown command": a reply all the same
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown command (!100)");
  }
  s->Close();
  EXPECT_TRUE(ev.locked([](auto& e) { return e.lost.empty(); }));
  // The command was refused three times yet is listed once.
  EXPECT_EQ(s->Info().Missing, std::vector<std::string>{"XXXX"});
}

TEST_F(SessionCore, UnhealthyIsPublishedOncePerChange) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Status().Healthy);

  // Every successful poll publishes, even when nothing changed.
  const size_t before = ev.locked([](auto& e) { return e.statuses.size(); });
  s->Refresh();
  s->Refresh();
  // At least two more, because the poller may add polls of its own.
  EXPECT_GE(ev.locked([](auto& e) { return e.statuses.size(); }), before + 2);

  // The fixed entry masks the model, so each poll now reads a position that is not a number.
  panel->set("GPOS", "(abc)");
  for (int i = 0; i < 4; ++i) s->Refresh();
  EXPECT_FALSE(s->Status().Healthy);
  // Four failing polls are one change of health and so give one event.
  EXPECT_EQ(unhealthyEvents(), 1u);

  // Hands GPOS back to the model, whose valid position makes the next poll healthy again.
  panel->unset("GPOS");
  s->Refresh();
  EXPECT_TRUE(s->Status().Healthy);
  panel->set("GPOS", "(abc)");
  for (int i = 0; i < 3; ++i) s->Refresh();
  // The second event belongs to the new failure after the recovery; the three bad polls add no
  // more than that.
  EXPECT_EQ(unhealthyEvents(), 2u);
  s->Close();
  EXPECT_TRUE(ev.locked([](auto& e) { return e.lost.empty(); }));
}

TEST_F(SessionCore, MissingAccessoryQueryIsNotRepeated) {
  // The unknown-command reply makes the session list GACC as missing during opening.
  panel->set("GACC", "!100)");
  auto s = open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) s->Refresh();
  // The one query is the one from opening; the three refreshes after it skip the command.
  EXPECT_EQ(panel->count("GACC"), 1u);
  EXPECT_EQ(s->Info().Missing, std::vector<std::string>{"GACC"});
  EXPECT_EQ(s->Info().Accessory, "");
}

TEST_F(SessionCore, PollFollowsTheMovingCover) {
  panel->locked([](FakePanel& p) {
    // At 8 ms per unit the travel from 0 to 270 takes about 2.2 s, long enough to be seen in
    // motion.
    p.perStep = Ms(8);
    // Position and target must agree and ops must say open, so that the model starts at rest. This
    // is set before open, since the first status is read there.
    return p.pos = 0, p.target = 0, p.ops = 1;
  });
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status().Cover, "Open");
  // STRG only stores the target of a resting cover and SMOV starts the travel; in the other order
  // SMOV would find the cover already at its target and not move.
  ASSERT_TRUE(s->Cmd("STRG270"));
  ASSERT_TRUE(s->Cmd("SMOV"));
  // The poller picks up the move on its own and reports the direction.
  ASSERT_TRUE(ev.waitFor([](auto& e) { return !e.statuses.empty() && e.statuses.back().Moving; }));
  // Read after the wait, while most of the travel is still ahead.
  const auto moving = s->Status();
  EXPECT_EQ(moving.Cover, "Closing");
  // 1 is the direction towards 270, the closed end; a resting cover reports 0, as checked at the
  // end.
  EXPECT_EQ(moving.Direction, 1);
  EXPECT_EQ(moving.Target, 270);
  ASSERT_TRUE(ev.waitFor([](auto& e) { return !e.statuses.empty() && e.statuses.back().Cover == "Closed"; }));
  EXPECT_EQ(s->Status().Direction, 0);
}

TEST_F(SessionCore, ConsoleLines) {
  auto s = open();
  ASSERT_TRUE(s);
  // One console line with the command that must reach the panel, whether it goes out as a long
  // exchange, and the error the user sees.
  struct Case {
    std::string line;
    std::string sent;  // empty: nothing is sent
    bool isLong;
    std::string err;
  };
  // Brackets, outer spaces and lower case are accepted. GCBF is unknown to this panel, yet it must
  // still be sent as a long command, so its error comes from the reply. The refused lines are
  // judged by their four letters, whatever arguments follow.
  const Case cases[] = {
      {"[gpos]", "GPOS", false, ""},
      {"  strg270 ", "STRG270", false, ""},
      {"debg", "DEBG", true, ""},
      {"gcbf", "GCBF", true, "unknown command (!100)"},
      {"rbot", "", false, "[RBOT] is not available in the console (use the Device tab)"},
      {"[ufrm12|ab]", "", false, "[UFRM] is not available in the console (use the Device tab)"},
      {"Paus", "", false, "[PAUS] is not available in the console (use the Device tab)"},
      {"GP", "", false, "commands have 4 letters, e.g. GPOS or STRG270"},
      {"[abc]", "", false, "commands have 4 letters, e.g. GPOS or STRG270"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Marks the end of the recorded requests, so that identification and earlier cases are left
    // out below.
    const size_t seen = panel->locked([](FakePanel& p) { return p.seen.size(); });
    auto r = s->Raw(c.line);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.err);
    // Polls may slip in between, hence the filter on the expected command.
    auto mine = panel->locked([&](FakePanel& p) {
      std::vector<transport::Request> out;
      for (size_t i = seen; i < p.seen.size(); ++i)
        if (p.seen[i].Cmd == c.sent) out.push_back(p.seen[i]);
      return out;
    });
    // Refused lines have no request to inspect; their error text was checked above.
    if (c.sent.empty()) continue;
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].Long, c.isLong);
    // Long commands get 90 s and ordinary ones 1.5 s.
    EXPECT_EQ(mine[0].Timeout, c.isLong ? Ms(90000) : Ms(1500));
  }
  // The refused restart line must not have reached the panel under any case.
  EXPECT_EQ(panel->count("RBOT"), 0u);
}

TEST_F(SessionCore, LogsCommandsAndReplies) {
  // 500 characters plus (OK) make 504 bytes; the log must show the first 400 and then the full
  // size.
  panel->set("GCBF", std::string(500, 'x') + "(OK)");
  // Fixed replies are looked up by the whole command, so the key includes the argument.
  panel->set("GMBO0", "(00AABB)");
  panel->set("MBWR7|00112233", "(OK)");
  // With 454 bytes this is also over the 400 shown for GCBF, so it proves that DEBG is exempt from
  // the cut.
  panel->set("DEBG", std::string(450, 'd') + "(OK)");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Cmd("GPOS"));
  EXPECT_TRUE(ev.hasLog("tx", "[GPOS]"));
  EXPECT_TRUE(ev.hasLog("rx", "(270)"));
  ASSERT_TRUE(s->Cmd("MBWR7|00112233"));
  // The data after the bar is masked in the log while the command and its number stay readable;
  // the GMBO0 reply below is masked in the same way.
  EXPECT_TRUE(ev.hasLog("tx", "[MBWR7|…]"));
  ASSERT_TRUE(s->Cmd("GMBO0"));
  EXPECT_TRUE(ev.hasLog("rx", "(…)"));
  ASSERT_TRUE(s->Long("GCBF", Ms(10000)));
  EXPECT_TRUE(ev.hasLog("rx", std::string(400, 'x') + "… (504 bytes)"));
  ASSERT_TRUE(s->Long("DEBG", Ms(15000)));
  EXPECT_TRUE(ev.hasLog("rx", std::string(450, 'd') + "(OK)"));  // diagnostics are shown whole

  // Polls send no transmit lines; a reply they cannot decode is shown as a poll line.
  panel->set("GSTA", "garbage");
  s->Refresh();
  // Closing first means the log is examined after the session has ended.
  s->Close();
  ev.locked([](RecordingEmitter& e) {
    // A received line must not be marked as a poll, so routine replies stay out of the log; only
    // the undecodable one appears, as an error with Poll set.
    for (const auto& l : e.logs) {
      EXPECT_FALSE(l.Kind == "tx" && (l.Text == "[GMOV]" || l.Text == "[GSTA]")) << l.Text;
      EXPECT_FALSE(l.Kind == "rx" && l.Poll) << l.Text;
    }
    auto it = std::find_if(e.logs.begin(), e.logs.end(), [](const core::LogLine& l) { return l.Text == "garbage"; });
    EXPECT_TRUE(it != e.logs.end() && it->Kind == "error" && it->Poll);
    return 0;
  });
  // A reply that makes no sense is not the same as an unknown command, so GSTA is not listed as
  // missing.
  EXPECT_EQ(s->Info().Missing, std::vector<std::string>{});
}

TEST_F(SessionCore, CloseIsIdempotentAndEndsWaitingRequests) {
  auto s = open();
  ASSERT_TRUE(s);
  // These form a gate for the hook. They are declared before the threads, so on an early return
  // the threads are joined before the gate is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  panel->setHook([&](const transport::Request& r) -> std::optional<FakePanel::Reply> {
    if (r.Cmd != "DEBG") return std::nullopt;
    // The gate has its own mutex, and the hook runs without the panel's lock, so the test can
    // still inspect the panel while DEBG hangs.
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // Waits for release alone and ignores an interrupt, which keeps the worker busy for as long as
    // the test needs.
    cv.wait(lk, [&] { return release; });
    return std::string("done\r\n(OK)");
  });
  std::jthread slow([&] { (void)s->Long("DEBG", Ms(15000)); });
  {
    std::unique_lock lk(mu);
    // From here on the worker is known to be inside the DEBG exchange.
    ASSERT_TRUE(cv.wait_for(lk, Ms(10000), [&] { return entered; }));
  }
  const size_t seen = panel->locked([](FakePanel& p) { return p.seen.size(); });
  // The worker is busy, so this request waits for it until the session closes.
  Result<std::string> queued;
  std::jthread waiting([&] { queued = s->Cmd("GLBR"); });
  // Two closers at once: both calls must return, and the port must still be closed only once.
  std::jthread closer1([&] { s->Close(); });
  std::jthread closer2([&] { s->Close(); });
  const auto deadline = Clock::now() + Ms(10000);
  while (!s->Closed() && Clock::now() < deadline) std::this_thread::sleep_for(Ms(1));
  // The gate opens only after the session reports closed; otherwise the worker could become free
  // early and send the queued GLBR.
  ASSERT_TRUE(s->Closed());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  closer1.join();
  closer2.join();
  // Joining makes the result written by that thread ready to be read here.
  waiting.join();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "not connected");
  // Nothing reached the panel after the exchange that was running.
  EXPECT_EQ(panel->locked([](FakePanel& p) { return p.seen.size(); }), seen);
  EXPECT_EQ(panel->locked([](FakePanel& p) { return p.closes; }), 1);
  // A further Close on a closed session changes nothing.
  s->Close();
  EXPECT_EQ(panel->locked([](FakePanel& p) { return p.closes; }), 1);
  EXPECT_EQ(s->Cmd("GPOS").error().message(), "not connected");
  // A requested close is not a lost link, so no lost event is due.
  EXPECT_TRUE(ev.locked([](auto& e) { return e.lost.empty(); }));
}

TEST_F(SessionCore, PauseSuspendsPolls) {
  auto s = open();
  ASSERT_TRUE(s);
  s->Pause();
  s->Pause();
  // Pauses nest: two calls to Pause and one Resume leave the poller suspended.
  s->Resume();
  const size_t before = panel->count("GMOV");
  for (int i = 0; i < 3; ++i) s->Refresh();
  EXPECT_LT(panel->count("GMOV"), before + 2);  // at most a poll that had already begun
  // The second Resume balances the last Pause, so the refresh that follows polls the panel again.
  s->Resume();
  s->Refresh();
  EXPECT_GT(panel->count("GMOV"), before);
}

}  // namespace
}  // namespace nx7::session
