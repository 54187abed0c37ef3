// One network search: a bounded pool of probe tasks fed by the candidate hosts and the
// broadcast's answers, and the recorder that keeps one find per module.
#include "wifi/discovery.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/tasks.h"
#include "wifi/client.h"

namespace nx7::wifi {

namespace {

using core::Result;

// Probes run in a pool of at most kProbeWorkers tasks, fed from one queue ordered by
// when each probe is due: an attempt that failed goes back in with its wait, so no
// task sleeps through a retry while others are due.
class Search {
 public:
  Search(core::Context ctx, const Probe& probe, const Found& found, core::Duration unit)
      : ctx_(std::move(ctx)), probe_(probe), found_(found), unit_(unit), sync_(std::make_shared<Sync>()) {
    // A deadline needs no hook: every wait below is bounded by it.
    hook_ = ctx_.onCancel([sync = sync_] {
      std::lock_guard lk(sync->mu);
      sync->cv.notify_all();
    });
  }
  // On every way out, also an exception: no task outlives the search.
  ~Search() {
    ctx_.cancel();
    tasks_.join();
  }

  // Queues a probe unless this host text was probed already in this search; an
  // address from a broadcast answer only while the search takes more of them.
  void start(const std::string& host, int attempts, bool answer) {
    if (host.empty() || ctx_.done()) return;
    bool addWorker = false;
    {
      std::lock_guard lk(sync_->mu);
      if (probed_.contains(host)) return;
      if (answer && answers_ >= kAnswerAddressLimit) return;
      probed_.insert(host);
      if (answer) ++answers_;
      due_.emplace(core::Clock::now(), Job{host, attempts, 1});
      addWorker = idle_ == 0 && workers_ < kProbeWorkers;
      if (addWorker) ++workers_;
    }
    // All: the one cv is also waited on by finish().
    sync_->cv.notify_all();
    if (addWorker) spawnWorker();
  }

  // Waits until every queued probe ran (no more are queued) or the search ended.
  Result<std::vector<core::NetDevice>> finish() {
    std::optional<std::string> stranded;
    {
      std::unique_lock lk(sync_->mu);
      closed_ = true;
      sync_->cv.notify_all();
      sync_->cv.wait(lk, [&] { return workers_ == 0; });
      // Probes left behind that no task could run.
      if (!due_.empty() && !ctx_.done()) stranded = spawnError_;
    }
    tasks_.join();
    if (stranded) return core::fail("the network search could not start its probes: " + *stranded);
    return finds();
  }

  // The finds so far (what a search that failed to finish still found).
  std::vector<core::NetDevice> finds() {
    std::lock_guard lk(sync_->mu);
    std::vector<core::NetDevice> out;
    out.reserve(order_.size());
    for (const auto& mac : order_) out.push_back(byMAC_.at(mac));
    return out;
  }

 private:
  struct Job {
    std::string host;
    int attempts;
    int n;  // the attempt this is
  };
  struct Sync {
    std::mutex mu;  // guards everything below that the tasks share
    std::condition_variable cv;
  };

  void spawnWorker() {
    try {
      tasks_.spawn([this] { work(); });
    } catch (const std::exception& e) {
      // No thread to be had: the tasks already running take the queue.
      std::lock_guard lk(sync_->mu);
      --workers_;
      spawnError_ = e.what();
      sync_->cv.notify_all();
    }
  }

  void work() {
    std::unique_lock lk(sync_->mu);
    while (!ctx_.done()) {
      if (due_.empty()) {
        if (closed_) break;
        waitUntil(lk, core::Clock::time_point::max());
        continue;
      }
      const auto first = due_.begin();
      if (first->first > core::Clock::now()) {
        waitUntil(lk, first->first);
        continue;
      }
      Job job = std::move(first->second);
      due_.erase(first);
      lk.unlock();
      auto d = probe_(ctx_, job.host);
      if (d) record(std::move(*d));
      lk.lock();
      // The n-th failure waits n units before the next attempt.
      if (!d && job.n < job.attempts) {
        due_.emplace(core::Clock::now() + job.n * unit_, Job{std::move(job.host), job.attempts, job.n + 1});
      }
    }
    --workers_;
    sync_->cv.notify_all();
  }

  // An idle wait until `until`, the search's end or a change of the queue.
  void waitUntil(std::unique_lock<std::mutex>& lk, core::Clock::time_point until) {
    if (const auto end = ctx_.deadline(); end && *end < until) until = *end;
    ++idle_;
    if (until == core::Clock::time_point::max()) {
      sync_->cv.wait(lk);
    } else {
      sync_->cv.wait_until(lk, until);
    }
    --idle_;
  }

  void record(core::NetDevice d) {
    bool accepted = false;
    {
      std::lock_guard lk(sync_->mu);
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
  // Shared with the cancel hook, which may still run on the cancelling thread.
  const std::shared_ptr<Sync> sync_;
  std::set<std::string> probed_;
  size_t answers_ = 0;  // broadcast addresses taken
  std::multimap<core::Clock::time_point, Job> due_;
  int workers_ = 0;     // tasks started and not ended
  int idle_ = 0;        // of those, the ones waiting for a due probe
  bool closed_ = false;  // no more probes are queued
  std::optional<std::string> spawnError_;
  std::map<std::string, core::NetDevice> byMAC_;
  std::vector<std::string> order_;
  core::Context::Hook hook_;
  // Last member: its tasks use the others, so they are joined first.
  core::TaskGroup tasks_{"nx7-discovery"};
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
  for (const auto& h : hosts) search.start(NormalizeHost(h), kHostAttempts, false);
  // The broadcast runs here while the pool probes: this thread would only wait.
  core::Result<> sent =
      broadcast(searchCtx, [&](const std::string& address) { search.start(address, kAnswerAttempts, true); });
  Discovery out;
  auto finds = search.finish();
  // The search's own time limit is no error; the caller's end is.
  if (auto e = ctx.err(); !e) {
    out.err = std::move(e);
  } else if (!finds) {
    out.err = std::unexpected(finds.error());
  } else {
    out.err = std::move(sent);
  }
  out.Devices = finds ? std::move(*finds) : search.finds();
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
