#pragma once
// What the panel service needs from an open device, whatever its link.
#include <string>

#include "core/error.h"
#include "core/partial.h"
#include "core/records.h"

namespace nx7::core {

// Event sink a device reports through (the panel service hands it a relay).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Device(const DeviceInfo& d) = 0;
  virtual void Log(const LogLine& l) = 0;
  virtual void Lost(const std::string& reason) = 0;
  virtual void Status(const core::Status& s) = 0;
};

// Errors the service recognises through wrapping: a move or light-on that was
// stopped or replaced (kCancelled, core/error.h), and a light-on refused because
// the cover is open.
inline constexpr Sentinel kCoverOpen{"the cover is open — close it before turning on the flat light"};

class Service;
class MotorDebugger;

// An open device. Implementations must never call their Emitter while holding
// their own lock: the panel service calls in with its lock held.
class Device {
 public:
  virtual ~Device() = default;
  virtual void Close() = 0;
  virtual Result<> CloseCover() = 0;
  // The device description (the "Device" operation; renamed because C++ reserves the class name).
  virtual DeviceInfo Info() = 0;
  virtual Result<> LightOff() = 0;
  virtual Result<> LightOn(int64_t brightness, bool confirmClose) = 0;
  virtual Result<> OpenCover() = 0;
  virtual void Refresh() = 0;
  virtual Result<> SetBrightness(int64_t brightness) = 0;
  virtual Result<> SetHeater(int64_t mode) = 0;
  virtual core::Status Status() = 0;
  virtual Result<> Stop() = 0;

  // Optional capabilities; null when the device lacks them.
  virtual Service* service() { return nullptr; }
  virtual MotorDebugger* motorDebugger() { return nullptr; }
};

class Service {
 public:
  virtual ~Service() = default;
  // The calibration report; a failed run keeps the report it made.
  virtual Partial<std::string> Calibrate() = 0;
  virtual Result<> CalibrateManual(int64_t open, int64_t closed) = 0;
  virtual Result<std::string> Debug() = 0;
  virtual Result<core::Presets> ReadPresets() = 0;
  virtual Result<core::Settings> ReadSettings() = 0;
  virtual Result<> Reboot() = 0;
  virtual Result<core::Settings> ResetDefaults() = 0;
  virtual Result<> SaveBackup() = 0;
  // The configuration snapshot the panel keeps in its own storage.
  virtual Result<std::string> ReadBackup() = 0;
  virtual Result<PresetResult> SavePreset(const PresetEdit& e) = 0;
  // What was saved; writes done before an error come back with it.
  virtual Partial<SaveResult> SaveSettings(const core::Settings& s) = 0;
};

class MotorDebugger {
 public:
  virtual ~MotorDebugger() = default;
  virtual Result<std::string> MotorDebug() = 0;
};

}  // namespace nx7::core
