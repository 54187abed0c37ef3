#include "app/support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "core/platform.h"
#include "core/timefmt.h"
#include "panel/module_calls.h"
#include "panel/panel.h"

namespace nx7::app {


json SortedMembers(const json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    json out = json::object();
    for (const auto& k : keys) out[k] = SortedMembers(v.at(k));
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(SortedMembers(e));
    return out;
  }
  return v;
}

std::string SupportText(const json& doc) {
  json out = json::object();
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) out[k] = k == kSupportPanelStatus ? doc.at(k) : SortedMembers(doc.at(k));
  // Whatever a report carried, no password, token or secret leaves in the file.
  return panel::Redact(out).dump(2, ' ', false, json::error_handler_t::replace);
}

core::Partial<json> App::saveSupport() {
  const auto noted = std::chrono::system_clock::now();
  json doc = json::object();
  json unavailable = json::array();
  auto missing = [&](const std::string& source, const std::string& reason) {
    unavailable.push_back(json{{"reason", reason}, {"source", source}});
  };
  doc["format"] = kSupportFormat;
  doc["exported_at"] = core::rfc3339(noted);
  doc["app"] = json{{"edition", ""}, {"name", "NX7 Control Panel"}, {"os", core::BuildPlatform()}, {"version", kVersion}};

  json reports = json::object();
  if (auto dev = p_->Device()) {
    doc["connection"] = json{{"accessory", dev->Accessory},         {"address", dev->Address},
                             {"firmware", dev->Firmware},           {"label", dev->Label},
                             {"module_id", dev->ModuleID},          {"module_version", dev->ModuleVersion},
                             {"panel_serial", dev->PanelSerial},    {"product", dev->Product},
                             {"protocol", dev->Protocol},           {"route", dev->Conn}};
    doc[kSupportPanelStatus] = json(p_->Status());
    auto report = [&](const char* source, const Result<std::string>& out) {
      if (!out) {
        missing(source, out.error().message());
        return;
      }
      reports[source] = json{{"captured_at", core::rfc3339()}, {"output", *out}};
    };
    report("diagnostics.read", p_->Debug());
    // Only a serial-bus servo has its own diagnostics.
    if (dev->Caps.STS) report("motor.diagnostics", p_->MotorDebug());
    auto state = p_->ModuleState({});
    if (!state) {
      missing("Wi-Fi module", state.error().message());
    } else {
      doc["module"] = panel::Redact(*state);
      auto dbg = state->find("debug");
      if (dbg != state->end() && dbg->is_object() && dbg->value("available", json(false)) == json(true)) {
        auto rec = p_->ModuleRecording();
        if (!rec) {
          missing("Session recording", rec.error().message());
        } else {
          doc["recording"] = panel::Redact(*rec);
        }
      }
    }
  } else {
    missing("NX7 diagnostics", "no panel connected");
  }
  doc["panel_reports"] = std::move(reports);
  if (auto pkg = p_->Package()) doc["package"] = json{{"name", pkg->Name}, {"sha256", pkg->SHA256}, {"version", pkg->Version}};
  doc["client_diagnostics"] = json{{"log", log_.lines()}};
  doc["installs"] = p_->journal().recent(kSupportInstalls);
  doc["unavailable"] = unavailable;

  auto path = saveChosen("NX7-support-" + core::fileStamp(noted) + ".json", SupportText(doc));
  if (!path) return core::Partial<json>(json{{"saved", false}}, path.error());
  if (path->empty()) return json{{"saved", false}};
  json sources = json::array();
  for (const auto& u : unavailable) sources.push_back(u["source"]);
  return json{{"saved", true}, {"name", std::filesystem::path(*path).filename().string()}, {"unavailable", sources}};
}

}  // namespace nx7::app
