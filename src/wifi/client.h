#pragma once
// The Wi-Fi module's HTTP API client: one exchange per call, the write token taken
// from every state read, and the job loop that follows a module operation to its end.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "wifi/api.h"

namespace nx7::wifi {

// The error of every job failure after which the panel's state is not known; the
// reason is appended to its text and it stays recognisable (err.is(kOutcomeUnknown)).
inline constexpr core::Sentinel kOutcomeUnknown{
    "the result of the operation is unknown — check the panel before trying again"};
// A module without the second protocol (callers test for this exact error).
inline constexpr core::Sentinel kNoProtocolV2{
    "the WiFi module runs development firmware without protocol v2 — update the module (USB repair) first"};
// Identities of the two error kinds below, for callers that test for them.
inline constexpr core::Sentinel kHTTPStatus{"the module answered with an unexpected status"};
inline constexpr core::Sentinel kOperationFailed{"the module operation failed"};
// A 2xx answer {"ok": false} that gives no reason (worded "%s: HTTP %d").
inline constexpr core::Sentinel kRefusedWithoutReason{"the module refused without a reason"};

inline constexpr std::string_view kProduct = "vlm-nx7-wifi";

inline constexpr size_t kStateLimit = 256 * 1024;
inline constexpr size_t kSchemaLimit = 64 * 1024;
inline constexpr size_t kPresetsLimit = 16 * 1024;
inline constexpr size_t kJobLimit = 64 * 1024;
inline constexpr size_t kPostLimit = 64 * 1024;

inline constexpr auto kPollEvery = std::chrono::milliseconds(250);
inline constexpr auto kPollLimit = std::chrono::seconds(4);
inline constexpr int kFailedPolls = 8;

// A GET answered with a status other than 200: "%s: HTTP %d".
struct HTTPError {
  std::string Host;
  long Code = 0;
  core::Error error() const;
};

// A job that ended "Failed" or "Superseded".
struct OpError {
  wifi::Job Job;
  core::Error error() const;
};

// The outcome-unknown error with a reason appended (" (…)" ).
core::Error OutcomeUnknown(std::string_view suffix);

// A job and how it ended; the job is kept even when it failed.
struct JobResult {
  wifi::Job Job;
  core::Result<> err;
  explicit operator bool() const { return err.has_value(); }
};

// A pasted address as the bare lower-case host (a port stays).
std::string NormalizeHost(std::string_view text);

class Client {
 public:
  // `timeout` limits each request (zero: none); `http` is shared by the program's
  // clients (a new one when null).
  Client(std::string host, std::string ua, core::Duration timeout,
         std::shared_ptr<core::http::Transport> http = nullptr);

  const std::string Host;
  const std::string UA;

  // GET /api/state; the token it carries becomes the client's.
  core::Result<wifi::State> State(const core::Context& ctx);
  core::Result<wifi::Schema> Schema(const core::Context& ctx);
  core::Result<Presets> PresetList(const core::Context& ctx);
  // A JSON POST with the token rule (a first POST reads the state; one resend after 403).
  // `limit` bounds each POST of it for work the module does before it answers (the
  // client's own limit when zero); state reads keep the client's.
  core::Result<std::string> Post(const core::Context& ctx, std::string_view path, const Json& body,
                                 core::Duration limit = {});
  // POST /api/panel: "action" and then every argument.
  core::Result<> Panel(const core::Context& ctx, std::string_view action, const Json& args = Json::object());
  // Raw bytes with a fresh token and no time limit of its own: only the context ends it.
  core::Result<std::string> PostRaw(const core::Context& ctx, std::string_view path, std::string bytes,
                                    const std::map<std::string, std::string>& headers);
  // A module operation followed to its end; `args` holds "operation" and its arguments.
  JobResult Operation(const core::Context& ctx, const Json& args, core::Duration limit);

  // The job of the module now, within `limit` (the client's own when zero).
  core::Result<Job> jobNow(const core::Context& ctx, core::Duration limit = {});
  static JobResult finish(Job job);
  // "cp-" and 16 lower-case hex digits from the cryptographic random source.
  static core::Result<std::string> requestID();

  // Pause between polls of a running job (tests shorten it).
  core::Duration pollEvery = kPollEvery;

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  core::Result<std::string> get(const core::Context& ctx, std::string_view path, size_t limit,
                                core::Duration timeout, long* status = nullptr);
  // One POST; `noAnswer` words a failure before the answer's head.
  core::Result<Answer> post(const core::Context& ctx, std::string_view path, std::string body,
                            std::string_view contentType, const std::map<std::string, std::string>& extra,
                            std::optional<core::Duration> timeout, const std::string& token,
                            const std::function<core::Error(core::Error)>& noAnswer);
  // A refused POST: the module's error text, else "%s: HTTP %d".
  core::Error refusal(const Answer& a);
  std::string token();
  // Any text from the module with the token cut out: it never reaches a message.
  std::string scrub(std::string text);
  core::Error scrub(const core::Error& e);
  std::string url(std::string_view path) const { return "http://" + Host + std::string(path); }

  const core::Duration timeout_;
  const std::shared_ptr<core::http::Transport> http_;
  std::mutex mu_;  // guards token_ only
  std::string token_;
};

}  // namespace nx7::wifi
