// One candidate host probed over the module's API: its IPv4 address, the state that
// describes the module and the schema that confirms protocol v2.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <optional>

#include "core/text.h"
#include "wifi/client.h"
#include "wifi/discovery.h"

namespace nx7::wifi {

namespace {

using core::Error;
using core::Result;

// A host text taken apart: "name", "name:port", "[v6]" or "[v6]:port".
struct HostPort {
  std::string name;
  std::string port;  // digits, or empty for the module's default
  // Makes addressOf treat the name as a literal even if it does not parse, so "[panel]" ends in
  // the no-IPv4 error and is not looked up.
  bool bracketed = false;
};

// One to five digits. An empty tail is no port, so "panel:" stays whole as a name.
bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

HostPort split(std::string_view host) {
  HostPort hp;
  if (host.starts_with('[')) {
    hp.bracketed = true;
    const size_t close = host.find(']');
    // In "[::1]" the bracket closes at index 4, so the name is the 3 characters from index 1.
    // Without a closing bracket the rest of the text is the name.
    hp.name = std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    // The check for ':' comes first: it proves that close + 2 is at most the text's length, so the
    // substr after it cannot throw.
    if (close != std::string_view::npos && host.substr(close + 1).starts_with(':') && isPort(host.substr(close + 2)))
      hp.port = std::string(host.substr(close + 2));
    return hp;
  }
  const size_t colon = host.find(':');
  // More than one colon: a bare IPv6 literal, which carries no port.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos &&
      isPort(host.substr(colon + 1))) {
    hp.name = std::string(host.substr(0, colon));
    hp.port = std::string(host.substr(colon + 1));
    return hp;
  }
  // Reached with no colon, with several, or when what follows the single colon is not a port.
  hp.name = std::string(host);
  return hp;
}

// The IPv4 address in an address literal, plain or IPv4-mapped.
std::optional<std::string> ipv4Of(const std::string& literal) {
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) return literal;
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string(buf);
  }
  return std::nullopt;
}

bool isLiteral(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// The address the module is reached at: its IPv4 address and the host's port.
Result<std::string> addressOf(const core::Context& ctx, const std::string& host, const Resolver& resolve) {
  const HostPort hp = split(host);
  std::vector<std::string> candidates;
  if (hp.bracketed || isLiteral(hp.name)) {
    candidates.push_back(hp.name);
  } else {
    auto r = resolve ? resolve(ctx, hp.name) : SystemResolve(ctx, hp.name);
    if (!r) return std::unexpected(r.error());
    candidates = std::move(*r);
  }
  // The first candidate with an IPv4 form wins, in the resolver's order; pure IPv6 addresses are
  // passed over, and a host that has nothing else gets the error below.
  for (const auto& c : candidates) {
    if (auto v4 = ipv4Of(c)) return hp.port.empty() ? *v4 : *v4 + ":" + hp.port;
  }
  return core::fail(fmt::format("{} has no IPv4 address", host));
}

}  // namespace

bool IsAddress(std::string_view host) {
  const HostPort hp = split(host);
  return isLiteral(hp.name);
}

namespace {

// Blocks until the resolver answers, so it is run through Lookups and not called directly by a
// search.
Result<std::vector<std::string>> getaddrinfoLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return core::fail(fmt::format("cannot resolve {}: {}", name, gai_strerror(rc)));
  std::vector<std::string> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* at = nullptr;
    if (a->ai_family == AF_INET) at = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) at = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // at stays null for any family other than IPv4 and IPv6, and such entries are skipped.
    if (at && inet_ntop(a->ai_family, at, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

// Shared by the lookup's task and every caller waiting for the name. The shared_ptr keeps it alive
// after its map entry is erased and after callers have left. mu guards done and result.
struct Lookups::Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // result holds the answer
  Result<std::vector<std::string>> result;
};

Lookups::Lookups(Blocking lookup) : lookup_(std::move(lookup)) {}

Lookups::~Lookups() { tasks_.join(); }

Result<std::vector<std::string>> Lookups::Resolve(const core::Context& ctx, const std::string& name) {
  if (auto e = ctx.err(); !e) return std::unexpected(e.error());
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(name); it != pending_.end()) {
      p = it->second;
    } else {
      // Only a new name counts against the limit; a caller joining a lookup already under way is
      // let in even when 32 are pending.
      if (pending_.size() >= kLookupLimit) {
        return core::fail(fmt::format("cannot resolve {}: too many name lookups are still waiting for an answer", name));
      }
      p = std::make_shared<Pending>();
      // mu_ is held from the find to the spawn, so two callers cannot both start the same name,
      // and a quick task cannot reach its erase before this block ends.
      pending_.emplace(name, p);
      try {
        tasks_.spawn([this, name, p] {
          auto r = lookup_(name);
          {
            // The result is published before the entry is erased, so a caller that finds the entry
            // in between sees done and returns at once. This lock is released before mu_ is taken;
            // the task never holds both.
            std::lock_guard plk(p->mu);
            p->result = std::move(r);
            p->done = true;
          }
          p->cv.notify_all();
          std::lock_guard lk(mu_);
          if (auto it = pending_.find(name); it != pending_.end() && it->second == p) pending_.erase(it);
        });
      } catch (const std::exception& e) {
        // Without this, later callers of the name would wait for a task that never started.
        pending_.erase(name);
        return core::fail(fmt::format("cannot resolve {}: {}", name, e.what()));
      }
    }
  }
  // Deadlines do not fire the hook: the wait itself is bounded by the deadline.
  const auto hook = ctx.onCancel([p] {
    // Taking the mutex keeps the notification from falling between a waiter's check of ready and
    // its sleep, where it would be lost.
    std::lock_guard plk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock plk(p->mu);
  const auto ready = [&] { return p->done || ctx.done(); };
  if (const auto until = ctx.deadline()) {
    p->cv.wait_until(plk, *until, ready);
  } else {
    p->cv.wait(plk, ready);
  }
  // A finished lookup wins over a context that ended at the same moment. The result is copied
  // because other waiters may still read it.
  if (p->done) return p->result;
  if (auto e = ctx.err(); !e) return std::unexpected(e.error());
  // The wait ran up to the deadline but the context does not report an error yet.
  return core::fail(core::kDeadline);
}

Resolver Lookups::resolver() {
  return [this](const core::Context& ctx, const std::string& name) { return Resolve(ctx, name); };
}

Result<std::vector<std::string>> SystemResolve(const core::Context& ctx, const std::string& name) {
  // Lives until the process ends, so a lookup a search left behind is still joined.
  static Lookups system(getaddrinfoLookup);
  return system.Resolve(ctx, name);
}

// Takes everything after the key up to a closing parenthesis, so the version has to be the last
// field; without the key the result is empty.
std::string firmwareOf(std::string_view identity) {
  constexpr std::string_view kKey = "Version=";
  const size_t at = identity.find(kKey);
  if (at == std::string_view::npos) return "";
  std::string_view v = core::TrimSpace(identity.substr(at + kKey.size()));
  if (v.ends_with(')')) v.remove_suffix(1);
  return std::string(core::TrimSpace(v));
}

Result<core::NetDevice> probeHost(const core::Context& ctx, const std::string& host, std::string_view userAgent,
                                  const ProbeOptions& options) {
  auto address = addressOf(ctx, host, options.resolve);
  if (!address) return std::unexpected(address.error());
  auto http = options.http ? options.http : core::http::Transport::Make();
  const std::string ua(userAgent);

  Client stateClient(*address, ua, kProbeLimit, http);
  auto s = stateClient.State(ctx);
  if (!s) return std::unexpected(s.error());
  // An answer with a blank identity comes from some other device.
  if (core::TrimSpace(s->Identity).empty()) return core::fail(std::string(kNotAModule));

  core::NetDevice d;
  d.Host = host;
  d.Name = s->Settings.Name;
  d.MAC = s->Identity;
  d.Version = s->Version;
  d.Product = s->Panel.Product;
  d.Firmware = firmwareOf(s->Panel.Identity);
  d.Serial = s->Panel.Serial;
  d.BootID = s->BootID;

  Client schemaClient(*address, ua, kProbeLimit, http);
  auto schema = schemaClient.Schema(ctx);
  if (schema) {
    d.V2 = true;
  } else if (schema.error().is(kNoProtocolV2)) {
    // Old firmware is still a find: it is returned with V2 unset and a note, which Usable turns
    // down.
    d.Note = std::string(kOldFirmwareNote);
  } else {
    // Any other failure leaves open whether the module speaks v2, so the probe fails instead of
    // calling the firmware old.
    return core::fail(Error::withMessage(fmt::format("{}: schema not confirmed: {}", host, schema.error().message()),
                                         schema.error()));
  }
  return d;
}

}  // namespace nx7::wifi
