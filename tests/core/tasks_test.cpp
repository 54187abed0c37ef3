// The task group: owned tasks, joined at the end, also when the owner is dropped
// by one of its own tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/tasks.h"

namespace nx7::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinWaitsForEveryTaskAlsoThoseStartedMeanwhile) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.spawn([&, i] {
        std::this_thread::sleep_for(20ms);
        if (i == 0) g.spawn([&] { ++ran; });
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(TaskGroup, FinishedTasksAreReapedOnTheNextSpawn) {
  TaskGroup g;
  for (int i = 0; i < 20; ++i) {
    g.spawn([] {});
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(20ms);
  g.spawn([] {});
  EXPECT_LE(g.size(), 2u);
}

TEST(TaskGroup, AnExceptionEndsOnlyItsTask) {
  std::atomic<bool> after{false};
  TaskGroup g;
  g.spawn([] { throw std::runtime_error("boom"); });
  g.join();
  g.spawn([&] { after = true; });
  g.join();
  EXPECT_TRUE(after);
}

// The owner's last reference lives in its own task: the group ends on that task's
// thread, which it cannot join; nothing is detached and nothing freed is touched.
TEST(TaskGroup, OwnerDroppedByItsOwnTask) {
  struct Owner {
    TaskGroup tasks;
    std::atomic<int> count{0};
  };
  std::weak_ptr<Owner> watch;
  std::atomic<bool> released{false};
  {
    auto owner = std::make_shared<Owner>();
    watch = owner;
    owner->tasks.spawn([keep = owner, &released]() mutable {
      keep->count++;
      std::this_thread::sleep_for(20ms);
      keep.reset();  // the last reference: ~Owner runs here
      released = true;
    });
  }
  for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(released);
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, JoinOrHandOffJoinsAnotherThread) {
  std::atomic<bool> done{false};
  std::jthread th([&] {
    std::this_thread::sleep_for(10ms);
    done = true;
  });
  JoinOrHandOff(th);
  EXPECT_TRUE(done);
  EXPECT_FALSE(th.joinable());
}

}  // namespace
}  // namespace nx7::core
