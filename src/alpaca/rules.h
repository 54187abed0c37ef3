#pragma once
// The CoverCalibrator's view of the panel: ASCOM's numbers and states, derived from
// the service's live status and the operations this server started. Pure.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/records.h"

namespace nx7::alpaca {

using Clock = std::chrono::steady_clock;

inline constexpr int kDefaultPort = 11111;  // the port Alpaca clients try first
inline constexpr int kDiscoveryPort = 32227;
inline constexpr int kInterfaceVersion = 2;

// ASCOM CoverStatus.
enum class Cover : int { NotPresent = 0, Closed = 1, Moving = 2, Open = 3, Unknown = 4, Error = 5 };
// ASCOM CalibratorStatus.
enum class Calibrator : int { NotPresent = 0, Off = 1, NotReady = 2, Ready = 3, Unknown = 4, Error = 5 };

// ASCOM error numbers.
inline constexpr int kNotImplemented = 0x400;
inline constexpr int kInvalidValue = 0x401;
inline constexpr int kNotConnected = 0x407;
inline constexpr int kInvalidOperation = 0x40B;
inline constexpr int kDriverError = 0x500;  // the panel's own errors, with the program's text

// A cover move this server asked for, until the live status shows its end.
struct CoverRun {
  bool active = false;
  Cover target = Cover::Unknown;  // Open or Closed
  bool moved = false;             // the status showed the motion
  bool failed = false;            // the move did not reach its target: Error until the next command
  Clock::time_point since{};
  // Set by HaltCover: a status that still shows the motion predates the STOP.
  bool halted = false;
  Clock::time_point haltedAt{};
};

// A light change this server asked for, until the live status shows it.
struct LightRun {
  bool active = false;
  bool requestDone = false;  // the service's call returned
  bool wantOn = false;
  int64_t brightness = 0;
  bool failed = false;
  bool dark = false;  // on at 0: the panel's light is off, the calibrator reads Ready
  Clock::time_point doneAt{};  // when the service's call returned
};

// How long a started operation may go without showing in the live status before it
// counts as failed (the Wi-Fi module's status arrives up to 1.5 s late).
inline constexpr std::chrono::milliseconds kShowWithin{6000};
// A halt hides a stale moving status this long at most.
inline constexpr std::chrono::milliseconds kHaltHide{2000};

bool showsMotion(const core::Status& st);
// Moves the runs on with one live status.
void advance(CoverRun& r, const core::Status& st, Clock::time_point now);
void advance(LightRun& r, const core::Status& st, Clock::time_point now);
Cover coverState(const CoverRun& r, const core::Status& st, bool motor);
Calibrator calibratorState(const LightRun& r, const core::Status& st, bool light);
// Brightness as ASCOM reads it: 0 while the light is off (also when on at 0, the dark setting).
int64_t brightnessOf(const core::Status& st);

}  // namespace nx7::alpaca
