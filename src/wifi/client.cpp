// The module's HTTP API over the program's one HTTP exchange.
#include "wifi/client.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/encoding.h"
#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace nx7::wifi {

namespace {

using core::Error;
using core::Result;

core::http::Limit limitOf(core::Duration d) {
  if (d <= core::Duration::zero()) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Compact, on one line. The replace handler puts U+FFFD in place of invalid UTF-8; with the
// default handler dump would throw on such bytes, and nothing on the way to the request catches
// that.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "ok" and "error" of an answer, members matched without regard to case; anything
// that is not an object, or members of other types, count as absent.
struct Verdict {
  // Has three states: Post turns an answer down for an explicit false and accepts one that leaves
  // "ok" out.
  std::optional<bool> ok;
  std::string error;
};

// Never fails: a body that is not JSON gives an empty verdict. When a member appears twice in
// different case the later one counts, so {"OK": true, "ok": false} ends as false.
Verdict verdictOf(std::string_view body) {
  Verdict v;
  const auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return v;
  for (const auto& [key, value] : j->items()) {
    const std::string k = core::ToLower(key);
    if (k == "ok") v.ok = core::JsonBoolean(value, core::JsonForms::Tolerant);
    if (k == "error") v.error = value.is_string() ? value.get<std::string>() : std::string();
  }
  return v;
}

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

// The text names host and code while kHTTPStatus stays behind as the identity; Schema tests for
// that identity before it looks at the code.
Error HTTPError::error() const { return Error::withMessage(fmt::format("{}: HTTP {}", Host, Code), Error(kHTTPStatus)); }

// The job's own error is preferred and its state stands in when that is blank. A "Failed" job
// without a reason reads "Failed"; a superseded one without a reason reads "superseded by a newer
// panel action: Superseded".
Error OpError::error() const {
  std::string text(core::TrimSpace(Job.Error));
  if (text.empty()) text = Job.State;
  if (Job.State == "Superseded") text = "superseded by a newer panel action: " + text;
  return Error::withMessage(std::move(text), Error(kOperationFailed));
}

// The suffix is joined without a separator, so callers begin it with a blank.
Error OutcomeUnknown(std::string_view suffix) {
  return Error::withMessage(std::string(kOutcomeUnknown.text) + std::string(suffix), Error(kOutcomeUnknown));
}

std::string NormalizeHost(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  // The schemes are recognised as people paste them, in lower case.
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("https://")) s.remove_prefix(8);
  s = s.substr(0, s.find('/'));
  return core::ToLower(s);
}

Client::Client(std::string host, std::string ua, core::Duration timeout, std::shared_ptr<core::http::Transport> http)
    : Host(std::move(host)),
      UA(std::move(ua)),
      timeout_(timeout),
      http_(http ? std::move(http) : core::http::Transport::Make()) {}

// Returns a copy made under the lock, so no request ever runs while mu_ is held.
std::string Client::token() {
  std::lock_guard lk(mu_);
  return token_;
}

std::string Client::scrub(std::string text) {
  const std::string t = token();
  // An empty token matches at every position, and the loop below would then insert marks without
  // end.
  if (t.empty()) return text;
  for (size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + 1)) text.replace(at, t.size(), "…");
  return text;
}

// The error comes back unchanged when its text holds no token. Otherwise the new text is laid over
// the old error, which keeps its identity for is().
Error Client::scrub(const Error& e) {
  std::string text = scrub(e.message());
  if (text == e.message()) return e;
  return Error::withMessage(std::move(text), e);
}

// Shared by every read. The limit covers the whole exchange, a status other than 200 is an error,
// and the body is returned with NaN numbers already turned into null, ready for the decoders.
Result<std::string> Client::get(const core::Context& ctx, std::string_view path, size_t limit,
                                core::Duration timeout, long* status) {
  core::http::Request req;
  req.url = url(path);
  req.userAgent = UA;
  req.whole = limitOf(timeout);
  req.limit = limit;
  bool answered = false;
  // Called when the head of the answer arrives. The flag it sets tells a module that could not be
  // reached from one whose answer broke off.
  req.start = [&](const core::http::Head&) -> Result<> {
    answered = true;
    return {};
  };
  auto r = http_->exchange(ctx, req);
  if (!r) {
    // Once the head is in, a failure is a read error and stays as it is.
    if (answered) return std::unexpected(r.error());
    return core::fail(Error::wrap(fmt::format("cannot reach {}", Host), r.error()));
  }
  // Set before the status is judged, so a caller still learns the code when the result is an
  // error; Schema needs it to recognise 404.
  if (status) *status = r->status;
  if (r->status != 200) return core::fail(HTTPError{Host, r->status}.error());
  return NullNaN(r->body);
}

// Sends once and does not judge the status: any answer with a complete body is a result, and the
// callers decide about 403 and refusals. Errors are scrubbed here because the request carries the
// token.
Result<Client::Answer> Client::post(const core::Context& ctx, std::string_view path, std::string body,
                                    std::string_view contentType, const std::map<std::string, std::string>& extra,
                                    std::optional<core::Duration> timeout, const std::string& token,
                                    const std::function<Error(Error)>& noAnswer) {
  core::http::Request req;
  req.method = "POST";
  req.url = url(path);
  req.userAgent = UA;
  req.headers = {{"Content-Type", std::string(contentType)}, {"X-NX7-Token", token}};
  for (const auto& [name, value] : extra) req.headers.emplace_back(name, value);
  req.body = std::move(body);
  // Both nullopt and zero end up as no limit on the exchange; then the context alone can end it.
  req.whole = timeout ? limitOf(*timeout) : std::nullopt;
  req.limit = kPostLimit;
  bool answered = false;
  req.start = [&](const core::http::Head&) -> Result<> {
    answered = true;
    return {};
  };
  auto r = http_->exchange(ctx, req);
  if (!r) {
    if (answered) return std::unexpected(scrub(r.error()));
    return core::fail(scrub(noAnswer(r.error())));
  }
  return Answer{r->status, std::move(r->body)};
}

// The module's own words come first. Without them the text is host and status, and a 2xx answer
// also gets kRefusedWithoutReason, so callers can tell a refusal without a reason from an HTTP
// failure.
Error Client::refusal(const Answer& a) {
  Verdict v = verdictOf(a.body);
  if (!v.error.empty()) return Error(scrub(std::move(v.error)));
  std::string text = fmt::format("{}: HTTP {}", Host, a.status);
  if (a.status >= 200 && a.status < 300) return Error::withMessage(std::move(text), Error(kRefusedWithoutReason));
  return Error(std::move(text));
}

Result<State> Client::State(const core::Context& ctx) {
  auto body = get(ctx, "/api/state", kStateLimit, timeout_);
  if (!body) return std::unexpected(body.error());
  auto s = DecodeState(*body);
  if (!s) return core::fail(scrub(fmt::format("{}: unreadable state: {}", Host, s.error().message())));
  // Checked before the token is stored, so an answer from some other device does not replace the
  // token in use.
  if (s->Product != kProduct) return core::fail(fmt::format("{} is not a Velmora NX7 WiFi controller", Host));
  {
    std::lock_guard lk(mu_);
    token_ = s->Token;
  }
  return s;
}

// Three outcomes are kept apart: a 404 or a version other than 2 gives kNoProtocolV2, a schema
// that does not decode gives its own text, and other failures pass through unchanged.
Result<Schema> Client::Schema(const core::Context& ctx) {
  long status = 0;
  auto body = get(ctx, "/api/v2/schema", kSchemaLimit, timeout_, &status);
  if (!body) {
    if (body.error().is(kHTTPStatus) && status == 404) return core::fail(kNoProtocolV2);
    return std::unexpected(body.error());
  }
  // Only a missing schema or another protocol version is firmware without protocol v2;
  // a schema that does not read says why.
  auto s = DecodeSchema(*body);
  if (!s) return core::fail(scrub(fmt::format("{}: unreadable schema: {}", Host, s.error().message())));
  if (s->Version != 2) return core::fail(kNoProtocolV2);
  return s;
}

Result<Presets> Client::PresetList(const core::Context& ctx) {
  auto body = get(ctx, "/api/v2/presets", kPresetsLimit, timeout_);
  if (!body) return std::unexpected(body.error());
  auto p = DecodePresets(*body);
  if (!p) return core::fail(scrub(fmt::format("{}: unreadable presets: {}", Host, p.error().message())));
  return p;
}

Result<std::string> Client::Post(const core::Context& ctx, std::string_view path, const Json& body,
                                 core::Duration limit) {
  // Works on a local copy: another thread's State call may replace token_ while this request is
  // under way.
  std::string tok = token();
  if (tok.empty()) {
    if (auto s = State(ctx); !s) return std::unexpected(s.error());
    tok = token();
  }
  // Encoded once, so the resend after a 403 carries the same bytes, including the request id of an
  // operation.
  const std::string encoded = dump(body);
  const auto unreachable = [&](Error cause) { return Error::wrap(fmt::format("cannot reach {}", Host), std::move(cause)); };
  // Sends at most twice. A 403 on the second attempt is no longer special and falls through to the
  // refusal below.
  for (int attempt = 1;; ++attempt) {
    auto a = post(ctx, path, encoded, "application/json", {}, limit > core::Duration::zero() ? limit : timeout_, tok,
                  unreachable);
    if (!a) return std::unexpected(a.error());
    if (a->status == 403 && attempt == 1) {
      // The module may have issued a new token (a restart): read it and send once more.
      if (auto s = State(ctx); !s) return std::unexpected(s.error());
      tok = token();
      continue;
    }
    // An absent "ok" compares unequal to false and so passes: {"id": 7} is a success, while {"ok":
    // false} with status 200 is a refusal.
    if (success(a->status) && verdictOf(a->body).ok != false) return std::move(a->body);
    return core::fail(refusal(*a));
  }
}

Result<> Client::Panel(const core::Context& ctx, std::string_view action, const Json& args) {
  Json body = Json::object();
  // Set first so that it leads the ordered body. An argument that is itself called "action" would
  // replace this value.
  body["action"] = action;
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) body[key] = value;
  }
  if (auto r = Post(ctx, "/api/panel", body); !r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Client::PostRaw(const core::Context& ctx, std::string_view path, std::string bytes,
                                    const std::map<std::string, std::string>& headers) {
  // The bytes are moved into a single POST and a 403 is not followed by a resend, so the token has
  // to be fresh before the upload starts.
  if (auto s = State(ctx); !s) return std::unexpected(s.error());
  // Used when the exchange fails before a head arrives. Part of the image may have reached the
  // module by then, so the text says the result is unknown instead of "cannot reach".
  const auto unknown = [&](Error cause) {
    return Error::withMessage(fmt::format("the update request to {} failed: {} — the result is unknown; reconnect "
                                          "and check both versions",
                                          Host, cause.message()),
                              cause);
  };
  // No time limit of its own: an upload and the module's work on it take what they take.
  auto a = post(ctx, path, std::move(bytes), "application/octet-stream", headers, std::nullopt, token(), unknown);
  if (!a) return std::unexpected(a.error());
  if (success(a->status)) return std::move(a->body);
  return core::fail(refusal(*a));
}

Result<Job> Client::jobNow(const core::Context& ctx, core::Duration limit) {
  auto body = get(ctx, "/api/v2/operations", kJobLimit, limit > core::Duration::zero() ? limit : timeout_);
  if (!body) return std::unexpected(body.error());
  auto j = DecodeJob(*body);
  if (!j) return core::fail(scrub(fmt::format("{}: unreadable operation status: {}", Host, j.error().message())));
  return j;
}

// Expects a job that has ended: whatever is neither "Succeeded" nor "OutcomeUnknown" is reported
// as failed. Each error is built before the job is moved out, because it reads the job.
JobResult Client::finish(Job job) {
  if (job.State == "Succeeded") return {std::move(job), {}};
  if (job.State == "OutcomeUnknown") {
    Error e = OutcomeUnknown(" (" + std::string(core::TrimSpace(job.Error)) + ")");
    return {std::move(job), std::unexpected(std::move(e))};
  }
  Error e = OpError{job}.error();
  return {std::move(job), std::unexpected(std::move(e))};
}

Result<std::string> Client::requestID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::fail("no random bytes for a request id");
  return "cp-" + core::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Posts the request, checks that the acceptance belongs to it, then polls until the job ends. Once
// the module has accepted, losing track of the job gives kOutcomeUnknown rather than a plain
// failure, since the panel may have acted.
JobResult Client::Operation(const core::Context& ctx, const Json& args, core::Duration limit) {
  // What the module says about a job may quote anything; the token never leaves.
  const auto done = [&](JobResult r) {
    if (!r.err) r.err = std::unexpected(scrub(r.err.error()));
    return r;
  };
  auto id = requestID();
  if (!id) return {{}, std::unexpected(id.error())};
  Json req = Json::object();
  req["request_id"] = *id;
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) req[key] = value;
  }
  auto body = Post(ctx, "/api/v2/operations", req);
  if (!body) return {{}, std::unexpected(body.error())};
  auto accepted = DecodeJob(*body);
  // The POST was accepted, so work may have begun even though no job can be followed; ID 0 means
  // the answer names none.
  if (!accepted || accepted->ID == 0) {
    return {accepted ? *accepted : Job{}, std::unexpected(OutcomeUnknown(" (unreadable acceptance)"))};
  }
  // An answer that leaves the request id out is accepted; one that names a different id belongs to
  // someone else's job.
  if (!accepted->RequestID.empty() && accepted->RequestID != *id) {
    return {*accepted, std::unexpected(OutcomeUnknown(" (the module answered for another request)"))};
  }
  // The time runs from the acceptance, not from the start of the POST.
  const auto deadline = core::Clock::now() + limit;
  int failures = 0;
  Job job = *accepted;
  for (;;) {
    // Tested before the deadline, so a job already finished on acceptance needs no poll, and one
    // found finished by the last poll counts even when the time is up.
    if (job.terminal()) return done(finish(std::move(job)));
    if (core::Clock::now() > deadline) {
      return {std::move(job), std::unexpected(OutcomeUnknown(" (no completion within " + core::durationText(limit) + ")"))};
    }
    // The context has ended, but nothing here stops the job in the module, so its outcome stays
    // open.
    if (!ctx.sleepFor(pollEvery)) {
      return {std::move(job), std::unexpected(OutcomeUnknown(" (" + ctx.err().error().message() + ")"))};
    }
    auto polled = jobNow(ctx, kPollLimit);
    if (!polled) {
      // Counts failures in a row: with kFailedPolls at 8, seven are tolerated and the eighth gives
      // up. One good poll sets the count back to 0.
      if (++failures >= kFailedPolls) {
        return done({std::move(job), std::unexpected(OutcomeUnknown(" (" + polled.error().message() + ")"))});
      }
      continue;
    }
    failures = 0;
    // Tested before the job number, so a restart is named as the cause even when the number
    // differs as well.
    if (polled->BootID != accepted->BootID) {
      return {std::move(job), std::unexpected(OutcomeUnknown(" (the WiFi module restarted)"))};
    }
    if (polled->ID != accepted->ID) {
      return {std::move(job), std::unexpected(OutcomeUnknown(" (another operation replaced it)"))};
    }
    job = std::move(*polled);
  }
}

}  // namespace nx7::wifi
