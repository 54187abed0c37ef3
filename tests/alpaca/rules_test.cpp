// How the CoverCalibrator's states follow the live status and the operations the
// server started: a table of status sequences with a clock the test sets.
#include <gtest/gtest.h>

#include "alpaca/rules.h"

namespace nx7::alpaca {
namespace {

using namespace std::chrono_literals;

// Builds a connected status, so a table row names just the fields it is about. The lost-link row
// passes a bare core::Status{} instead, because this helper sets Connected to true.
core::Status status(const std::string& cover, bool moving = false, bool light = false, int64_t brightness = 0) {
  core::Status s;
  s.Connected = true;
  s.Cover = cover;
  s.Moving = moving;
  s.Light = light;
  s.Brightness = brightness;
  return s;
}

struct Step {
  // Offset from the start of the run, not from the step before.
  std::chrono::milliseconds at;
  core::Status st;
  Cover want;
};

struct CoverCase {
  const char* name;
  // Read for a started move; the halted branch below leaves it unused.
  Cover target;
  bool halt;  // halted at the start
  std::vector<Step> steps;
};

TEST(CoverRules, StatesFollowTheRunAndTheLiveStatus) {
  const std::vector<CoverCase> cases = {
      {"a stale status before the motion shows still reads moving", Cover::Open, false,
       {{0ms, status("Closed"), Cover::Moving}, {300ms, status("Opening", true), Cover::Moving},
        {3000ms, status("Open"), Cover::Open}}},
      {"a move that stops short of its target is an error", Cover::Open, false,
       {{0ms, status("Opening", true), Cover::Moving}, {1000ms, status("Stopped"), Cover::Error},
        {2000ms, status("Stopped"), Cover::Error}}},
      {"a move that never shows is an error once the status had time", Cover::Closed, false,
       {{0ms, status("Open"), Cover::Moving}, {5000ms, status("Open"), Cover::Moving},
        {6500ms, status("Open"), Cover::Error}}},
      {"asking for where it already is ends at once", Cover::Open, false, {{0ms, status("Open"), Cover::Open}}},
      {"after a halt a stale moving status is hidden", Cover::Unknown, true,
       {{0ms, status("Opening", true), Cover::Unknown}, {100ms, status("Stopped"), Cover::Unknown},
        {200ms, status("Opening", true), Cover::Moving}}},
      {"a halt hides motion for a short while only", Cover::Unknown, true,
       {{0ms, status("Closing", true), Cover::Unknown}, {2500ms, status("Closing", true), Cover::Moving}}},
      {"a lost link ends the move as an error", Cover::Open, false,
       {{0ms, status("Opening", true), Cover::Moving}, {100ms, core::Status{}, Cover::Error}}},
  };
  // Time is passed in as t0 plus an offset, so the 6500 ms row needs no waiting.
  const auto t0 = Clock::now();
  for (const auto& k : cases) {
    // One run per case, carried through its steps, because advance leaves its findings in it.
    // Steps therefore have to stand in rising time.
    CoverRun r;
    if (k.halt) {
      r.halted = true;
      r.haltedAt = t0;
    } else {
      r.active = true;
      r.target = k.target;
      r.since = t0;
    }
    for (const auto& s : k.steps) {
      // advance goes first, since coverState judges the run as advance left it. In the halted case
      // "Stopped" at 100 ms ends the hiding, so "Opening" at 200 ms already reads Moving.
      advance(r, s.st, t0 + s.at);
      EXPECT_EQ(coverState(r, s.st, true), s.want) << k.name << " at " << s.at.count() << " ms";
      // A false last argument outranks whatever the run and the status say.
      EXPECT_EQ(coverState(r, s.st, false), Cover::NotPresent) << k.name;
    }
  }
}

TEST(CoverRules, WithoutARunTheStatusDecides) {
  const std::vector<std::pair<std::string, Cover>> cases = {
      {"Open", Cover::Open},       {"Closed", Cover::Closed},   {"Opening", Cover::Moving}, {"Closing", Cover::Moving},
      {"Moving", Cover::Moving},   {"Stopped", Cover::Unknown}, {"Unknown", Cover::Unknown}, {"", Cover::Unknown},
  };
  // A default run is neither active nor halted, and status() leaves Moving false, so "Opening"
  // gives Moving by its text alone.
  for (const auto& [text, want] : cases) EXPECT_EQ(coverState(CoverRun{}, status(text), true), want) << text;
}

TEST(CalibratorRules, ChangingUntilTheStatusShowsTheLightThenReadyOrError) {
  const auto t0 = Clock::now();
  LightRun on;
  on.active = true;
  on.wantOn = true;
  on.brightness = 2047;
  auto off = status("Closed");
  advance(on, off, t0);
  EXPECT_EQ(calibratorState(on, off, true), Calibrator::NotReady);  // the call is still running
  // The wait for the status is measured from doneAt, so both fields are set together once the
  // request has returned.
  on.requestDone = true;
  on.doneAt = t0;
  advance(on, off, t0 + 200ms);
  EXPECT_EQ(calibratorState(on, off, true), Calibrator::NotReady);  // the status lags behind
  auto other = status("Closed", false, true, 1000);
  advance(on, other, t0 + 300ms);
  EXPECT_EQ(calibratorState(on, other, true), Calibrator::NotReady);  // not yet the asked level
  auto lit = status("Closed", false, true, 2047);
  advance(on, lit, t0 + 400ms);
  EXPECT_EQ(calibratorState(on, lit, true), Calibrator::Ready);
  EXPECT_EQ(brightnessOf(lit), 2047);

  // The copy keeps requestDone and doneAt = t0, so the dark status comes 7 s after the answer.
  // Setting active again makes the case independent of what reaching Ready did to that field.
  LightRun never = on;
  never.active = true;
  advance(never, off, t0 + 7s);
  EXPECT_EQ(calibratorState(never, off, true), Calibrator::Error);

  // The same unlit status gives Ready when dark is set and Off for a default run.
  LightRun dark;
  dark.dark = true;
  EXPECT_EQ(calibratorState(dark, off, true), Calibrator::Ready);
  EXPECT_EQ(brightnessOf(off), 0);
  EXPECT_EQ(calibratorState(LightRun{}, off, true), Calibrator::Off);
  EXPECT_EQ(calibratorState(LightRun{}, lit, false), Calibrator::NotPresent);
}

}  // namespace
}  // namespace nx7::alpaca
