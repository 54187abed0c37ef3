// A request whose exchange is cut short by Close: the caller hears "not connected",
// never the error of the interrupted exchange, however the threads are scheduled.
#include <gtest/gtest.h>

#include <future>

#include "session/session.h"
#include "session_core_fakes.h"

namespace nx7::session {
namespace {

using testing::FakePanel;
using testing::FakeTransport;
using testing::RecordingEmitter;

TEST(SessionClose, InterruptedExchangeAnswersNotConnected) {
  // The outcome depends on which thread runs first, so the close is repeated.
  constexpr int kRounds = 40;
  int interruptedErrors = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto panel = std::make_shared<FakePanel>();
    RecordingEmitter ev;
    auto opened = Session::Open(std::make_unique<FakeTransport>(panel), "panel:X", "/dev/ttyACM0", "", &ev);
    ASSERT_TRUE(opened) << opened.error().message();
    auto s = *opened;
    // DEBG is taken and never answered; the interrupt ends it as the serial link would.
    panel->setHook([&](const transport::Request& r) -> std::optional<FakePanel::Reply> {
      if (r.Cmd != "DEBG") return std::nullopt;
      panel->waitFor([](FakePanel& p) { return p.interrupted; });
      return core::fail(core::Error::wrap("read /dev/pts/9", core::Error(transport::kLinkClosed)));
    });
    auto debug = std::async(std::launch::async, [&] { return s->Long("DEBG", Ms(15000)); });
    ASSERT_TRUE(panel->waitFor([](FakePanel& p) { return !p.seen.empty() && p.seen.back().Cmd == "DEBG"; }));
    s->Close();
    auto r = debug.get();
    ASSERT_FALSE(r);
    if (r.error().message() != "not connected") ++interruptedErrors;
    panel->setHook(nullptr);
  }
  EXPECT_EQ(interruptedErrors, 0) << "of " << kRounds << " closes";
}

}  // namespace
}  // namespace nx7::session
