#pragma once
// Port records as the panel service sees them.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "transport/serial.h"

namespace nx7::backend {

// A listed serial port: a panel by its USB identity, or a possible one (an RP2040
// serial port whose product string is not the panel's).
core::PortInfo portInfo(const transport::Port& p);

// A serial device named by the user (--serial PATH or PATH@VID:PID:SERIAL): a panel
// behind a serial bridge, or a pseudo-terminal standing in for one. The stated USB
// identity lets the panel be found again by its serial number after a restart.
struct SerialDevice {
  std::string Path;
  std::string VID, PID;  // four upper-case hex digits; empty when no identity was stated
  std::string Serial;    // upper case, as a listed port's
  bool operator==(const SerialDevice&) const = default;
};

// The longest USB serial number a device can report (a string descriptor holds 126
// characters).
inline constexpr size_t kMaxUsbSerial = 126;

// Reads PATH or PATH@VID:PID:SERIAL. The identity is what follows the last "@" when
// that holds a ":" and no "/", so a path with an "@" of its own still works alone.
core::Result<SerialDevice> parseSerialDevice(std::string_view arg);

// The port record of a named device. Without an identity nothing tells whether it is
// a panel, so it is a possible one; with the panel's ids it is listed as the panel
// ("Velmora NX7"); any other identity stays a possible panel, since the user named it.
core::PortInfo serialPathPort(const SerialDevice& dev);
inline core::PortInfo serialPathPort(const std::string& path) { return serialPathPort(SerialDevice{.Path = path}); }

// The port record of an RP2040 boot drive mounted at root.
core::PortInfo bootDrivePort(const std::string& root);

}  // namespace nx7::backend
