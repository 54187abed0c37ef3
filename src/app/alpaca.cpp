// The App setting of the local Alpaca server and the server's start and stop.
#include <random>

#include "alpaca/server.h"
#include "app/app.h"
#include "core/files.h"
#include "core/json_decode.h"
#include "panel/panel.h"

namespace nx7::app {

namespace {

constexpr const char* kFile = "alpaca.json";
constexpr const char* kFormat = "nx7-alpaca-v1";
constexpr size_t kFileLimit = 4096;

// Clients tell devices apart by this id; it only has to be unique and stay the same.
std::string newUniqueID() {
  std::random_device rd;
  std::mt19937_64 g((uint64_t(rd()) << 32) ^ rd());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    // Dashes go in before digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12. The third
    // group then starts at index 14: 8 digits, a dash, 4 digits, a dash.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[g() & 15];
  }
  out[14] = '4';  // a random (version 4) id
  return out;
}

httpd::Listen listenOf(bool network, int port) { return {network ? "0.0.0.0" : "127.0.0.1", port}; }

}  // namespace

void App::loadAlpacaSetting() {
  AlpacaSetting s;
  // Becomes true only when the file held a usable id; otherwise the id made below is written back.
  bool keep = false;
  if (!dataDir_.empty()) {
    auto text = core::readDataFile(dataDir_, kFile, kFileLimit);
    if (text) {
      auto j = core::ParseJson(*text);
      if (j && j->is_object()) {
        // A key that is missing or not a boolean leaves the default in place, so a damaged entry
        // spoils only itself.
        auto boolean = [&](const char* k, bool& out) {
          if (auto it = j->find(k); it != j->end() && it->is_boolean()) out = it->get<bool>();
        };
        boolean("enabled", s.enabled);
        boolean("network", s.network);
        if (auto it = j->find("port"); it != j->end() && it->is_number_integer()) {
          auto port = it->get<int64_t>();
          // The range is tested on the 64-bit value before narrowing: 4294967297 is dropped here
          // instead of turning into port 1.
          if (port > 0 && port <= 65535 && port != 80) s.port = static_cast<int>(port);
        }
        if (auto it = j->find("uniqueId"); it != j->end() && it->is_string() && !it->get<std::string>().empty() &&
                                           it->get<std::string>().size() <= 64) {
          s.uniqueID = it->get<std::string>();
          keep = true;
        }
      }
    }
  }
  if (s.uniqueID.empty()) s.uniqueID = newUniqueID();
  std::lock_guard lk(alpacaMu_);
  alpacaSetting_ = s;
  // The id is kept once made, so clients keep knowing the device.
  if (!keep && !dataDir_.empty()) (void)saveAlpacaSetting(s);
  if (s.enabled && !alpacaOverride_) {
    if (auto r = runAlpacaLocked(listenOf(s.network, s.port)); !r) {
      log_.record("ERROR the Alpaca server did not start: " + r.error().message());
    }
  }
}

// Without a data folder this counts as success, so the setting still works but lasts for this run
// only.
Result<> App::saveAlpacaSetting(const AlpacaSetting& s) {
  if (dataDir_.empty()) return {};
  json j = {{"format", kFormat}, {"enabled", s.enabled}, {"network", s.network}, {"port", s.port}, {"uniqueId", s.uniqueID}};
  return core::writeFileAtomic(dataDir_ / kFile, j.dump(2) + "\n");
}

// The caller must hold alpacaMu_. alpacaPtrMu_ is held just long enough to swap the pointer, so
// alpacaObserve() need not wait while a server stops or starts. The old server stops before the
// new one binds, because both may want the same port; nullopt only stops.
Result<> App::runAlpacaLocked(std::optional<httpd::Listen> l) {
  std::shared_ptr<alpaca::Server> old;
  {
    std::lock_guard lk(alpacaPtrMu_);
    old = std::move(alpaca_);
  }
  if (old) old->stop();
  alpacaListen_ = l;
  alpacaError_.clear();
  if (!l || !p_) return {};
  alpaca::Options o;
  o.listen = *l;
  o.uniqueID = alpacaSetting_.uniqueID;
  o.serverVersion = kVersion;
  auto srv = std::make_shared<alpaca::Server>(*p_, o);
  if (auto r = srv->start(); !r) {
    alpacaError_ = r.error().message();
    return r;
  }
  log_.record("INFO Alpaca server at http://" + httpd::authority(l->host, srv->port()) +
              (httpd::isLoopback(l->host) ? "" : " (reachable from the local network)"));
  // Published only after start() succeeded, so alpacaObserve() and alpacaState() do not meet a
  // server that failed to start.
  std::lock_guard lk(alpacaPtrMu_);
  alpaca_ = std::move(srv);
  return {};
}

void App::stopAlpaca() {
  std::lock_guard lk(alpacaMu_);
  (void)runAlpacaLocked(std::nullopt);
}

// The address is not saved. The override stays set until setAlpaca() succeeds in saving a new
// choice.
Result<> App::serveAlpaca(const httpd::Listen& l) {
  std::lock_guard lk(alpacaMu_);
  alpacaOverride_ = true;
  return runAlpacaLocked(l);
}

Result<json> App::setAlpaca(bool enabled, bool network) {
  {
    std::lock_guard lk(alpacaMu_);
    AlpacaSetting s = alpacaSetting_;
    s.enabled = enabled;
    s.network = enabled && network;
    // Saving comes first: if it fails, the stored setting and the running server stay as they
    // were. A failed start, in contrast, is logged and reaches the caller as "error" in the
    // returned state.
    if (auto r = saveAlpacaSetting(s); !r) return core::fail("the Alpaca setting was not saved: " + r.error().message());
    alpacaSetting_ = s;
    alpacaOverride_ = false;
    auto r = runAlpacaLocked(enabled ? std::optional(listenOf(s.network, s.port)) : std::nullopt);
    if (!r) log_.record("ERROR the Alpaca server did not start: " + r.error().message());
  }
  // Called after the block above has released alpacaMu_, because alpacaState() locks it too.
  return alpacaState();
}

json App::alpacaState() {
  std::shared_ptr<alpaca::Server> srv;
  {
    std::lock_guard lk(alpacaPtrMu_);
    // The copied pointer keeps the server alive while it is used outside the lock, even if
    // runAlpacaLocked() replaces it meanwhile.
    srv = alpaca_;
  }
  json j = srv ? srv->state()
               : json{{"running", false}, {"address", ""}, {"loopback", true}, {"clientConnected", false},
                      {"lastClient", ""}, {"lastActivity", ""}, {"lastTime", ""}, {"requests", 0}};
  std::lock_guard lk(alpacaMu_);
  j["enabled"] = alpacaSetting_.enabled || alpacaOverride_;
  // With an address in force its host decides, whatever the saved setting says; the setting counts
  // only when there is none.
  j["network"] = alpacaListen_ ? !httpd::isLoopback(alpacaListen_->host) : alpacaSetting_.network;
  j["fromCommandLine"] = alpacaOverride_;
  j["error"] = alpacaError_;
  return j;
}

void App::alpacaObserve(const core::Status& s) {
  std::shared_ptr<alpaca::Server> srv;
  {
    std::lock_guard lk(alpacaPtrMu_);
    srv = alpaca_;
  }
  if (srv) srv->observe(s);
}

}  // namespace nx7::app
