/*
 * Defines the value types that carry device state, settings, presets, flashing progress and update
 * data. NX7_RECORDS lists the types once, and the macro at the end declares a to_json and
 * from_json pair for each, defined in records.cpp. Reading leaves absent or null members
 * untouched, so the defaults here are also what a partial page object yields. The types with a
 * defaulted operator== compare member by member, lists in order.
 */
#pragma once
// Plain records handed to the page and passed between modules. JSON members are
// camelCase; lists and maps that were never filled go out as null. Each record's
// members are named once, in core/record_fields.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nx7 {

// Ordered, so records go out with their members in table order.
using json = nlohmann::ordered_json;

namespace core {

// The panel's decoded status line (the "general" member of Status).
struct GeneralStatus {
  std::string Text;
  std::string Level;
  std::string LightTimer;
  std::string Message;
  bool NotCalibrated = false;
  bool NotInitialized = false;
  bool AsiairActive = false;
  bool operator==(const GeneralStatus&) const = default;
};

// A default Status has 0 in its numeric members, while initialStatus() sets Position, Target,
// Endpoint, Selected, Ownership and Heater to -1 and Connected to true. Code that needs the state
// before the first poll has to start from that function, not from Status{}.
struct Status {
  bool Connected = false;
  bool Healthy = false;
  std::string Busy;
  std::string Operation;
  std::string Cover;
  int64_t Position = 0;
  int64_t Target = 0;
  bool Moving = false;
  int64_t Direction = 0;
  int64_t Endpoint = 0;
  bool Light = false;
  int64_t Brightness = 0;
  int64_t Selected = 0;
  int64_t Ownership = 0;
  int64_t Heater = 0;
  bool HasTemp = false;
  double TempC = 0;
  // Held by value, so it goes out as a nested object, never as null, and its members count when
  // two statuses are compared.
  GeneralStatus General;
  bool WiFiActive = false;
  // Part of operator==, so two samples that differ in nothing but this value are unequal.
  int64_t SampleMs = 0;
  bool operator==(const Status&) const = default;
};

struct Caps {
  int64_t Product = 0;
  std::string Name;
  bool Known = false;
  bool Motor = false;
  bool STS = false;
  bool Light = false;
  bool Heater = false;
  bool ManualCal = false;
  bool AsiairLight = false;
  bool AsiairMotor = false;
  std::vector<std::string> MotorFields;
  bool operator==(const Caps&) const = default;
};

struct DeviceCaps {
  int64_t V = 0;
  bool Bridge = false;
  int64_t Bulk = 0;
  int64_t BulkWindow = 0;
  int64_t BulkBaudMax = 0;
  bool ComponentStream = false;
  bool UploadBulk = false;
  bool Staging = false;
  bool Guard = false;
  bool Presets = false;
  int64_t BrightnessMin = 0;
  // Not 0 like the other numbers here: an object that leaves this member out reads as 4096, which
  // with the default BrightnessMin gives the range 0 to 4096.
  int64_t BrightnessMax = 4096;
  std::vector<int64_t> HeaterModes;
  std::map<std::string, std::string> Raw;
  bool operator==(const DeviceCaps&) const = default;
};

struct Features {
  bool Control = false;
  bool Settings = false;
  bool Asiair = false;
  bool Calibration = false;
  bool Firmware = false;
  bool Console = false;
  bool Recovery = false;
  bool NamedPresets = false;
  bool Staging = false;
  bool ModuleBridge = false;
  std::string Note;
  std::map<std::string, std::string> Reasons;
  bool operator==(const Features&) const = default;
};

struct DeviceInfo {
  std::string ID;
  std::string Conn;
  std::string Address;
  int64_t Product = 0;
  // The core:: prefix is needed because the member has the name of its type: plain Caps would
  // change its meaning inside the struct, which compilers may reject. The same holds for Features
  // below and for Settings and Presets in the result records.
  core::Caps Caps;
  std::string Label;
  std::string Board;
  std::string Firmware;
  std::string Serial;
  std::string Name;
  core::Features Features;
  std::string PanelSerial;
  std::string Protocol;
  std::string BootID;
  // Empty and filled with defaults are different states: the first goes out as null, the second as
  // an object, and the two compare unequal. Test the optional before reading it.
  std::optional<DeviceCaps> DevCaps;
  std::string ModuleID;
  std::string ModuleVersion;
  std::string ModuleBootID;
  std::string Accessory;
  std::string Module;
  std::string CardID;
  std::vector<std::string> Missing;
  bool operator==(const DeviceInfo&) const = default;
};

struct Settings {
  // A key can be missing or present with false. Look keys up with find: operator[] would insert
  // the missing one and so change both the JSON and the result of a comparison.
  std::map<std::string, bool> Has;
  std::vector<int64_t> ButtonPresets;
  bool CircuitLed = false;
  int64_t OpeningOffset = 0;
  int64_t ClosingOffset = 0;
  int64_t SettleMs = 0;
  int64_t CustomOpen = 0;
  int64_t CustomOpenCurrent = 0;
  int64_t Obstacle = 0;
  int64_t AsiairOff = 0;
  std::vector<int64_t> AsiairPresets;
  int64_t AsiairMin = 0;
  int64_t AsiairMax = 0;
  int64_t OpenedPulse = 0;
  int64_t ClosedPulse = 0;
  bool operator==(const Settings&) const = default;
};

struct SaveResult {
  std::vector<std::string> Saved;
  std::map<std::string, std::string> Errors;
  // Null until assigned, which keeps "no settings" apart from a Settings full of zeros.
  std::optional<core::Settings> Settings;
};

struct Preset {
  int64_t Slot = 0;
  bool Active = false;
  std::string Name;
  int64_t Value = 0;
  bool operator==(const Preset&) const = default;
};

struct Presets {
  bool Available = false;
  bool Named = false;
  uint32_t Revision = 0;
  std::vector<Preset> Entries;
  std::string Reason;
  bool operator==(const Presets&) const = default;
};

// The four members of a Preset plus a Revision. What a page object leaves out reads as Slot 0,
// Active false or Value 0, so a missing member can't be told from a real zero.
struct PresetEdit {
  uint32_t Revision = 0;
  int64_t Slot = 0;
  bool Active = false;
  std::string Name;
  int64_t Value = 0;
};

struct PresetResult {
  std::optional<core::Presets> Presets;
  bool Conflict = false;
  std::string Error;
};

struct LogLine {
  std::string Time;
  std::string Kind;
  std::string Text;
  bool Poll = false;
};

struct FlashEvent {
  std::string Stage;
  std::string State;
  // Starts at -1, outside 0 to 100, so an event without a percentage doesn't read as 0 percent.
  int64_t Percent = -1;
  std::string Message;
};

struct FlashOptions {
  bool WithoutBackup = false;
  bool ReinstallPanel = false;
  bool ReinstallModule = false;
};

struct FlashResult {
  // False by default, so a result returned before this is set reads as a failure.
  bool OK = false;
  std::string Version;
  std::string Message;
  std::string Snapshot;
  bool SettingsDiffer = false;
  std::string SettingsCheck;
  std::vector<std::string> Differences;
  bool BackupConsent = false;
  std::string PanelResult;
  std::string ModuleResult;
};

struct PortInfo {
  std::string Name;
  std::string Conn;
  bool NX7 = false;
  bool Possible = false;
  std::string VID;
  std::string PID;
  std::string Product;
  std::string Serial;
  bool operator==(const PortInfo&) const = default;
};

struct Route {
  std::string Kind;
  std::string Address;
  bool Present = false;
  std::string Note;
  bool operator==(const Route&) const = default;
};

struct DeviceCard {
  std::string ID;
  std::string Conn;
  std::string Label;
  int64_t Product = 0;
  std::string Address;
  std::string Identity;
  std::string PanelSerial;
  std::string Firmware;
  std::string Name;
  // Route is declared above because copying and comparing the vector needs the complete type. A
  // change in one route makes the whole card unequal.
  std::vector<Route> Routes;
  std::string Module;
  std::string Note;
  bool Present = false;
  bool Saved = false;
  bool Open = false;
  std::string OpenRoute;
  bool Possible = false;
  bool WiFiToo = false;
  bool operator==(const DeviceCard&) const = default;
};

struct NetDevice {
  std::string Host;
  std::string Name;
  std::string MAC;
  std::string Version;
  int64_t Product = 0;
  std::string Firmware;
  std::string Serial;
  // A number here but a string in DeviceInfo.BootID, so matching the two needs a conversion.
  uint32_t BootID = 0;
  bool V2 = false;
  std::string Note;
  bool operator==(const NetDevice&) const = default;
};

struct NetSearch {
  int64_t Seq = 0;
  std::string State;
  std::string Running;
  int64_t Found = 0;
  int64_t Unusable = 0;
  std::string Error;
  std::string Finished;
  bool Manual = false;
};

// What a configuration restore will do, shown before any write.
struct RestorePlan {
  std::string Kind;  // "panel" or "system"
  std::string Serial;
  std::string Module;
  int64_t Product = 0;
  std::string SSID;
  std::string Hostname;
  bool StationPasswordRequired = false;
  std::vector<std::string> PanelChanges;
  std::vector<std::string> ModuleChanges;
  std::string Note;
};

// The answer of a configuration download.
struct ExportResult {
  bool Saved = false;
  std::string Name;
  std::string Note;
};

struct SimControl {
  std::string Key;
  std::string Label;
  bool On = false;
  bool operator==(const SimControl&) const = default;
};

// Filled by View() in fwpkg from an opened package. Size is the whole file in bytes, AppSize only
// the application image in it, and HasUF2 says that the recovery image isn't empty.
struct PackageView {
  std::string Name;
  std::string Format;
  std::string Version;
  std::string Release;
  std::string Notes;
  std::string SHA256;
  int64_t Size = 0;
  int64_t AppSize = 0;
  bool HasUF2 = false;
  bool System = false;
  std::string ESP;
};

// Where updates come from: an HTTPS root and a channel ("production" or "beta").
struct Source {
  std::string Repository;
  std::string Channel;
  bool operator==(const Source&) const = default;
};

struct Stage {
  std::string ID;
  std::string Label;
};

struct BoardPlan {
  std::string Board;
  std::string Installed;
  std::string Offered;
  std::string Action;
  std::string Reason;
  bool Selected = false;
  bool CanReinstall = false;
};

struct FirmwareTarget {
  std::string Current;
  std::string Available;
  std::vector<Stage> Stages;
  std::string Blocked;
  std::vector<std::string> Notes;
  bool System = false;
  // Both plans are held by value, so they are there even when nothing was filled in: the page gets
  // two objects, not null.
  BoardPlan Panel;
  BoardPlan Module;
  std::string Route;
};

struct UpdateManifest {
  std::string Release;
  int64_t Sequence = 0;
  std::string FwVersion;
  std::string EspVersion;
  std::string FwNotes;
  std::string FwURL;
  int64_t FwSize = 0;
  std::string FwSHA256;
  std::string AppVersion;
  std::string AppPage;
  std::string AppNotes;
};

struct UpdateCheck {
  std::string Current;
  bool AppNewer = false;
  std::string AppVersion;
  std::string AppPage;
  std::string AppNotes;
  std::string FwVersion;
  std::string FwNotes;
  int64_t FwSize = 0;
  bool FwNewer = false;
  std::string EspVersion;
  bool PanelNewer = false;
  bool ModuleNewer = false;
  bool FwLoaded = false;
};

// Every record, in this order. X(T) is applied to each: the JSON functions below, their
// definitions and the field lists (core/record_fields.h) are all spelled out from it.
#define NX7_RECORDS(X) \
  X(GeneralStatus)    \
  X(Status)           \
  X(Caps)             \
  X(DeviceCaps)       \
  X(Features)         \
  X(DeviceInfo)       \
  X(Settings)         \
  X(SaveResult)       \
  X(Preset)           \
  X(Presets)          \
  X(PresetEdit)       \
  X(PresetResult)     \
  X(LogLine)          \
  X(FlashEvent)       \
  X(FlashOptions)     \
  X(FlashResult)      \
  X(PortInfo)         \
  X(Route)            \
  X(DeviceCard)       \
  X(NetDevice)        \
  X(NetSearch)        \
  X(RestorePlan)      \
  X(ExportResult)     \
  X(SimControl)       \
  X(PackageView)      \
  X(Stage)            \
  X(BoardPlan)        \
  X(FirmwareTarget)   \
  X(UpdateManifest)   \
  X(UpdateCheck)      \
  X(Source)

// Declared in nx7::core beside the records so that the JSON library finds them by
// argument-dependent lookup. A record left out of NX7_RECORDS gets neither function, and
// converting it fails to compile.
#define NX7_RECORD_JSON(T)           \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
// The macro is undefined afterwards because records.cpp defines the same name again, with bodies
// instead of declarations.
NX7_RECORDS(NX7_RECORD_JSON)
#undef NX7_RECORD_JSON

// The status a USB session reports before its first poll.
Status initialStatus();

}  // namespace core
}  // namespace nx7
