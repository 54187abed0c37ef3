#include "core/records.h"

namespace nx7::core {

namespace {

// Lists and maps that were never filled go out as null.
template <class C>
json listOrNull(const C& c) { return c.empty() ? json(nullptr) : json(c); }

template <class T>
json optOrNull(const std::optional<T>& o) { return o ? json(*o) : json(nullptr); }

// Page input is read leniently: absent or null members keep their defaults.
template <class T>
void take(const json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class T>
void take(const json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

void to_json(json& j, const GeneralStatus& v) {
  j = json::object();
  j["text"] = v.Text;
  j["level"] = v.Level;
  if (!v.LightTimer.empty()) j["lightTimer"] = v.LightTimer;
  j["message"] = v.Message;
  j["notCalibrated"] = v.NotCalibrated;
  j["notInitialized"] = v.NotInitialized;
  j["asiairActive"] = v.AsiairActive;
}

void from_json(const json& j, GeneralStatus& v) {
  take(j, "text", v.Text);
  take(j, "level", v.Level);
  take(j, "lightTimer", v.LightTimer);
  take(j, "message", v.Message);
  take(j, "notCalibrated", v.NotCalibrated);
  take(j, "notInitialized", v.NotInitialized);
  take(j, "asiairActive", v.AsiairActive);
}

void to_json(json& j, const Status& v) {
  j = json::object();
  j["connected"] = v.Connected;
  j["healthy"] = v.Healthy;
  j["busy"] = v.Busy;
  j["operation"] = v.Operation;
  j["cover"] = v.Cover;
  j["position"] = v.Position;
  j["target"] = v.Target;
  j["moving"] = v.Moving;
  j["direction"] = v.Direction;
  j["endpoint"] = v.Endpoint;
  j["light"] = v.Light;
  j["brightness"] = v.Brightness;
  j["selected"] = v.Selected;
  j["ownership"] = v.Ownership;
  j["heater"] = v.Heater;
  j["hasTemp"] = v.HasTemp;
  j["tempC"] = v.TempC;
  j["general"] = v.General;
  j["wifiActive"] = v.WiFiActive;
  j["sampleMs"] = v.SampleMs;
}

void from_json(const json& j, Status& v) {
  take(j, "connected", v.Connected);
  take(j, "healthy", v.Healthy);
  take(j, "busy", v.Busy);
  take(j, "operation", v.Operation);
  take(j, "cover", v.Cover);
  take(j, "position", v.Position);
  take(j, "target", v.Target);
  take(j, "moving", v.Moving);
  take(j, "direction", v.Direction);
  take(j, "endpoint", v.Endpoint);
  take(j, "light", v.Light);
  take(j, "brightness", v.Brightness);
  take(j, "selected", v.Selected);
  take(j, "ownership", v.Ownership);
  take(j, "heater", v.Heater);
  take(j, "hasTemp", v.HasTemp);
  take(j, "tempC", v.TempC);
  take(j, "general", v.General);
  take(j, "wifiActive", v.WiFiActive);
  take(j, "sampleMs", v.SampleMs);
}

void to_json(json& j, const Caps& v) {
  j = json::object();
  j["product"] = v.Product;
  j["name"] = v.Name;
  j["known"] = v.Known;
  j["motor"] = v.Motor;
  j["sts"] = v.STS;
  j["light"] = v.Light;
  j["heater"] = v.Heater;
  j["manualCal"] = v.ManualCal;
  j["asiairLight"] = v.AsiairLight;
  j["asiairMotor"] = v.AsiairMotor;
  j["motorFields"] = listOrNull(v.MotorFields);
}

void from_json(const json& j, Caps& v) {
  take(j, "product", v.Product);
  take(j, "name", v.Name);
  take(j, "known", v.Known);
  take(j, "motor", v.Motor);
  take(j, "sts", v.STS);
  take(j, "light", v.Light);
  take(j, "heater", v.Heater);
  take(j, "manualCal", v.ManualCal);
  take(j, "asiairLight", v.AsiairLight);
  take(j, "asiairMotor", v.AsiairMotor);
  take(j, "motorFields", v.MotorFields);
}

void to_json(json& j, const DeviceCaps& v) {
  j = json::object();
  j["v"] = v.V;
  j["bridge"] = v.Bridge;
  j["bulk"] = v.Bulk;
  j["bulkWindow"] = v.BulkWindow;
  j["bulkBaudMax"] = v.BulkBaudMax;
  j["componentStream"] = v.ComponentStream;
  j["uploadBulk"] = v.UploadBulk;
  j["staging"] = v.Staging;
  j["guard"] = v.Guard;
  j["presets"] = v.Presets;
  j["brightnessMin"] = v.BrightnessMin;
  j["brightnessMax"] = v.BrightnessMax;
  j["heaterModes"] = listOrNull(v.HeaterModes);
  j["raw"] = listOrNull(v.Raw);
}

void from_json(const json& j, DeviceCaps& v) {
  take(j, "v", v.V);
  take(j, "bridge", v.Bridge);
  take(j, "bulk", v.Bulk);
  take(j, "bulkWindow", v.BulkWindow);
  take(j, "bulkBaudMax", v.BulkBaudMax);
  take(j, "componentStream", v.ComponentStream);
  take(j, "uploadBulk", v.UploadBulk);
  take(j, "staging", v.Staging);
  take(j, "guard", v.Guard);
  take(j, "presets", v.Presets);
  take(j, "brightnessMin", v.BrightnessMin);
  take(j, "brightnessMax", v.BrightnessMax);
  take(j, "heaterModes", v.HeaterModes);
  take(j, "raw", v.Raw);
}

void to_json(json& j, const Features& v) {
  j = json::object();
  j["control"] = v.Control;
  j["settings"] = v.Settings;
  j["asiair"] = v.Asiair;
  j["calibration"] = v.Calibration;
  j["firmware"] = v.Firmware;
  j["console"] = v.Console;
  j["recovery"] = v.Recovery;
  j["namedPresets"] = v.NamedPresets;
  j["staging"] = v.Staging;
  j["moduleBridge"] = v.ModuleBridge;
  j["note"] = v.Note;
  j["reasons"] = listOrNull(v.Reasons);
}

void from_json(const json& j, Features& v) {
  take(j, "control", v.Control);
  take(j, "settings", v.Settings);
  take(j, "asiair", v.Asiair);
  take(j, "calibration", v.Calibration);
  take(j, "firmware", v.Firmware);
  take(j, "console", v.Console);
  take(j, "recovery", v.Recovery);
  take(j, "namedPresets", v.NamedPresets);
  take(j, "staging", v.Staging);
  take(j, "moduleBridge", v.ModuleBridge);
  take(j, "note", v.Note);
  take(j, "reasons", v.Reasons);
}

void to_json(json& j, const DeviceInfo& v) {
  j = json::object();
  j["id"] = v.ID;
  j["conn"] = v.Conn;
  j["address"] = v.Address;
  j["product"] = v.Product;
  j["caps"] = v.Caps;
  j["label"] = v.Label;
  j["board"] = v.Board;
  j["firmware"] = v.Firmware;
  j["serial"] = v.Serial;
  j["name"] = v.Name;
  j["features"] = v.Features;
  j["panelSerial"] = v.PanelSerial;
  j["protocol"] = v.Protocol;
  j["bootId"] = v.BootID;
  j["devCaps"] = optOrNull(v.DevCaps);
  j["moduleId"] = v.ModuleID;
  j["moduleVersion"] = v.ModuleVersion;
  j["moduleBootId"] = v.ModuleBootID;
  j["accessory"] = v.Accessory;
  j["module"] = v.Module;
  j["cardId"] = v.CardID;
  j["missing"] = listOrNull(v.Missing);
}

void from_json(const json& j, DeviceInfo& v) {
  take(j, "id", v.ID);
  take(j, "conn", v.Conn);
  take(j, "address", v.Address);
  take(j, "product", v.Product);
  take(j, "caps", v.Caps);
  take(j, "label", v.Label);
  take(j, "board", v.Board);
  take(j, "firmware", v.Firmware);
  take(j, "serial", v.Serial);
  take(j, "name", v.Name);
  take(j, "features", v.Features);
  take(j, "panelSerial", v.PanelSerial);
  take(j, "protocol", v.Protocol);
  take(j, "bootId", v.BootID);
  take(j, "devCaps", v.DevCaps);
  take(j, "moduleId", v.ModuleID);
  take(j, "moduleVersion", v.ModuleVersion);
  take(j, "moduleBootId", v.ModuleBootID);
  take(j, "accessory", v.Accessory);
  take(j, "module", v.Module);
  take(j, "cardId", v.CardID);
  take(j, "missing", v.Missing);
}

void to_json(json& j, const Settings& v) {
  j = json::object();
  j["has"] = listOrNull(v.Has);
  j["buttonPresets"] = listOrNull(v.ButtonPresets);
  j["circuitLed"] = v.CircuitLed;
  j["openingOffset"] = v.OpeningOffset;
  j["closingOffset"] = v.ClosingOffset;
  j["settleMs"] = v.SettleMs;
  j["customOpen"] = v.CustomOpen;
  j["customOpenCurrent"] = v.CustomOpenCurrent;
  j["obstacle"] = v.Obstacle;
  j["asiairOff"] = v.AsiairOff;
  j["asiairPresets"] = listOrNull(v.AsiairPresets);
  j["asiairMin"] = v.AsiairMin;
  j["asiairMax"] = v.AsiairMax;
  j["openedPulse"] = v.OpenedPulse;
  j["closedPulse"] = v.ClosedPulse;
}

void from_json(const json& j, Settings& v) {
  take(j, "has", v.Has);
  take(j, "buttonPresets", v.ButtonPresets);
  take(j, "circuitLed", v.CircuitLed);
  take(j, "openingOffset", v.OpeningOffset);
  take(j, "closingOffset", v.ClosingOffset);
  take(j, "settleMs", v.SettleMs);
  take(j, "customOpen", v.CustomOpen);
  take(j, "customOpenCurrent", v.CustomOpenCurrent);
  take(j, "obstacle", v.Obstacle);
  take(j, "asiairOff", v.AsiairOff);
  take(j, "asiairPresets", v.AsiairPresets);
  take(j, "asiairMin", v.AsiairMin);
  take(j, "asiairMax", v.AsiairMax);
  take(j, "openedPulse", v.OpenedPulse);
  take(j, "closedPulse", v.ClosedPulse);
}

void to_json(json& j, const SaveResult& v) {
  j = json::object();
  j["saved"] = listOrNull(v.Saved);
  j["errors"] = listOrNull(v.Errors);
  j["settings"] = optOrNull(v.Settings);
}

void from_json(const json& j, SaveResult& v) {
  take(j, "saved", v.Saved);
  take(j, "errors", v.Errors);
  take(j, "settings", v.Settings);
}

void to_json(json& j, const Preset& v) {
  j = json::object();
  j["slot"] = v.Slot;
  j["active"] = v.Active;
  j["name"] = v.Name;
  j["value"] = v.Value;
}

void from_json(const json& j, Preset& v) {
  take(j, "slot", v.Slot);
  take(j, "active", v.Active);
  take(j, "name", v.Name);
  take(j, "value", v.Value);
}

void to_json(json& j, const Presets& v) {
  j = json::object();
  j["available"] = v.Available;
  j["named"] = v.Named;
  j["revision"] = v.Revision;
  j["entries"] = listOrNull(v.Entries);
  j["reason"] = v.Reason;
}

void from_json(const json& j, Presets& v) {
  take(j, "available", v.Available);
  take(j, "named", v.Named);
  take(j, "revision", v.Revision);
  take(j, "entries", v.Entries);
  take(j, "reason", v.Reason);
}

void to_json(json& j, const PresetEdit& v) {
  j = json::object();
  j["revision"] = v.Revision;
  j["slot"] = v.Slot;
  j["active"] = v.Active;
  j["name"] = v.Name;
  j["value"] = v.Value;
}

void from_json(const json& j, PresetEdit& v) {
  take(j, "revision", v.Revision);
  take(j, "slot", v.Slot);
  take(j, "active", v.Active);
  take(j, "name", v.Name);
  take(j, "value", v.Value);
}

void to_json(json& j, const PresetResult& v) {
  j = json::object();
  j["presets"] = optOrNull(v.Presets);
  j["conflict"] = v.Conflict;
  j["error"] = v.Error;
}

void from_json(const json& j, PresetResult& v) {
  take(j, "presets", v.Presets);
  take(j, "conflict", v.Conflict);
  take(j, "error", v.Error);
}

void to_json(json& j, const LogLine& v) {
  j = json::object();
  j["time"] = v.Time;
  j["kind"] = v.Kind;
  j["text"] = v.Text;
  j["poll"] = v.Poll;
}

void from_json(const json& j, LogLine& v) {
  take(j, "time", v.Time);
  take(j, "kind", v.Kind);
  take(j, "text", v.Text);
  take(j, "poll", v.Poll);
}

void to_json(json& j, const FlashEvent& v) {
  j = json::object();
  j["stage"] = v.Stage;
  j["state"] = v.State;
  j["percent"] = v.Percent;
  j["message"] = v.Message;
}

void from_json(const json& j, FlashEvent& v) {
  take(j, "stage", v.Stage);
  take(j, "state", v.State);
  take(j, "percent", v.Percent);
  take(j, "message", v.Message);
}

void to_json(json& j, const FlashOptions& v) {
  j = json::object();
  j["withoutBackup"] = v.WithoutBackup;
  j["reinstallPanel"] = v.ReinstallPanel;
  j["reinstallModule"] = v.ReinstallModule;
}

void from_json(const json& j, FlashOptions& v) {
  take(j, "withoutBackup", v.WithoutBackup);
  take(j, "reinstallPanel", v.ReinstallPanel);
  take(j, "reinstallModule", v.ReinstallModule);
}

void to_json(json& j, const FlashResult& v) {
  j = json::object();
  j["ok"] = v.OK;
  j["version"] = v.Version;
  j["message"] = v.Message;
  j["snapshot"] = v.Snapshot;
  j["settingsDiffer"] = v.SettingsDiffer;
  j["settingsCheck"] = v.SettingsCheck;
  j["differences"] = listOrNull(v.Differences);
  j["backupConsent"] = v.BackupConsent;
  j["panelResult"] = v.PanelResult;
  j["moduleResult"] = v.ModuleResult;
}

void from_json(const json& j, FlashResult& v) {
  take(j, "ok", v.OK);
  take(j, "version", v.Version);
  take(j, "message", v.Message);
  take(j, "snapshot", v.Snapshot);
  take(j, "settingsDiffer", v.SettingsDiffer);
  take(j, "settingsCheck", v.SettingsCheck);
  take(j, "differences", v.Differences);
  take(j, "backupConsent", v.BackupConsent);
  take(j, "panelResult", v.PanelResult);
  take(j, "moduleResult", v.ModuleResult);
}

void to_json(json& j, const PortInfo& v) {
  j = json::object();
  j["name"] = v.Name;
  j["conn"] = v.Conn;
  j["nx7"] = v.NX7;
  j["possible"] = v.Possible;
  j["vid"] = v.VID;
  j["pid"] = v.PID;
  j["product"] = v.Product;
  j["serial"] = v.Serial;
}

void from_json(const json& j, PortInfo& v) {
  take(j, "name", v.Name);
  take(j, "conn", v.Conn);
  take(j, "nx7", v.NX7);
  take(j, "possible", v.Possible);
  take(j, "vid", v.VID);
  take(j, "pid", v.PID);
  take(j, "product", v.Product);
  take(j, "serial", v.Serial);
}

void to_json(json& j, const Route& v) {
  j = json::object();
  j["kind"] = v.Kind;
  j["address"] = v.Address;
  j["present"] = v.Present;
  j["note"] = v.Note;
}

void from_json(const json& j, Route& v) {
  take(j, "kind", v.Kind);
  take(j, "address", v.Address);
  take(j, "present", v.Present);
  take(j, "note", v.Note);
}

void to_json(json& j, const DeviceCard& v) {
  j = json::object();
  j["id"] = v.ID;
  j["conn"] = v.Conn;
  j["label"] = v.Label;
  j["product"] = v.Product;
  j["address"] = v.Address;
  j["identity"] = v.Identity;
  j["panelSerial"] = v.PanelSerial;
  j["firmware"] = v.Firmware;
  j["name"] = v.Name;
  j["routes"] = listOrNull(v.Routes);
  j["module"] = v.Module;
  j["note"] = v.Note;
  j["present"] = v.Present;
  j["saved"] = v.Saved;
  j["open"] = v.Open;
  j["openRoute"] = v.OpenRoute;
  j["possible"] = v.Possible;
  j["wifiToo"] = v.WiFiToo;
}

void from_json(const json& j, DeviceCard& v) {
  take(j, "id", v.ID);
  take(j, "conn", v.Conn);
  take(j, "label", v.Label);
  take(j, "product", v.Product);
  take(j, "address", v.Address);
  take(j, "identity", v.Identity);
  take(j, "panelSerial", v.PanelSerial);
  take(j, "firmware", v.Firmware);
  take(j, "name", v.Name);
  take(j, "routes", v.Routes);
  take(j, "module", v.Module);
  take(j, "note", v.Note);
  take(j, "present", v.Present);
  take(j, "saved", v.Saved);
  take(j, "open", v.Open);
  take(j, "openRoute", v.OpenRoute);
  take(j, "possible", v.Possible);
  take(j, "wifiToo", v.WiFiToo);
}

void to_json(json& j, const NetDevice& v) {
  j = json::object();
  j["host"] = v.Host;
  j["name"] = v.Name;
  j["mac"] = v.MAC;
  j["version"] = v.Version;
  j["product"] = v.Product;
  j["firmware"] = v.Firmware;
  j["serial"] = v.Serial;
  j["bootId"] = v.BootID;
  j["v2"] = v.V2;
  j["note"] = v.Note;
}

void from_json(const json& j, NetDevice& v) {
  take(j, "host", v.Host);
  take(j, "name", v.Name);
  take(j, "mac", v.MAC);
  take(j, "version", v.Version);
  take(j, "product", v.Product);
  take(j, "firmware", v.Firmware);
  take(j, "serial", v.Serial);
  take(j, "bootId", v.BootID);
  take(j, "v2", v.V2);
  take(j, "note", v.Note);
}

void to_json(json& j, const NetSearch& v) {
  j = json::object();
  j["seq"] = v.Seq;
  j["state"] = v.State;
  j["running"] = v.Running;
  j["found"] = v.Found;
  j["unusable"] = v.Unusable;
  j["error"] = v.Error;
  j["finished"] = v.Finished;
  j["manual"] = v.Manual;
}

void from_json(const json& j, NetSearch& v) {
  take(j, "seq", v.Seq);
  take(j, "state", v.State);
  take(j, "running", v.Running);
  take(j, "found", v.Found);
  take(j, "unusable", v.Unusable);
  take(j, "error", v.Error);
  take(j, "finished", v.Finished);
  take(j, "manual", v.Manual);
}

void to_json(json& j, const SimControl& v) {
  j = json::object();
  j["key"] = v.Key;
  j["label"] = v.Label;
  j["on"] = v.On;
}

void from_json(const json& j, SimControl& v) {
  take(j, "key", v.Key);
  take(j, "label", v.Label);
  take(j, "on", v.On);
}

void to_json(json& j, const PackageView& v) {
  j = json::object();
  j["name"] = v.Name;
  j["format"] = v.Format;
  j["version"] = v.Version;
  j["release"] = v.Release;
  j["notes"] = v.Notes;
  j["sha256"] = v.SHA256;
  j["size"] = v.Size;
  j["appSize"] = v.AppSize;
  j["hasUf2"] = v.HasUF2;
  j["system"] = v.System;
  j["espVersion"] = v.ESP;
}

void from_json(const json& j, PackageView& v) {
  take(j, "name", v.Name);
  take(j, "format", v.Format);
  take(j, "version", v.Version);
  take(j, "release", v.Release);
  take(j, "notes", v.Notes);
  take(j, "sha256", v.SHA256);
  take(j, "size", v.Size);
  take(j, "appSize", v.AppSize);
  take(j, "hasUf2", v.HasUF2);
  take(j, "system", v.System);
  take(j, "espVersion", v.ESP);
}

void to_json(json& j, const Stage& v) {
  j = json::object();
  j["id"] = v.ID;
  j["label"] = v.Label;
}

void from_json(const json& j, Stage& v) {
  take(j, "id", v.ID);
  take(j, "label", v.Label);
}

void to_json(json& j, const BoardPlan& v) {
  j = json::object();
  j["board"] = v.Board;
  j["installed"] = v.Installed;
  j["offered"] = v.Offered;
  j["action"] = v.Action;
  j["reason"] = v.Reason;
  j["selected"] = v.Selected;
  j["canReinstall"] = v.CanReinstall;
}

void from_json(const json& j, BoardPlan& v) {
  take(j, "board", v.Board);
  take(j, "installed", v.Installed);
  take(j, "offered", v.Offered);
  take(j, "action", v.Action);
  take(j, "reason", v.Reason);
  take(j, "selected", v.Selected);
  take(j, "canReinstall", v.CanReinstall);
}

void to_json(json& j, const FirmwareTarget& v) {
  j = json::object();
  j["current"] = v.Current;
  j["available"] = v.Available;
  j["stages"] = listOrNull(v.Stages);
  j["blocked"] = v.Blocked;
  j["notes"] = listOrNull(v.Notes);
  j["system"] = v.System;
  j["panel"] = v.Panel;
  j["module"] = v.Module;
  j["route"] = v.Route;
}

void from_json(const json& j, FirmwareTarget& v) {
  take(j, "current", v.Current);
  take(j, "available", v.Available);
  take(j, "stages", v.Stages);
  take(j, "blocked", v.Blocked);
  take(j, "notes", v.Notes);
  take(j, "system", v.System);
  take(j, "panel", v.Panel);
  take(j, "module", v.Module);
  take(j, "route", v.Route);
}

void to_json(json& j, const UpdateManifest& v) {
  j = json::object();
  j["release"] = v.Release;
  j["sequence"] = v.Sequence;
  j["fwVersion"] = v.FwVersion;
  j["espVersion"] = v.EspVersion;
  j["fwNotes"] = v.FwNotes;
  j["fwUrl"] = v.FwURL;
  j["fwSize"] = v.FwSize;
  j["fwSha256"] = v.FwSHA256;
  j["appVersion"] = v.AppVersion;
  j["appPage"] = v.AppPage;
  j["appNotes"] = v.AppNotes;
}

void from_json(const json& j, UpdateManifest& v) {
  take(j, "release", v.Release);
  take(j, "sequence", v.Sequence);
  take(j, "fwVersion", v.FwVersion);
  take(j, "espVersion", v.EspVersion);
  take(j, "fwNotes", v.FwNotes);
  take(j, "fwUrl", v.FwURL);
  take(j, "fwSize", v.FwSize);
  take(j, "fwSha256", v.FwSHA256);
  take(j, "appVersion", v.AppVersion);
  take(j, "appPage", v.AppPage);
  take(j, "appNotes", v.AppNotes);
}

void to_json(json& j, const UpdateCheck& v) {
  j = json::object();
  j["current"] = v.Current;
  j["appNewer"] = v.AppNewer;
  j["appVersion"] = v.AppVersion;
  j["appPage"] = v.AppPage;
  j["appNotes"] = v.AppNotes;
  j["fwVersion"] = v.FwVersion;
  j["fwNotes"] = v.FwNotes;
  j["fwSize"] = v.FwSize;
  j["fwNewer"] = v.FwNewer;
  j["espVersion"] = v.EspVersion;
  j["panelNewer"] = v.PanelNewer;
  j["moduleNewer"] = v.ModuleNewer;
  j["fwLoaded"] = v.FwLoaded;
}

void from_json(const json& j, UpdateCheck& v) {
  take(j, "current", v.Current);
  take(j, "appNewer", v.AppNewer);
  take(j, "appVersion", v.AppVersion);
  take(j, "appPage", v.AppPage);
  take(j, "appNotes", v.AppNotes);
  take(j, "fwVersion", v.FwVersion);
  take(j, "fwNotes", v.FwNotes);
  take(j, "fwSize", v.FwSize);
  take(j, "fwNewer", v.FwNewer);
  take(j, "espVersion", v.EspVersion);
  take(j, "panelNewer", v.PanelNewer);
  take(j, "moduleNewer", v.ModuleNewer);
  take(j, "fwLoaded", v.FwLoaded);
}

Status initialStatus() {
  Status s;
  s.Connected = true;
  s.Cover = "Unknown";
  s.Position = -1;
  s.Target = -1;
  s.Endpoint = -1;
  s.Selected = -1;
  s.Ownership = -1;
  s.Heater = -1;
  return s;
}

}  // namespace nx7::core
