#pragma once
// Calls to the Wi-Fi module, the same over the network and through the panel's
// mailbox: the reply rule, the redaction of secrets, the settings rules and the
// diagnostics recording. Nothing here knows which route a call takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"

namespace nx7::panel {

using core::Result;

inline constexpr core::Duration kModuleCallLimit = std::chrono::seconds(20);
inline constexpr core::Duration kExportEndLimit = std::chrono::seconds(10);
// The module's password limits, in bytes (a direct-access password has a minimum too).
inline constexpr size_t kPasswordMax = 63;
inline constexpr size_t kAPPasswordMin = 8;
inline constexpr const char* kRefused = "the Wi-Fi module refused the operation";
inline constexpr const char* kRecordingFormat = "nx7-module-recording-v1";
// Section and page bounds of a recording.
inline constexpr int64_t kRecordingMaxItems = 1000;
inline constexpr int kRecordingMaxPages = 64;

// Anything that runs a module call: operation, arguments, time limit → reply.
struct Caller {
  std::function<Result<json>(const std::string& operation, json args, core::Duration limit)> call;
  bool usb = false;  // through the panel's mailbox
  Result<json> ModuleCall(const std::string& operation, json args, core::Duration limit) const {
    return call(operation, std::move(args), limit);
  }
};

// One exchange of request bytes for answer bytes within a time limit.
using Mailbox = std::function<Result<std::string>(std::string_view request, core::Duration limit)>;
// A caller that sends {"operation", "args"} documents through mb and decodes the answers.
Caller MailboxCaller(Mailbox mb);

// The request document; missing arguments go as an empty object.
std::string EncodeRequest(const std::string& operation, const json& args);
// Answer bytes → reply: not a JSON object is the invalid-answer error; then DecodeReply.
Result<json> Decode(std::string_view operation, std::string_view bytes);
// An answer already parsed: "phase" text for "update.status", else the "ok" rule.
Result<json> DecodeReply(std::string_view operation, json reply);

// v without the members whose key names a password, token or secret, at any depth.
json Redact(const json& v);

// The first broken rule of a settings change for the module.
Result<> CheckSettings(const json& settings);

// The state sections a module read may ask for.
bool IsStateSection(std::string_view name);

// A JSON value as text the way the module's identity members are remembered:
// texts as they are, numbers as floating-point values (exponent form from 1e6 up).
std::string ValueText(const json& v);

// Reads the module's diagnostics recording page by page; the export is ended on
// every way out once the module opened it. exported is the RFC 3339 UTC time.
Result<json> ExportRecording(const Caller& caller, const std::string& exported);

}  // namespace nx7::panel
