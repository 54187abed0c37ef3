#pragma once
// The panel's text protocol: reply grammar, error codes, status/identity/capability
// lines, named presets and the product table. Pure and stateless; every function is
// total (bad input gives an error or "not ok", never a crash).
//
// Inside namespace nx7, the name `nx7` means this module (nx7::nx7): write
// `nx7::ParseReply(...)` but `core::Error`, never `nx7::core::Error`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "core/records.h"

namespace nx7::nx7 {

using core::Error;
using core::Result;

// The reply "unknown command": how older firmware says it lacks a command.
inline constexpr std::string_view kUnknownCommand = "100";

// ---- numbers of the protocol, named once for the session, the Wi-Fi device and files ----

// Cover positions run from 0 (open) to the full travel (closed).
inline constexpr int64_t kFullTravel = 270;
// Operation states of GOPS. Closed needs the full travel too; open needs position 0 or
// the custom open position.
inline constexpr int64_t kOpsClosed = 0;
inline constexpr int64_t kOpsOpen = 1;
inline constexpr int64_t kOpsMoving = 2;
// Flat light levels 0..kBrightnessMax (SLBR, presets, snapshots).
inline constexpr int64_t kBrightnessMax = 4096;
// Heater modes that may be set (SHTM).
inline constexpr int64_t kHeaterOff = 0;
inline constexpr int64_t kHeaterAuto = 2;
// Brightness preset slots (GLPV/SLPV and named presets) and ASIAIR presets (GASP/SASP).
inline constexpr int kButtonPresetCount = 7;
inline constexpr int kAsiairPresetCount = 18;
// Highest ASIAIR preset and port-off value: one above the brightness range.
inline constexpr int64_t kAsiairValueMax = 4097;
// Highest ASIAIR pulse (GAMI/GAMA).
inline constexpr int64_t kPulseMax = 40000;
// The accessory mode (GACC "mode") of an active Wi-Fi module.
inline constexpr std::string_view kAccessoryWiFi = "WIFI";

// Identity marks carried by every DeviceError / Refused error (test with core::is).
inline constexpr core::Sentinel kDeviceErrorMark{"device error"};
inline constexpr core::Sentinel kRefusedMark{"device refused"};

// An error reply of the panel ("!" + code + ")").
struct DeviceError {
  std::string Code;  // normally three digits

  // "unknown command (!100)" for a known code, else "device error !" + code.
  std::string message() const;
  // As an error value; the code stays recoverable with AsDeviceError through wrapping.
  core::Error error() const;
  operator core::Error() const { return error(); }  // NOLINT: lets `return fail(DeviceError{...})` read naturally
  bool operator==(const DeviceError&) const = default;
};

// The panel refused an otherwise valid command ("!(" + reason + ")").
struct Refused {
  std::string Reason;

  // "device refused: " + reason.
  std::string message() const;
  core::Error error() const;
  operator core::Error() const { return error(); }  // NOLINT
  bool operator==(const Refused&) const = default;
};

// The table text of a known error code; empty for an unknown code.
std::string_view ErrorText(std::string_view code);

// The DeviceError / Refused that err is or wraps, if any.
std::optional<DeviceError> AsDeviceError(const core::Error& err);
std::optional<Refused> AsRefused(const core::Error& err);
// True when err is or wraps a DeviceError with this code.
bool IsDeviceError(const core::Error& err, std::string_view code);
// True when err is or wraps the device error 100 ("unknown command").
bool IsUnknownCommand(const core::Error& err);
// True when err is or wraps a Refused whose reason, in lower case, contains "conflict".
bool IsConflict(const core::Error& err);

// A reply as the transport returned it → its value, or a DeviceError, a Refused or
// "malformed reply %q".
Result<std::string> ParseReply(std::string_view text);

// The text with blanks trimmed, read as a decimal integer (optional sign).
// Errors: "parsing %q: invalid syntax", "parsing %q: value out of range".
Result<int64_t> Num(std::string_view text);

// The value of key in "k=v,k=v" (both sides trimmed, key compared exactly); empty when absent.
std::string Field(std::string_view text, std::string_view key);

struct Identity {
  std::string Board;
  std::string Version;
  bool Ok = false;  // the board begins with "Velmora.NX"
};
Identity ParseIdentity(std::string_view text);

// Degrees when the trimmed text is a decimal number within -40..125 inclusive.
std::optional<double> ParseTemp(std::string_view text);

// The general status from the panel's status line.
core::GeneralStatus ParseStatus(std::string_view text);

// The capability line; nullopt when it has no "v".
std::optional<core::DeviceCaps> ParseCaps(std::string_view text);

// Bridge, Bulk > 1, BulkWindow > 3 and ComponentStream.
bool UsbBulkV2(const core::DeviceCaps& caps);

// What a product number can do (unknown numbers give "NX7 (unknown type)").
core::Caps CapsOf(int64_t product);

// Checks a preset name; the error texts are shown to the user as they are.
Result<> ValidPresetName(std::string_view name);

struct NamedPreset {
  uint32_t Revision = 0;  // never 0
  bool Active = false;
  int64_t Value = 0;  // 0..kBrightnessMax
  std::string Name;   // passes ValidPresetName, not trimmed
  bool operator==(const NamedPreset&) const = default;
};
// "revision|active|value|name"; anything else fails with "malformed preset %q".
Result<NamedPreset> ParseNamedPreset(std::string_view text);

// Text helpers shared with the transport and the session.
using core::Quote;
using core::TrimSpace;
using core::ToLower;
using core::ValidUTF8;

}  // namespace nx7::nx7
