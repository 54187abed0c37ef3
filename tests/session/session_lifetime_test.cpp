// Lifetime of a session: dropped from its own lost-link task, and its emitter kept
// alive for as long as the session may still call it.
#include <gtest/gtest.h>

#include "session/session.h"
#include "session_core_fakes.h"

namespace nx7::session {
namespace {

using testing::FakePanel;
using testing::FakeTransport;
using testing::RecordingEmitter;

// Holds the only reference to the session and lets go of it when the link is lost,
// on the session's own task.
class DroppingEmitter : public RecordingEmitter {
 public:
  void Lost(const std::string& reason) override {
    RecordingEmitter::Lost(reason);
    std::shared_ptr<Session> last;
    {
      std::lock_guard lk(mu_);
      last = std::move(session);
    }
    last.reset();  // ~Session on its own task
  }
  std::mutex mu_;
  std::shared_ptr<Session> session;
};

TEST(SessionLifetime, DroppedByItsOwnLostTask) {
  auto panel = std::make_shared<FakePanel>();
  DroppingEmitter ev;
  std::weak_ptr<Session> watch;
  {
    auto s = Session::Open(std::make_unique<FakeTransport>(panel), "panel:X", "/dev/ttyACM0", "", &ev);
    ASSERT_TRUE(s) << s.error().message();
    watch = *s;
    std::lock_guard lk(ev.mu_);
    ev.session = std::move(*s);
  }
  panel->locked([](FakePanel& p) { return p.vanished = true; });
  ASSERT_TRUE(ev.waitFor([](RecordingEmitter& e) { return !e.lost.empty(); }));
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(Ms(2));
  EXPECT_TRUE(watch.expired());
  std::lock_guard lk(ev.mu_);  // the task has let go of its reference
  EXPECT_EQ(ev.session, nullptr);
}

// The emitter given in shared form stays alive while the session lives, even after
// its other owner let go.
TEST(SessionLifetime, KeepsItsSharedEmitter) {
  auto panel = std::make_shared<FakePanel>();
  auto ev = std::make_shared<RecordingEmitter>();
  std::weak_ptr<RecordingEmitter> watch = ev;
  auto s = Session::Open(std::make_unique<FakeTransport>(panel), "panel:X", "/dev/ttyACM0", "", ev);
  ASSERT_TRUE(s) << s.error().message();
  ev.reset();
  EXPECT_FALSE(watch.expired());
  (*s)->Refresh();
  (*s)->Close();
  s->reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace nx7::session
