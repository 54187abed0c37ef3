/*
 * Checks errors that keep their identity, contexts that end waits, and the time texts. An error
 * carries a message for people and a sentinel for code, and wrapping may change the first but not
 * the second. A context ends by cancel or by deadline, which reaches its children, sleepers and
 * registered hooks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace nx7::core {
namespace {

constexpr Sentinel kThing{"the thing is gone"};

TEST(Error, WrappingKeepsTheSentinelAndPrefixesTheMessage) {
  Error e = Error::wrap("cannot open /dev/ttyACM0", Error(kThing));
  EXPECT_EQ(e.message(), "cannot open /dev/ttyACM0: the thing is gone");
  EXPECT_TRUE(e.is(kThing));
  EXPECT_FALSE(e.is(kCancelled));
  Error twice = Error::wrap("connect", e);
  EXPECT_TRUE(is(twice, kThing));
  // withMessage() replaces the text where wrap() prefixes it; the sentinel survives both.
  Error renamed = Error::withMessage("the move was replaced", Error(kCancelled));
  EXPECT_EQ(renamed.message(), "the move was replaced");
  EXPECT_TRUE(renamed.is(kCancelled));
}

TEST(Error, JoinListsOneMessagePerLineAndKeepsEachIdentity) {
  Error j = join({Error("first"), Error(kThing)});
  EXPECT_EQ(j.message(), "first\nthe thing is gone");
  EXPECT_TRUE(j.is(kThing));
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto root = Context::background().withCancel();
  auto child = root.withTimeout(std::chrono::hours(1));
  bool slept = true;
  std::jthread t([&] { slept = child.sleepFor(std::chrono::hours(1)); });
  // The cancel may come before or after the thread starts sleeping; the sleep must report false
  // either way.
  root.cancel();
  // Joining first makes it safe to read slept, which the thread writes.
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_TRUE(child.err().error().is(kCancelled));
  // A child of an ended context starts ended.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(Context, DeadlineEndsWaitsAndIsReported) {
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.sleepFor(std::chrono::hours(1)));
  EXPECT_TRUE(ctx.err().error().is(kDeadline));
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, CancelHooksRunOnceAndUnregister) {
  auto ctx = Context::background().withCancel();
  int fired = 0;
  {
    // The handle unregisters its hook at the end of this block. Adding 100 would make a stray call
    // stand out from the counts below.
    auto gone = ctx.onCancel([&] { fired += 100; });
  }
  auto h = ctx.onCancel([&] { ++fired; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  // On a context that has already ended the hook runs at once, during registration, taking the
  // count from 1 to 2.
  auto late = ctx.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(TimeFormat, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Fractions lose their trailing zeros, and whole minutes still show their seconds, as in 2m0s.
  for (auto c : {Case{milliseconds(1500), "1.5s"}, Case{seconds(120), "2m0s"}, Case{milliseconds(250), "250ms"},
                 Case{seconds(15), "15s"}, Case{milliseconds(20), "20ms"}}) {
    EXPECT_EQ(durationText(c.d), c.want);
  }
}

TEST(TimeFormat, StampShapes) {
  auto t = std::chrono::system_clock::now();
  // Eight characters, a dash and six more make 15, a fixed width that keeps file names aligned.
  EXPECT_EQ(fileStamp(t).size(), 15u);
  EXPECT_EQ(fileStamp(t)[8], '-');
  EXPECT_EQ(clockStamp(t).size(), 12u);
  EXPECT_EQ(logStamp(t).size(), 23u);
  EXPECT_EQ(logStamp(t).substr(0, 10), dateStamp(t));
}

// The 750 milliseconds are cut off, not rounded up to second 10.
TEST(TimeFormat, UtcStampIsUtcToTheSecond) {
  // 2026-12-14 13:05:09.75 UTC, whatever the machine's zone.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797253509)) + std::chrono::milliseconds(750);
  EXPECT_EQ(utcStamp(t), "2026-12-14T13:05:09Z");
}

}  // namespace
}  // namespace nx7::core
