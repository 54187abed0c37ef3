// A Stop wins over every cover command sent before it, also one still waiting
// behind a light change.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "session/session.h"
#include "session_core_fakes.h"

namespace nx7::session {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::FakeTransport;
using testing::RecordingEmitter;

TEST(StopRace, StopWinsOverAnOpenWaitingBehindALightOff) {
  // Each round: a light-off holds the start lock while its reply is slow; an Open
  // and a Stop queue behind it, in either order. The Open must never start the
  // motor after the Stop.
  for (bool stopFirst : {true, false}) {
    for (int round = 0; round < 4; ++round) {
      auto panel = std::make_shared<FakePanel>();
      RecordingEmitter ev;
      auto s = *Session::Open(std::make_unique<FakeTransport>(panel), "panel:X", "/dev/ttyACM0", "", &ev);

      std::promise<void> inLightOff, releaser;
      std::shared_future<void> release = releaser.get_future().share();
      bool first = true;  // only the worker thread reads it
      panel->setHook([&](const transport::Request& r) -> std::optional<FakePanel::Reply> {
        if (r.Cmd == "SLON0" && first) {
          first = false;
          inLightOff.set_value();
          release.wait();
        }
        return std::nullopt;
      });

      auto off = std::async(std::launch::async, [&] { return s->LightOff(); });
      inLightOff.get_future().wait();
      std::future<Result<>> open, stop;
      // The pauses let each call reach the start lock before the next one is made.
      if (stopFirst) {
        stop = std::async(std::launch::async, [&] { return s->Stop(); });
        std::this_thread::sleep_for(20ms);
      }
      open = std::async(std::launch::async, [&] { return s->OpenCover(); });
      std::this_thread::sleep_for(20ms);
      if (!stopFirst) {
        stop = std::async(std::launch::async, [&] { return s->Stop(); });
        std::this_thread::sleep_for(20ms);
      }
      releaser.set_value();
      ASSERT_TRUE(off.get());
      ASSERT_TRUE(stop.get());
      (void)open.get();  // an Open that ran before the Stop may succeed; the Stop then halts it
      auto cmds = panel->commands();
      const auto stopAt = std::find(cmds.begin(), cmds.end(), "STOP");
      ASSERT_NE(stopAt, cmds.end());
      EXPECT_EQ(std::find(stopAt, cmds.end(), "SMOV"), cmds.end())
          << (stopFirst ? "stop first" : "open first") << ", round " << round << ": the cover started after Stop";
      s->Close();
    }
  }
}

}  // namespace
}  // namespace nx7::session
