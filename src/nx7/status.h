#pragma once
// The live status from what one poll read. Pure: the session reads the panel and
// applies the result under its lock; this part only decides what the readings mean,
// so it can be tested case by case and shared by any device that polls the same values.
// It sits below both devices (the Wi-Fi one links nx7, not session) and keeps the
// session's namespace, where most of its callers live.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace nx7::session {

// The cover texts of `Status.Cover`.
namespace cover_text {
inline constexpr std::string_view kOpen = "Open";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kOpening = "Opening";
inline constexpr std::string_view kClosing = "Closing";
inline constexpr std::string_view kMoving = "Moving";
inline constexpr std::string_view kStopped = "Stopped";
inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kNotFitted = "Not fitted";
}  // namespace cover_text

// What one poll read. A member left empty was not read this time, and the status
// keeps what it had for it.
struct PollSample {
  bool Motor = false;   // the product has a motor: the cover values below were read
  bool Heater = false;  // the product has a heater

  // GMOV, GPOS, GOPS and GTRG; without a motor they stay as given here.
  int64_t Gmov = 0;
  int64_t Position = -1;
  int64_t Ops = -1;
  int64_t Target = -1;
  std::optional<int64_t> Endpoint;  // GCEP, the custom open position

  // Read unless the cover keeps moving.
  std::string StatusLine;             // GSTA; empty: not read, or the firmware has none
  std::optional<int64_t> Light;       // GLON
  std::optional<int64_t> Brightness;  // GLBR
  std::optional<int64_t> Selected;    // GLBS (protocol v2)
  std::optional<int64_t> Ownership;   // GOWN (protocol v2)

  // The slow part: heater, temperature and accessory.
  bool Slow = false;             // it was done this time
  int64_t HeaterMode = -1;       // GHTM; -1 when the read failed
  std::optional<double> TempC;   // GHTT, when it read a temperature in range
  std::string Accessory;         // GACC "mode"; empty when not read

  int64_t SampleMs = 0;  // time of the sample since the session opened
};

// The cover is moving: GMOV says so, or GOPS reports a move.
bool CoverMoving(int64_t gmov, int64_t ops);

// prev with one successful poll applied (Healthy, the cover and its direction, light,
// general status, heater, temperature, Wi-Fi activity and the sample time).
core::Status DeriveStatus(const core::Status& prev, const PollSample& sample);

// The device description once the slow poll read this accessory mode; none when it
// does not change (an empty mode changes nothing). Leaving Wi-Fi forgets the module.
std::optional<core::DeviceInfo> WithAccessory(const core::DeviceInfo& dev, std::string_view mode);

}  // namespace nx7::session
