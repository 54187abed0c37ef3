#pragma once
// What the Wi-Fi module answers, as records, and their decoders. Every decoder takes
// the raw bytes of an answer (untrusted) and either returns the record or says what
// was wrong; members are matched without regard to case, unknown ones are ignored and
// null leaves a member at its zero value. A member the program reads takes every form
// that carries its value (270.0 for 270, a fraction rounded, 0/1 for a flag); one it
// does not read is kept when it has its form and never fails an answer.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nx7::wifi {

using core::Result;
using Json = nlohmann::ordered_json;

// The ownership epoch: -1 when null, else an unsigned 32-bit number.
using Gen = int64_t;

struct PresetEntry {
  int64_t Slot = 0;
  bool Active = false;
  std::string Name;
  int64_t Value = 0;
};

struct Presets {
  bool Available = false;
  uint32_t Revision = 0;
  std::vector<PresetEntry> Entries;
};

// The panel as the module sees it.
struct PanelState {
  bool Healthy = false;
  bool Pending = false;  // an operation is pending
  bool Ready = false;
  std::string Serial;
  Gen OwnershipEpoch = -1;
  std::optional<uint32_t> BootID;  // absent or null: not known
  uint64_t CommandID = 0;
  std::string LastCommand, LastResult;
  double AgeMs = 0;
  bool MotorAvailable = false, LightAvailable = false, Controllable = false;
  std::string CoverState;
  int64_t MotionDirection = 0;
  std::string Operation;  // "Idle" when none
  int64_t Moving = 0;     // 1 = moving
  int64_t Position = 0, Endpoint = 0, Cover = 0;
  int64_t Light = 0;  // 1 = on
  int64_t Brightness = 0, SelectedBrightness = 0;
  int64_t Product = 0;
  int64_t Heater = 0;
  bool HeaterAvailable = false;
  std::optional<double> Temperature;  // null or NaN: none
  std::string Identity, Status, Action, LastError;
  double SampleMs = 0;
};

struct ModuleSettings {
  std::string Name, Hostname;
  bool Alpaca = false;
};

struct Network {
  bool Connected = false;
  std::string IP, SSID;
};

struct State {
  bool OK = false;
  std::string Token;
  std::string Version;
  std::string Product;
  std::string Identity;
  uint32_t BootID = 0;
  bool Maintenance = false;
  ModuleSettings Settings;
  wifi::Network Network;
  PanelState Panel;
  std::optional<wifi::Presets> Presets;
};

struct SchemaField {
  std::string Key, Get;
  int64_t Min = 0, Max = 0;
};

struct Schema {
  int64_t Version = 0;
  int64_t BrightnessMin = 0, BrightnessMax = 0;
  bool CalibrationCancellable = false;
  std::vector<std::string> Queries;
  std::vector<SchemaField> Fields;
};

// A module operation.
struct Job {
  uint32_t ID = 0;  // 0: no job
  uint32_t BootID = 0;
  std::string RequestID;
  std::string State;
  std::string Operation;
  std::string Error;
  std::string Output;
  std::map<std::string, std::string> Values;
  bool Cancellable = false;

  // "Succeeded", "Failed", "Superseded" and "OutcomeUnknown" end a job.
  bool terminal() const;
};

Result<State> DecodeState(std::string_view json);
Result<Schema> DecodeSchema(std::string_view json);
Result<Presets> DecodePresets(std::string_view json);
Result<Job> DecodeJob(std::string_view json);
// A Gen from its JSON value.
Result<Gen> DecodeGen(const Json& value);

// The module writes a NaN number as nan (others write -nan, NaN, inf, -inf, Infinity,
// with or without a blank after the sign); this turns each such number into null so it
// decodes as absent. Only number positions change (after ':', '[' or ',' outside
// strings, blanks allowed before the number): text values keep every byte.
std::string NullNaN(std::string_view json);

}  // namespace nx7::wifi
