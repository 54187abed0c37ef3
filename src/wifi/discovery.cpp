// One network search: a probe task per candidate host, the broadcast in a task of its
// own, and the recorder that keeps one find per module.
#include "wifi/discovery.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/tasks.h"
#include "wifi/client.h"

namespace nx7::wifi {

namespace {

class Search {
 public:
  Search(core::Context ctx, const Probe& probe, const Found& found, core::Duration unit)
      : ctx_(std::move(ctx)), probe_(probe), found_(found), unit_(unit) {}

  // Starts a probe task unless this host text was probed already in this search.
  void start(const std::string& host, int attempts) {
    if (host.empty() || ctx_.done()) return;
    {
      std::lock_guard lk(mu_);
      if (!probed_.insert(host).second) return;
    }
    tasks_.spawn([this, host, attempts] { run(host, attempts); });
  }

  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

  // Waits for every task, also those the broadcast starts meanwhile.
  std::vector<core::NetDevice> finish() {
    tasks_.join();
    std::lock_guard lk(mu_);
    std::vector<core::NetDevice> out;
    out.reserve(order_.size());
    for (const auto& mac : order_) out.push_back(byMAC_.at(mac));
    return out;
  }

 private:
  void run(const std::string& host, int attempts) {
    for (int n = 1; n <= attempts && !ctx_.done(); ++n) {
      auto d = probe_(ctx_, host);
      if (d) {
        record(std::move(*d));
        return;
      }
      if (n < attempts && !ctx_.sleepFor(n * unit_)) return;
    }
  }

  void record(core::NetDevice d) {
    bool accepted = false;
    {
      std::lock_guard lk(mu_);
      auto it = byMAC_.find(d.MAC);
      if (it == byMAC_.end()) {
        order_.push_back(d.MAC);
        byMAC_.emplace(d.MAC, d);
        accepted = true;
      } else if (Replaces(it->second, d)) {
        it->second = d;
        accepted = true;
      }
    }
    // Outside the lock: the caller may do anything with a find, even slowly.
    if (accepted && found_ && !ctx_.done()) found_(d);
  }

  const core::Context ctx_;
  const Probe& probe_;
  const Found& found_;
  const core::Duration unit_;
  std::mutex mu_;  // guards probed_, byMAC_ and order_
  std::set<std::string> probed_;
  std::map<std::string, core::NetDevice> byMAC_;
  std::vector<std::string> order_;
  // Last member: its tasks use the others, so they are joined first.
  core::TaskGroup tasks_;
};

}  // namespace

bool Usable(const core::NetDevice& d) { return d.V2 && d.Note.empty(); }

bool Replaces(const core::NetDevice& stored, const core::NetDevice& found) {
  const bool was = Usable(stored), is = Usable(found);
  if (is != was) return is;
  return IsAddress(stored.Host) && !IsAddress(found.Host);
}

Discovery discover(const core::Context& ctx, const std::vector<std::string>& hosts, core::Duration limit,
                   const Probe& probe, const Broadcast& broadcast, const Found& found, core::Duration retryUnit) {
  const core::Context searchCtx = ctx.withTimeout(limit);
  Search search(searchCtx, probe, found, retryUnit);
  for (const auto& h : hosts) search.start(NormalizeHost(h), kHostAttempts);
  core::Result<> sent;
  search.spawn([&] {
    sent = broadcast(searchCtx, [&](const std::string& address) { search.start(address, kAnswerAttempts); });
  });
  Discovery out;
  out.Devices = search.finish();
  // The search's own time limit is no error; the caller's end is.
  if (auto e = ctx.err(); !e) {
    out.err = std::move(e);
  } else {
    out.err = std::move(sent);
  }
  // Every task has ended; the search context goes with this call.
  searchCtx.cancel();
  return out;
}

core::Result<> NoBroadcast(const core::Context&, const ReportAddress&) { return {}; }

Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts, Reach reach,
                   std::string_view userAgent, const Found& found) {
  // One transport for the search, so the probes share its connection pool.
  ProbeOptions po;
  po.http = core::http::Transport::Make();
  const std::string ua(userAgent);
  Broadcast broadcast = NoBroadcast;
  if (reach == Reach::HostsAndBroadcast) {
    broadcast = [](const core::Context& c, const ReportAddress& report) { return alpacaStream(c, report); };
  }
  return discover(
      ctx, hosts, kSearchLimit,
      [&](const core::Context& c, const std::string& host) { return probeHost(c, host, ua, po); }, broadcast,
      found);
}

}  // namespace nx7::wifi
