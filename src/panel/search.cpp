// The network search: a background search every 20 s, searches the user starts and
// cancels, and hosts added by hand. One search runs at a time (the search token).
#include <exception>
#include <functional>

#include "core/timefmt.h"
#include "panel/panel.h"
#include "wifi/client.h"
#include "wifi/discovery.h"

namespace nx7::panel {

namespace {

// The module's host name as it comes from the factory.
constexpr const char* kDefaultHost = "vlm-nx.local";

// Runs fn on every way out of a scope, an exception included.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Takes mu_ itself, so call it without the lock, as search() does. The factory name comes first,
// then known modules that have a host, then the hosts added by hand. A host in two of these groups
// stays in the list twice.
std::vector<std::string> Panel::hosts() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out{kDefaultHost};
  for (const auto& [id, k] : known_) {
    if (!k.Host.empty()) out.push_back(k.Host);
  }
  out.insert(out.end(), extraHosts_.begin(), extraHosts_.end());
  return out;
}

void Panel::setSearchPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(mu_);
  searchPause_ = pause;
}

void Panel::discoveryLoop() {
  while (!ctx_.done()) {
    // A search that failed in an unforeseen way must not end the searches to come.
    try {
      backgroundSearch();
    } catch (const std::exception& e) {
      info("warn", std::string("the network search could not run: ") + e.what());
    }
    std::chrono::milliseconds pause;
    {
      std::lock_guard lk(mu_);
      pause = searchPause_;
    }
    if (!ctx_.sleepFor(pause)) return;
  }
}

void Panel::backgroundSearch() {
  {
    std::unique_lock lk(mu_);
    searchCv_.wait(lk, [&] { return !searchHeld_ || ctx_.done(); });
    if (ctx_.done()) return;
    searchHeld_ = true;
  }
  OnExit giveBack([this] { releaseSearchToken(); });
  search(false, 0);
}

void Panel::releaseSearchToken() {
  std::lock_guard lk(mu_);
  searchHeld_ = false;
  searchCv_.notify_all();
}

core::NetSearch Panel::SearchNetwork() {
  std::unique_lock lk(mu_);
  ++manualWait_;
  const uint64_t gen = cancelGen_;
  if (searching_ == "background" && searchCtx_) searchCtx_->cancel();
  searchCv_.wait(lk, [&] { return !searchHeld_ || cancelGen_ != gen || ctx_.done(); });
  if (cancelGen_ != gen || ctx_.done()) return cancelledLocked();
  searchHeld_ = true;
  lk.unlock();
  OnExit giveBack([this] { releaseSearchToken(); });
  return search(true, gen);
}

// Reaches both kinds of request: the new generation releases those still waiting for the token,
// and the context stops the search that is running, be it manual or background.
void Panel::CancelSearch() {
  std::lock_guard lk(mu_);
  ++cancelGen_;
  searchCv_.notify_all();
  if (searchCtx_) searchCtx_->cancel();
}

core::NetSearch Panel::NetSearchState() {
  std::lock_guard lk(mu_);
  core::NetSearch s = netSearch_;
  if (s.State.empty()) s.State = "idle";
  s.Running = searching_;
  // A waiting user search is shown as running at once, even while a background search still holds
  // the token.
  if (manualWait_ > 0) s.Running = "manual";
  return s;
}

core::NetSearch Panel::search(bool manual, uint64_t gen) {
  core::Context sctx = ctx_.withCancel();
  {
    std::lock_guard lk(mu_);
    if (manual && cancelGen_ != gen) {
      auto r = cancelledLocked();
      sctx.cancel();
      return r;
    }
    searchCtx_ = sctx;
    searching_ = manual ? "manual" : "background";
    addedFinds_.clear();
    if (manual) --manualWait_;
  }
  // This search's fields are cleared on every way out (at the end with the result).
  OnExit end([&] {
    {
      std::lock_guard lk(mu_);
      searchCtx_.reset();
      searching_.clear();
      addedFinds_.clear();
    }
    sctx.cancel();
  });
  wifi::Discovery found;
  try {
    found = be_.Discover(sctx, hosts(), wifi::Reach::HostsAndBroadcast, [this](const core::NetDevice& f) {
      std::lock_guard lk(mu_);
      mergeNetLocked(f);
    });
  } catch (const std::exception& e) {
    // E.g. no thread could be made: a failed search, not a lost service.
    found.err = core::fail(std::string("the network search could not run: ") + e.what());
  }
  core::NetSearch r;
  std::lock_guard lk(mu_);
  searchCtx_.reset();
  searching_.clear();
  r.Seq = netSearch_.Seq + 1;
  r.Manual = manual;
  r.Finished = core::utcStamp();
  if (sctx.done()) {
    r.State = "cancelled";
  } else if (found.err || !found.Devices.empty()) {
    r.State = "ok";
    if (!found.err) r.Error = found.err.error().message();
    net_ = std::move(found.Devices);
    // A host added by hand meanwhile was not part of this search: its find stays.
    for (const auto& f : addedFinds_) mergeNetLocked(f);
    addedFinds_.clear();
    r.Found = static_cast<int64_t>(net_.size());
    r.Unusable = std::count_if(net_.begin(), net_.end(), [](const auto& f) { return !f.V2; });
  } else {
    r.State = "failed";
    r.Error = found.err.error().message();
  }
  netSearch_ = r;
  return r;
}

// Ends a manual request that never started. Call it with mu_ held and only while the request is
// still counted in manualWait_. The device list is not touched.
core::NetSearch Panel::cancelledLocked() {
  --manualWait_;
  core::NetSearch r;
  r.Seq = netSearch_.Seq + 1;
  r.State = "cancelled";
  r.Running = netSearch_.Running;
  r.Finished = core::utcStamp();
  r.Manual = true;
  netSearch_ = r;
  return r;
}

// Needs mu_ held. The MAC identifies a module, so one that answers under its name and its address
// gets a single entry.
void Panel::mergeNetLocked(const core::NetDevice& find) {
  auto it = std::find_if(net_.begin(), net_.end(), [&](const auto& f) { return f.MAC == find.MAC; });
  if (it == net_.end()) {
    net_.push_back(find);
    return;
  }
  // A usable entry is never replaced by an unusable answer from the same module.
  if (wifi::Usable(*it) && !wifi::Usable(find)) return;
  std::string host = it->Host;
  // A host name is kept over a bare IP address only if both entries are equally usable. When an
  // unusable entry becomes usable, the new host is taken even if it is an address.
  bool keepName = wifi::Usable(*it) == wifi::Usable(find) && wifi::IsAddress(find.Host) && !wifi::IsAddress(host);
  *it = find;
  if (keepName) it->Host = std::move(host);
}

Result<core::NetDevice> Panel::AddHost(const std::string& text) {
  std::string host = wifi::NormalizeHost(text);
  if (host.empty()) return core::fail("enter a host name or IP address");
  core::Context actx = ctx_.withCancel();
  std::mutex keptMu;
  std::optional<core::NetDevice> kept;
  // Only this host: a silent one fails after its own probes, not after the broadcasts.
  auto found = be_.Discover(actx, {host}, wifi::Reach::HostsOnly, [&](const core::NetDevice& f) {
    if (f.Host != host) return;
    {
      std::lock_guard lk(keptMu);
      if (kept) return;
      kept = f;
    }
    actx.cancel();
  });
  actx.cancel();
  if (!kept) {
    for (const auto& f : found.Devices) {
      if (f.Host == host) kept = f;
    }
  }
  if (!kept) return core::fail("no NX7 WiFi module answers at " + host);
  std::lock_guard lk(mu_);
  if (std::find(extraHosts_.begin(), extraHosts_.end(), host) == extraHosts_.end()) extraHosts_.push_back(host);
  mergeNetLocked(*kept);
  if (!searching_.empty()) addedFinds_.push_back(*kept);
  return *kept;
}

}  // namespace nx7::panel
