/*
 * Follows a started cover move or light change through successive statuses and derives the state
 * numbers from both. advance() changes a run while coverState() and calibratorState() only read
 * it, so a caller advances with a status before it derives states from that status. Nothing here
 * locks; the caller guards the runs.
 */
#include "alpaca/rules.h"

#include "nx7/status.h"

namespace nx7::alpaca {

namespace ct = session::cover_text;

bool showsMotion(const core::Status& st) {
  return st.Moving || st.Cover == ct::kOpening || st.Cover == ct::kClosing || st.Cover == ct::kMoving;
}

namespace {

bool atTarget(Cover target, const core::Status& st) {
  return !showsMotion(st) &&
         ((target == Cover::Open && st.Cover == ct::kOpen) || (target == Cover::Closed && st.Cover == ct::kClosed));
}

}  // namespace

void advance(CoverRun& r, const core::Status& st, Clock::time_point now) {
  if (r.halted) {
    // The first status without motion ends the halt, as does one more than 2000 ms after it.
    if (!showsMotion(st) || now - r.haltedAt > kHaltHide) r.halted = false;
    return;
  }
  if (!r.active) return;
  if (!st.Connected) {
    r.active = false;
    r.failed = true;
    return;
  }
  if (showsMotion(st)) {
    r.moved = true;
    return;
  }
  if (atTarget(r.target, st)) {
    r.active = false;
    return;
  }
  // Stopped short of the target (a Stop from the page, a jam, a lost step), or never
  // started at all.
  if (r.moved || now - r.since > kShowWithin) {
    r.active = false;
    r.failed = true;
  }
}

void advance(LightRun& r, const core::Status& st, Clock::time_point now) {
  if (!r.active || !r.requestDone) return;
  // Switching off ignores the brightness; switching on also needs the requested value to show.
  bool shown = st.Light == r.wantOn && (!r.wantOn || st.Brightness == r.brightness);
  if (shown) {
    r.active = false;
  } else if (now - r.doneAt > kShowWithin || !st.Connected) {
    r.active = false;
    r.failed = true;
  }
}

Cover coverState(const CoverRun& r, const core::Status& st, bool motor) {
  if (!motor) return Cover::NotPresent;
  if (r.halted) {
    if (st.Cover == ct::kOpen) return Cover::Open;
    if (st.Cover == ct::kClosed) return Cover::Closed;
    return Cover::Unknown;
  }
  // Motion without a run, such as a move started in the program, reads Moving too and outranks an
  // earlier failure.
  if (r.active || showsMotion(st)) return Cover::Moving;
  if (r.failed) return Cover::Error;
  if (st.Cover == ct::kOpen) return Cover::Open;
  if (st.Cover == ct::kClosed) return Cover::Closed;
  return Cover::Unknown;
}

Calibrator calibratorState(const LightRun& r, const core::Status& st, bool light) {
  if (!light) return Calibrator::NotPresent;
  if (r.active) return Calibrator::NotReady;
  if (r.failed) return Calibrator::Error;
  if (st.Light || r.dark) return Calibrator::Ready;
  return Calibrator::Off;
}

int64_t brightnessOf(const core::Status& st) {
  return st.Light ? st.Brightness : 0;
}

}  // namespace nx7::alpaca
