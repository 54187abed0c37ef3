// The session over the real serial code on a pseudo-terminal, against the simulated
// panel firmware: identification, the lost-link rules, health reports and the races
// between a light-on that closes the cover first and a Stop or a newer light-on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "session/session.h"
#include "session_core_fakes.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace nx7::session {
namespace {

using testing::eventually;
using testing::RecordingEmitter;

// Call start before open, because open needs the terminal's path. Both return void, as the ASSERT
// macros require, and leave their results in the fixture.
class SessionPty : public ::testing::Test {
 protected:
  void start(sim::PanelOptions opt = {}) {
    panel = std::make_shared<sim::Panel>(std::move(opt));
    auto p = sim::PtyPanel::Open(panel);
    ASSERT_TRUE(p) << p.error().message();
    pty = std::move(*p);
  }
  void open() {
    auto port = transport::OpenSerial(pty->Path());
    ASSERT_TRUE(port) << port.error().message();
    auto r = Session::Open(std::move(*port), "usb:" + pty->Path(), pty->Path(), "", &ev);
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  // Counts over all stored statuses, so a test that wants only later events must clear the vector
  // first.
  size_t unhealthyEvents() {
    return ev.locked([](RecordingEmitter& e) {
      return std::count_if(e.statuses.begin(), e.statuses.end(), [](const core::Status& st) { return !st.Healthy; });
    });
  }

  // Members are destroyed in reverse order: the session reference goes first, then the terminal,
  // the panel and this emitter.
  RecordingEmitter ev;  // outlives the session
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  std::shared_ptr<Session> s;
};

TEST_F(SessionPty, IdentifiesProtocolV2Panel) {
  start({.product = 4});
  open();
  const auto d = s->Info();
  // Boot ID and ownership are compared with the simulator's own state instead of constants.
  const auto state = panel->State();
  EXPECT_EQ(d.Conn, "usb");
  EXPECT_EQ(d.Address, pty->Path());
  EXPECT_EQ(d.Product, 4);
  EXPECT_EQ(d.Label, "NX7+");
  EXPECT_EQ(d.Board, "Velmora.NX7");
  EXPECT_EQ(d.Firmware, "1.1.4.0");
  EXPECT_EQ(d.Protocol, "v2");
  EXPECT_EQ(d.PanelSerial, "E6614C311B7A8F2D");
  EXPECT_EQ(d.BootID, state.bootId);
  ASSERT_TRUE(d.DevCaps.has_value());
  EXPECT_TRUE(d.Features.ModuleBridge && d.Features.Staging && d.Features.NamedPresets);
  const auto st = s->Status();
  EXPECT_TRUE(st.Healthy);
  EXPECT_EQ(st.Cover, "Closed");
  EXPECT_EQ(st.Position, 270);
  EXPECT_EQ(st.Ownership, state.ownership);
  EXPECT_TRUE(ev.locked([](RecordingEmitter& e) { return !e.devices.empty(); }));
}

TEST_F(SessionPty, IdentifiesLegacyPanel) {
  start({.legacy = true});
  open();
  const auto d = s->Info();
  EXPECT_EQ(d.Product, 1);
  EXPECT_EQ(d.Protocol, "legacy");
  EXPECT_EQ(d.Firmware, "1.0.14.2");
  EXPECT_FALSE(d.DevCaps.has_value());
  EXPECT_EQ(d.PanelSerial, "");  // the port reported no USB serial
  EXPECT_EQ(d.BootID, "");
  EXPECT_NE(std::find(d.Missing.begin(), d.Missing.end(), "GCAP"), d.Missing.end());
  // -1 stands for an ownership the legacy panel does not report.
  EXPECT_EQ(s->Status().Ownership, -1);
  EXPECT_TRUE(s->Status().Healthy);
}

TEST_F(SessionPty, ThreeTimeoutsLoseTheLinkOnceWithOneUnhealthyEvent) {
  struct Case {
    sim::Fault fault;
    const char* text;
  };
  // Each fault gets a fresh panel, terminal and session; the text is what the reason for the loss
  // must contain.
  for (const auto& c : {Case{sim::Fault::Mute, "no reply"}, Case{sim::Fault::HalfReply, "incomplete reply"}}) {
    SCOPED_TRACE(c.text);
    start();
    open();
    // Opening has already published statuses, so clearing leaves only what the fault causes.
    ev.locked([](RecordingEmitter& e) { return e.statuses.clear(), e.lost.clear(), 0; });
    panel->SetFault(c.fault, true);
    // The test sends nothing itself, so the loss must come from the session's own exchanges. The
    // limit is double the default because several reply timeouts have to run out first.
    ASSERT_TRUE(ev.waitFor([](RecordingEmitter& e) { return !e.lost.empty(); }, Ms(20000)));
    // Counting after Close also catches a second lost event that closing might raise.
    s->Close();
    const auto lost = ev.locked([](RecordingEmitter& e) { return e.lost; });
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find(c.text), std::string::npos) << lost[0];
    EXPECT_EQ(unhealthyEvents(), 1u);
    EXPECT_EQ(s->Cmd("GPOS").error().message(), "not connected");
    // The session reference goes before the terminal it talks over, the same order the fixture's
    // destruction follows.
    s.reset();
    pty.reset();
  }
}

TEST_F(SessionPty, VanishedPortLosesTheLinkAtOnce) {
  start();
  open();
  panel->SetFault(sim::Fault::Vanished, true);
  // Waits until the port is really gone, so that the command below cannot still be answered.
  ASSERT_TRUE(eventually([&] { return pty->Gone(); }));
  auto r = s->Cmd("GLON");
  ASSERT_FALSE(r);
  ASSERT_TRUE(ev.waitFor([](RecordingEmitter& e) { return !e.lost.empty(); }));
  s->Close();
  // The first error line may belong to a poll rather than to GLON, so the test takes whichever
  // came first.
  const auto [lost, firstError] = ev.locked([](RecordingEmitter& e) {
    auto it = std::find_if(e.logs.begin(), e.logs.end(), [](const core::LogLine& l) { return l.Kind == "error"; });
    return std::pair{e.lost, it == e.logs.end() ? std::string() : it->Text};
  });
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].find("no reply"), std::string::npos) << lost[0];
  // The very first failure was reason enough.
  ASSERT_FALSE(firstError.empty());
  // An error line is the command in brackets followed by the reason, so only its end is compared
  // with the lost reason.
  EXPECT_TRUE(firstError.ends_with("] " + lost[0])) << firstError;
}

TEST_F(SessionPty, UnhealthyPollsPublishOneStatusPerChange) {
  start();
  open();
  // Atomic because the test changes it while the hook may be reading it on another thread.
  std::atomic<bool> broken{false};
  panel->SetCommandHook([&](std::string_view cmd) {
    // Overrides the reply each time GPOS arrives, so every poll in this phase gets a position that
    // is not a number.
    if (broken && cmd == "GPOS") panel->OverrideNext("GPOS", "(abc)");
  });
  broken = true;
  for (int i = 0; i < 3; ++i) s->Refresh();
  EXPECT_FALSE(s->Status().Healthy);
  // Three bad polls in a row are one change from healthy to unhealthy, hence one event; the good
  // poll further down makes a second one possible.
  EXPECT_EQ(unhealthyEvents(), 1u);
  broken = false;
  s->Refresh();
  EXPECT_TRUE(s->Status().Healthy);
  broken = true;
  for (int i = 0; i < 3; ++i) s->Refresh();
  EXPECT_EQ(unhealthyEvents(), 2u);
  // The hook refers to the local flag, while the panel lives on in the fixture, so it must be
  // removed before the test returns.
  panel->SetCommandHook(nullptr);
  // A reply that cannot be decoded is still a reply and does not cost the link.
  EXPECT_TRUE(ev.locked([](RecordingEmitter& e) { return e.lost.empty(); }));
}

// A light-on asked with the cover open, closing it first; returns once the cover moves.
std::future<Result<>> closingLightOn(Session& s, sim::Panel& panel, int64_t brightness) {
  // The task keeps a reference to the session, so the session must outlive the returned future.
  auto f = std::async(std::launch::async, [&s, brightness] { return s.LightOn(brightness, true); });
  // Waiting for movement ensures that the caller's next request meets the closing phase and not
  // the moment before it.
  EXPECT_TRUE(eventually([&] { return panel.State().moving; }));
  return f;
}

TEST_F(SessionPty, StopEndsALightOnThatIsClosingTheCover) {
  start({.position = 0});
  open();
  ASSERT_EQ(s->Status().Cover, "Open");
  auto on = closingLightOn(*s, *panel, 1000);
  ASSERT_TRUE(s->Stop());
  auto r = on.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  EXPECT_EQ(r.error().message(), "cancelled");  // not "the cover stopped before it was closed"
  const auto state = panel->State();
  EXPECT_FALSE(state.light);
  // The cover was stopped on its way from 0, short of the closed end at 270.
  EXPECT_LT(state.position, 270);
  EXPECT_EQ(s->Status().Operation, "");
}

TEST_F(SessionPty, SecondLightOnSupersedesTheFirst) {
  start({.position = 0});
  open();
  auto first = closingLightOn(*s, *panel, 1000);
  auto second = std::async(std::launch::async, [&] { return s->LightOn(2000, true); });
  auto r1 = first.get();
  // Read as soon as the first call returns; a value below 270 shows that it did not wait for the
  // cover to close.
  const int posAtCancel = panel->State().position;
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "cancelled");
  EXPECT_LT(posAtCancel, 270);  // it ended before the cover had closed
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().message();
  // The second call has finished closing the cover by now, so the final state carries its
  // brightness of 2000 and not the first call's 1000.
  const auto state = panel->State();
  EXPECT_TRUE(state.light);
  EXPECT_EQ(state.brightness, 2000);
  EXPECT_EQ(state.position, 270);
  EXPECT_TRUE(s->Status().Light);
}

}  // namespace
}  // namespace nx7::session
