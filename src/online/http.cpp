// The update client's GET over the shared exchange (core::http). Redirects are never
// followed by the exchange: each Location is checked here first.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "online/transport.h"

namespace nx7::online {

namespace {

using core::Clock;
using std::chrono::milliseconds;

// A 3xx or error body is read this far so the connection can be reused; beyond it
// the transfer is dropped.
constexpr size_t kDrainLimit = 65536;

// Other 3xx answers, such as 304, are not followed; fetch reports them as "HTTP 304".
bool redirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

Http::Impl::Impl(HttpSettings s)
    : settings(std::move(s)), transport(core::http::Transport::Make({.extraCA = settings.extraCA})) {}

Result<> Http::Impl::fetch(const core::Context& ctx, const std::string& base, const std::string& address,
                           Sink& sink) {
  const auto unreachable = [](core::Error cause) {
    return core::fail(core::Error::wrap("cannot reach update repository", std::move(cause)));
  };
  if (!settings.problem.empty()) return unreachable(core::Error(settings.problem));
  if (!transport->problem().empty()) return unreachable(core::Error(transport->problem()));
  // The deadline is fixed once, before the loop, so redirects share it: with the default 180 s, a
  // third request that starts after 50 s gets 130 s.
  const auto wholeEnd = Clock::now() + settings.requestTimeout;
  std::string current = address;
  for (size_t requests = 0;;) {
    if (auto e = ctx.err(); !e) return unreachable(e.error());
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as 0 and ends the fetch
    // here.
    const auto left = std::chrono::duration_cast<milliseconds>(wholeEnd - Clock::now());
    if (left.count() <= 0) return unreachable(core::Error("request timed out"));

    // What the answer turned out to be, as the callbacks saw it.
    std::optional<core::http::Head> head;
    // These flags tell a stop made by the callbacks from a transport failure. They are declared
    // inside the loop so each redirect starts with a clean set.
    bool sinkFailed = false, drained = false;
    size_t drainedBytes = 0;
    core::http::Request req;
    req.url = current;
    req.protocols = "https";
    req.userAgent = settings.userAgent;
    req.headers = {{"Cache-Control", "no-cache"}};
    req.connect = settings.connectTimeout;
    req.head = settings.headerTimeout;
    req.whole = left;
    req.start = [&](const core::http::Head& h) -> Result<> {
      head = h;
      // The sink hears only of a 200, so the body of a redirect or error page never reaches it.
      if (h.status != 200 || !sink.start) return {};
      if (auto r = sink.start(h.contentLength); !r) {
        sinkFailed = true;
        return r;
      }
      return {};
    };
    req.data = [&](std::string_view piece) -> Result<> {
      if (head->status != 200) {
        drainedBytes += piece.size();
        // Exactly 65536 bytes still pass; the piece that goes beyond sets `drained`. The "drained"
        // error only stops the transfer: the status is handled below and that text is not
        // returned.
        if (drainedBytes <= kDrainLimit) return {};
        drained = true;
        return core::fail("drained");
      }
      if (auto r = sink.data(piece); !r) {
        sinkFailed = true;
        return r;
      }
      return {};
    };
    auto r = transport->exchange(ctx, req);
    ++requests;

    const bool inBody = head && head->status == 200;
    // Tested first, so the sink's own error goes back without a "cannot reach" prefix.
    if (sinkFailed) return core::fail(r.error());
    if (!r && !drained) {
      // A failure after the head of another status is that status (only the drain
      // was cut short), unless the context ended it.
      const bool statusStands = head && head->status != 200 && !ctx.done();
      if (!statusStands) {
        if (inBody) return core::fail(core::Error::wrap(std::string(sink.interrupted), r.error()));
        return unreachable(r.error());
      }
    }
    if (head && head->status != 200) {
      if (redirectStatus(head->status) && !head->location.empty()) {
        // The location is resolved against `current` but held to `base`. The loop keeps no request
        // limit of its own and hands the count to CheckRedirect, 1 at the first redirect.
        auto next = CheckRedirect(base, current, head->location, requests);
        if (!next) return unreachable(next.error());
        current = std::move(*next);
        continue;
      }
      // Messages name the address first asked for, even when a redirect led elsewhere.
      if (head->status == 404) return core::fail(core::Error::wrap(address, core::Error(kNoCatalog)));
      return core::fail(fmt::format("{}: HTTP {}", address, head->status));
    }
    return sink.end ? sink.end() : Result<>{};
  }
}

// The constructor is private, so make_shared could not call it.
std::shared_ptr<Http> Http::Make(HttpSettings settings) { return std::shared_ptr<Http>(new Http(std::move(settings))); }

Http::Http(HttpSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Http::~Http() = default;

Client Http::For(const core::Source& s, std::string_view kind, sysbundle::KeyStore keys) {
  // shared_from_this needs an owning shared_ptr, which Make provides; the client then keeps this
  // object alive.
  return Client(shared_from_this(), Base(s, kind), s.Channel, std::move(keys));
}

uint64_t Http::connectionsOpened() const { return impl_->transport->connectionsOpened(); }

HttpSettings SettingsFromEnvironment(std::string userAgent) {
  HttpSettings s;
  s.userAgent = std::move(userAgent);
  const char* file = std::getenv("NX7_EXTRA_CA_FILE");
  if (file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file leaves `in` without an error, so the text is tested as well.
    if (!in || text.str().empty()) {
      s.problem = "cannot read the CA file named by NX7_EXTRA_CA_FILE";
    } else {
      s.extraCA = text.str();
    }
  }
  return s;
}

}  // namespace nx7::online
