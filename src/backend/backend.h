#pragma once
// The seam between the panel service and everything that touches hardware or the
// network. `real` drives the machine; `sim` is the mockup.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "online/online.h"
#include "sysbundle/signature.h"
#include "transport/transport.h"
#include "wifi/discovery.h"

namespace nx7::backend {

using core::Result;

class Backend {
 public:
  virtual ~Backend() = default;
  // Later work adds: CopyUF2, ESPOpen, ESPReady.

  // The firmware catalog of a source, proven.
  virtual Result<online::Manifest> CheckUpdates(const core::Context& ctx, const core::Source& source) = 0;
  // A release file of the firmware folder (at most 8 MiB).
  virtual Result<std::string> Download(const core::Context& ctx, const core::Source& source,
                                       const std::string& location, const online::Client::Progress& progress) = 0;
  // The desktop catalog's installer for this build's platform; none when the source
  // publishes none.
  virtual Result<std::optional<online::Artifact>> CheckAppUpdate(const core::Context& ctx,
                                                                 const core::Source& source) = 0;
  // A file of the desktop folder by the address its installer artifact gave, at most
  // limit bytes.
  virtual Result<std::string> DownloadApp(const core::Context& ctx, const core::Source& source,
                                          const std::string& address, size_t limit) = 0;
  // The update server used until the user chooses another.
  virtual std::string DefaultRepository() const = 0;
  virtual Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) = 0;
  // The panels' Wi-Fi modules on the network: the given hosts and whatever answers the
  // discovery broadcast. Returns when the search is complete or the context ends; finds
  // and an error (why the search was incomplete) can come together.
  virtual wifi::Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts,
                                   wifi::Reach reach, const wifi::Found& found) = 0;
  virtual std::string Name() const = 0;
  virtual Result<std::vector<core::PortInfo>> Ports() = 0;
  virtual void SetSim(const std::string& key, bool on) = 0;
  virtual std::vector<core::SimControl> SimControls() = 0;
  virtual Result<> Touch1200(const std::string& portName) = 0;
  virtual std::string WiFiHost(const std::string& address) = 0;
  // Keys this backend trusts beyond the production store (the mockup's own); none by
  // default.
  virtual std::vector<sysbundle::KeyFile> LocalKeys() const { return {}; }
};

// Every key a signature may be proven with through this backend.
inline sysbundle::KeyStore Keys(const Backend& be) {
  auto keys = sysbundle::CompiledKeys();
  keys.local = be.LocalKeys();
  return keys;
}

// The update server's calls, as every backend makes them: one shared HTTP transport and
// catalogs proven with the backend's keys.
class UpdateServer {
 public:
  UpdateServer(online::HttpSettings settings, sysbundle::KeyStore keys);
  Result<online::Manifest> Check(const core::Context& ctx, const core::Source& source) const;
  Result<std::string> Download(const core::Context& ctx, const core::Source& source, const std::string& location,
                               const online::Client::Progress& progress) const;
  Result<std::optional<online::Artifact>> CheckApp(const core::Context& ctx, const core::Source& source) const;
  Result<std::string> DownloadApp(const core::Context& ctx, const core::Source& source, const std::string& address,
                                  size_t limit) const;

 private:
  std::shared_ptr<online::Http> http_;
  sysbundle::KeyStore keys_;
};

}  // namespace nx7::backend
