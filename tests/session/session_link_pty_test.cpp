// The session over the real serial code on a pseudo-terminal, against the simulated
// panel firmware: a close that does not wait behind a long exchange.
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

using testing::RecordingEmitter;

template <class Pred>
bool eventually(Pred pred, Ms limit = Ms(15000)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Ms(5));
  }
  return true;
}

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
  }
  bool panelHeard(const std::string& cmd) {
    std::lock_guard lk(mu);
    return std::find(heard.begin(), heard.end(), cmd) != heard.end();
  }

  RecordingEmitter ev;  // outlives the session
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  std::shared_ptr<Session> s;
  std::mutex mu;
  std::vector<std::string> heard;
};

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
