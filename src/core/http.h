#pragma once
// One way of doing HTTP in the program: libcurl on the caller's thread through a multi
// handle, so a cancelled context wakes the wait at once; easy handles are pooled so
// their connections are reused. Redirects are never followed here: callers that follow
// them check each Location first.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace nx7::core::http {

// A time limit; nullopt means none (the context still ends the request).
using Limit = std::optional<std::chrono::milliseconds>;

// The final answer's head.
struct Head {
  long status = 0;
  int64_t contentLength = -1;  // -1: none declared
  std::string location;        // the Location header, as sent
};

struct Response : Head {
  std::string body;  // up to the request's limit (empty when a data callback took it)
  bool cut = false;  // more body followed the limit; it was not read
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string userAgent;
  // Sent as the request body when set (POST unless the method says otherwise).
  std::optional<std::string> body;
  std::string protocols = "http,https";

  Limit connect;  // connection and TLS handshake
  Limit head;     // request sent to the final response head
  Limit whole;    // the whole exchange

  // Body bytes read at most; the rest is ignored and the transfer dropped.
  size_t limit = std::numeric_limits<size_t>::max();
  // Called once the final headers are in; an error ends the exchange and is returned.
  std::function<Result<>(const Head&)> start;
  // When set, the body goes here in the pieces it arrives in instead of into
  // Response::body; an error ends the exchange and is returned unchanged.
  std::function<Result<>(std::string_view piece)> data;
};

struct Settings {
  // PEM certificates trusted in addition to the system's (tests and the mockup only;
  // verification itself is never turned off).
  std::string extraCA;
};

// Idle handles kept for reuse, with their connections; a burst of parallel requests
// leaves no more than this many connections open.
inline constexpr size_t kIdleKept = 4;

// Texts of the exchange's own failures (the context's errors keep their identity).
inline constexpr std::string_view kHeaderTimeout = "timeout awaiting response headers";
inline constexpr std::string_view kNoAnswer = "no answer";

class Transport {
 public:
  static std::shared_ptr<Transport> Make(Settings settings = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its answer, whatever the status. Fails when no answer came (the
  // context's error, a time limit, a connection failure) or a callback failed.
  Result<Response> exchange(const Context& ctx, const Request& req);

  // Set when the settings could not be used (unreadable extra certificates): every
  // exchange then fails with it rather than run with less trust than intended.
  const std::string& problem() const;
  // Connections opened so far (reused connections are not counted).
  uint64_t connectionsOpened() const;

 private:
  explicit Transport(Settings settings);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nx7::core::http
