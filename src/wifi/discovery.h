#pragma once
// Finding the panels' Wi-Fi modules on the local network. Two sources feed one
// result: host names given by the caller and the addresses that answer an Alpaca
// discovery broadcast. Every candidate is probed over the module's API; what answers
// as this product's module becomes a NetDevice, one per module (keyed by its identity).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/records.h"
#include "core/tasks.h"

namespace nx7::wifi {

inline constexpr core::Duration kSearchLimit = std::chrono::seconds(15);  // a whole search
inline constexpr core::Duration kProbeLimit = std::chrono::seconds(4);    // each request of a probe
inline constexpr core::Duration kRetryUnit = std::chrono::seconds(1);     // the n-th failed probe waits n of these
inline constexpr int kHostAttempts = 4;                                   // a given host
inline constexpr int kAnswerAttempts = 2;                                 // an address that answered a broadcast
inline constexpr int kProbeWorkers = 16;                                  // probes of one search that run at once
// Answers are unauthenticated datagrams: one host can fake any number of senders, so
// a round reports a bounded number of addresses and a search probes a bounded number.
inline constexpr size_t kAlpacaRoundAddresses = 128;
inline constexpr size_t kAnswerAddressLimit = 3 * kAlpacaRoundAddresses;

inline constexpr std::string_view kNotAModule = "not an NX7 WiFi controller";
inline constexpr std::string_view kOldFirmwareNote = "module firmware without protocol v2 — update the module";

// No socket, or not a single discovery datagram went out (callers test for it).
inline constexpr core::Sentinel kNoBroadcast{
    "the network search could not send its discovery broadcast (no network connection?)"};

inline constexpr uint16_t kAlpacaPort = 32227;
inline constexpr std::string_view kAlpacaQuery = "alpacadiscovery1";
inline constexpr size_t kAlpacaAnswerLimit = 512;

// A candidate host → the module found there.
using Probe = std::function<core::Result<core::NetDevice>(const core::Context&, const std::string& host)>;
// Called with the address text of each answer to a broadcast.
using ReportAddress = std::function<void(const std::string& address)>;
// Sends discovery broadcasts and reports who answers, until done or the context ends.
using Broadcast = std::function<core::Result<>(const core::Context&, const ReportAddress&)>;
// An accepted find; may run on several tasks at once (none: nobody is told).
using Found = std::function<void(const core::NetDevice&)>;

// What a search found, and its error: both can come together.
struct Discovery {
  std::vector<core::NetDevice> Devices;  // in the order each module was first accepted
  core::Result<> err;
};

// What a search looks at: the given hosts and whoever answers the broadcast, or the
// given hosts alone (a host added by hand is probed without waiting for broadcasts).
enum class Reach { HostsAndBroadcast, HostsOnly };

// A broadcast that sends nothing and reports no one.
core::Result<> NoBroadcast(const core::Context& ctx, const ReportAddress& report);

// One search over the given hosts and the broadcast's answers within `limit`. The
// error is the caller's context error when that context ended, else the broadcast's.
// `retryUnit` is the base of the waits between probe attempts (tests shorten it).
Discovery discover(const core::Context& ctx, const std::vector<std::string>& hosts, core::Duration limit,
                   const Probe& probe, const Broadcast& broadcast, const Found& found,
                   core::Duration retryUnit = kRetryUnit);

// The program's search: 15 s, probeHost with the user agent, Alpaca broadcasts
// unless only the hosts are to be probed.
Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts, Reach reach,
                   std::string_view userAgent, const Found& found);

// A find the program can open: protocol v2 confirmed and no note.
bool Usable(const core::NetDevice& d);
// The host text is an IP address literal (a port and IPv6 brackets allowed).
bool IsAddress(std::string_view host);
// Whether `found` replaces `stored`, a find of the same module: a usable find
// replaces an unusable one; of two equally usable ones a name replaces an address.
bool Replaces(const core::NetDevice& stored, const core::NetDevice& found);

// A name → its addresses as text, in the resolver's order (IPv4 and IPv6 alike).
using Resolver = std::function<core::Result<std::vector<std::string>>(const core::Context&, const std::string& name)>;
// The system resolver (getaddrinfo), through one process-wide Lookups.
core::Result<std::vector<std::string>> SystemResolve(const core::Context& ctx, const std::string& name);

inline constexpr size_t kLookupLimit = 32;  // different names being looked up at once

// Name lookups that a caller leaves as soon as its context ends. A blocking lookup
// (the system resolver cannot be interrupted) runs in a task owned here and ends on
// its own; callers of a name already being looked up wait for that lookup instead of
// starting another, so a name server that never answers holds one task per name.
class Lookups {
 public:
  using Blocking = std::function<core::Result<std::vector<std::string>>(const std::string& name)>;
  explicit Lookups(Blocking lookup);
  // Waits for the lookups still running: none outlives its owner.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  core::Result<std::vector<std::string>> Resolve(const core::Context& ctx, const std::string& name);
  // Resolve as a Resolver; valid while this object lives.
  Resolver resolver();

 private:
  struct Pending;
  const Blocking lookup_;
  std::mutex mu_;  // guards pending_
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  // Last member: its tasks use the others, so they are joined first.
  core::TaskGroup tasks_{"nx7-search"};
};

struct ProbeOptions {
  Resolver resolve;                             // SystemResolve when empty
  std::shared_ptr<core::http::Transport> http;  // a new one when null
};

// Reads a module's state and schema at `host` (a name or an address, a port
// allowed) and describes it as a find; the find's Host is `host` as given.
core::Result<core::NetDevice> probeHost(const core::Context& ctx, const std::string& host, std::string_view userAgent,
                                        const ProbeOptions& options = {});

// The panel firmware version in its identity text ("(Board=…, Version=1.1.4.0)").
std::string firmwareOf(std::string_view identity);

// ---- Alpaca discovery over UDP ----

struct AlpacaOptions {
  uint16_t port = kAlpacaPort;
  // IPv4 address texts to send to; BroadcastTargets when empty.
  std::function<std::vector<std::string>()> targets;
  // When each round starts, after the stream's start.
  std::vector<core::Duration> rounds{std::chrono::seconds(0), std::chrono::seconds(4), std::chrono::seconds(8)};
  core::Duration window = std::chrono::milliseconds(1200);  // how long a round reads answers
};

// 255.255.255.255 and the directed broadcast of every IPv4 address of each
// interface that is up and can broadcast.
std::vector<std::string> BroadcastTargets();
// address OR NOT netmask, as text ("" when either is not an IPv4 address).
std::string DirectedBroadcast(std::string_view address, std::string_view netmask);

// The rounds of a search; its error is the first round's.
core::Result<> alpacaStream(const core::Context& ctx, const ReportAddress& report, const AlpacaOptions& options = {});
// One round: the query sent three times, answers read for `window`, each
// answering address reported once.
core::Result<> alpacaRound(const core::Context& ctx, core::Duration window, const ReportAddress& report,
                           const AlpacaOptions& options = {});

}  // namespace nx7::wifi
