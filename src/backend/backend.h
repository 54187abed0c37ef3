#pragma once
// The seam between the panel service and everything that touches hardware or the
// network. `real` drives the machine; `sim` is the mockup.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "esp/recover.h"
#include "online/online.h"
#include "sysbundle/signature.h"
#include "transport/transport.h"
#include "wifi/discovery.h"

namespace nx7::backend {

using core::Result;

class Backend {
 public:
  virtual ~Backend() = default;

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
  // Writes a UF2 image onto an RP2040 boot drive (a "boot" port's name).
  virtual Result<> CopyUF2(const std::string& drive, std::string_view data) = 0;
  virtual Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) = 0;
  // The panels' Wi-Fi modules on the network: the given hosts and whatever answers the
  // discovery broadcast. Returns when the search is complete or the context ends; finds
  // and an error (why the search was incomplete) can come together.
  virtual wifi::Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts,
                                   wifi::Reach reach, const wifi::Found& found) = 0;
  // The Wi-Fi module's ROM loader on its own USB port: connected, checked (chip, flash
  // size, security state, existing layout) and ready to be written.
  virtual Result<esp::Opened> ESPOpen(const std::string& port, bool manualBoot, const esp::Status& status) {
    (void)manualBoot;
    (void)status;
    return core::fail("cannot connect: " + port + " has no ROM loader here");
  }
  // The module's status object once its application reports the version and MAC.
  virtual Result<json> ESPReady(const core::Context& ctx, const std::string& port, const std::string& serial,
                                const std::string& version, const std::string& mac) {
    (void)ctx;
    (void)port;
    (void)serial;
    (void)version;
    (void)mac;
    return core::fail("flash verified, but the module application did not confirm its start");
  }
  virtual std::string Name() const = 0;
  virtual Result<std::vector<core::PortInfo>> Ports() = 0;
  virtual void SetSim(const std::string& key, bool on) = 0;
  virtual std::vector<core::SimControl> SimControls() = 0;
  // Asks the RP2040 on the port to restart into its boot drive; what went only half
  // right (a refused control line) comes back as warnings.
  virtual Result<std::vector<std::string>> Touch1200(const std::string& portName) = 0;
  // RP2040 boards in boot mode whose drive is not mounted: their device names.
  virtual std::vector<std::string> UnmountedBootDrives() { return {}; }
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
