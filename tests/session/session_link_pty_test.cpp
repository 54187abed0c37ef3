// The session over the real serial code on a pseudo-terminal, against the simulated
// panel firmware: values that hold brackets or "!" (preset names, status lines), and a
// close that does not wait behind a long exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session_core_fakes.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace nx7::session {
namespace {

using testing::eventually;
using testing::RecordingEmitter;

class SessionLink : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = std::make_shared<sim::Panel>();
    panel->SetCommandHook([this](std::string_view c) {
      std::lock_guard lk(mu);
      heard.emplace_back(c);
    });
    auto p = sim::PtyPanel::Open(panel);
    ASSERT_TRUE(p) << p.error().message();
    pty = std::move(*p);
    auto port = transport::OpenSerial(pty->Path());
    ASSERT_TRUE(port) << port.error().message();
    auto r = Session::Open(std::move(*port), "usb:" + pty->Path(), pty->Path(), "", &ev);
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  }
  void TearDown() override {
    if (s) s->Close();
    pty.reset();  // its thread calls the command hook, which uses the members below
  }
  bool panelHeard(const std::string& cmd) {
    std::lock_guard lk(mu);
    return std::find(heard.begin(), heard.end(), cmd) != heard.end();
  }
  size_t unhealthyEvents() {
    return ev.locked([](RecordingEmitter& e) {
      return std::count_if(e.statuses.begin(), e.statuses.end(), [](const core::Status& st) { return !st.Healthy; });
    });
  }

  RecordingEmitter ev;  // outlives the session
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  std::shared_ptr<Session> s;
  std::mutex mu;
  std::vector<std::string> heard;
};

TEST_F(SessionLink, PresetNamesWithBracketsAndBangAreSavedAndReadBack) {
  for (const std::string name : {"Flat (L)", "Wow!", "a)b", "(x", "!(100)"}) {
    SCOPED_TRACE(name);
    auto before = s->ReadPresets();
    ASSERT_TRUE(before) << before.error().message();
    auto r = s->SavePreset({.Revision = before->Revision, .Slot = 3, .Active = true, .Name = name, .Value = 1200});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Error, "");
    ASSERT_TRUE(r->Presets && r->Presets->Entries.size() == 7);
    EXPECT_EQ(r->Presets->Entries[3], (core::Preset{3, true, name, 1200}));
    // Every later read keeps working.
    auto again = s->ReadPresets();
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->Entries.size(), 7u);
    EXPECT_EQ(again->Entries[3], (core::Preset{3, true, name, 1200}));
    EXPECT_EQ(panel->State().presets[3].name, name);
  }
}

TEST_F(SessionLink, StatusLinesWithBracketsAndBangKeepThePanelHealthy) {
  for (const std::string line : {"Motor stalled!", "ok (remote)!", "check the cable :-)"}) {
    SCOPED_TRACE(line);
    panel->SetStatusLine(line);
    EXPECT_TRUE(eventually([&] {
      const auto st = s->Status();
      return st.Healthy && st.General.Text == line;
    }));
  }
  EXPECT_EQ(unhealthyEvents(), 0u);
}

TEST_F(SessionLink, CloseEndsACalibrationThatNeverAnswers) {
  panel->OverrideNext("CALD", "");  // taken, never answered: the exchange would wait two minutes
  auto cal = std::async(std::launch::async, [&] { return s->Calibrate(); });
  ASSERT_TRUE(eventually([&] { return panelHeard("CALD"); }));
  s->Close();
  // The worker's exchange ended because the link was closed, not at its time-out.
  EXPECT_TRUE(ev.hasLog("error", "[CALD] read " + pty->Path() + ": the link was closed"));
  auto r = cal.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected");
  EXPECT_TRUE(ev.locked([](RecordingEmitter& e) { return e.lost.empty(); }));
  EXPECT_EQ(s->Cmd("GPOS").error().message(), "not connected");
}

}  // namespace
}  // namespace nx7::session
