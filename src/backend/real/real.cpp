/*
 * Connects the Backend interface to the machine: it lists and opens serial ports, finds and writes
 * boot drives, searches the network and asks the update server. The work is forwarded to the
 * transport, wifi, module port and boot drive functions or to the one UpdateServer it holds, with
 * settings from RealOptions. Ports() joins three sources into one list, and ESPReady takes that
 * list anew to follow a module that is restarting. The simulation hooks do nothing.
 */
#include "backend/real/real.h"

#include <algorithm>
#include <filesystem>

#include "backend/module_port.h"
#include "backend/ports.h"
#include "transport/serial.h"

namespace nx7::backend {

namespace {

class Real final : public Backend {
 public:
  explicit Real(RealOptions opt)
      : opt_(std::move(opt)),
        // Production keys only: the mockup's key must never prove anything here.
        updates_(online::SettingsFromEnvironment(opt_.userAgent), sysbundle::CompiledKeys()) {}

  Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    // Boot drives share the port list, so a record that is not a USB serial port is refused before
    // anything is opened.
    if (port.Conn != "usb") return core::fail("not a serial port");
    auto s = transport::OpenSerial(port.Name);
    if (!s) return core::fail(s.error());
    return std::unique_ptr<transport::Transport>(std::move(*s));
  }

  Result<esp::Opened> ESPOpen(const std::string& port, bool manualBoot, const esp::Status& status) override {
    return openModule(port, manualBoot, status);
  }
  Result<json> ESPReady(const core::Context& ctx, const std::string& port, const std::string& serial,
                        const std::string& version, const std::string& mac) override {
    // The lambda uses this backend, which has to live until the wait returns.
    return moduleReady(ctx, [this] { return Ports(); }, port, serial, version, mac);
  }

  std::string Name() const override { return "real"; }

  // System ports come first, then devices added by path, then boot drives. A failed system listing
  // fails the whole call, with no partial list.
  Result<std::vector<core::PortInfo>> Ports() override {
    auto listed = transport::ListPorts();
    if (!listed) return core::fail(listed.error());
    std::vector<core::PortInfo> out;
    for (const auto& p : *listed) out.push_back(portInfo(p));
    for (const auto& dev : opt_.serialDevices) {
      // A panel that restarts takes its device away and brings it back; list it only
      // while it is there, as the system's own ports.
      std::error_code ec;
      // The error_code form does not throw; a path that cannot be examined counts as absent.
      if (!std::filesystem::exists(dev.Path, ec)) continue;
      // Names are compared as text, and the system's record wins because it is built from the USB
      // identity.
      bool listedAlready = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.Name == dev.Path; });
      if (!listedAlready) out.push_back(serialPathPort(dev));
    }
    for (const auto& root : backend::bootDrives(opt_.bootDrives)) out.push_back(bootDrivePort(root));
    return out;
  }

  void SetSim(const std::string&, bool) override {}
  std::vector<core::SimControl> SimControls() override { return {}; }
  Result<std::vector<std::string>> Touch1200(const std::string& portName) override {
    return transport::Touch1200(portName);
  }
  // The qualifier is needed: a plain CopyUF2 would name this member and call itself without end.
  // The default CopyFiles makes the real system calls.
  Result<> CopyUF2(const std::string& drive, std::string_view data) override { return backend::CopyUF2(drive, data); }
  std::vector<std::string> UnmountedBootDrives() override { return unmountedBootDevices(opt_.bootDrives); }
  std::string WiFiHost(const std::string& address) override { return address; }
  wifi::Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts, wifi::Reach reach,
                           const wifi::Found& found) override {
    return wifi::Discover(ctx, hosts, reach, opt_.userAgent, found);
  }
  std::vector<sysbundle::KeyFile> LocalKeys() const override { return {}; }

  Result<online::Manifest> CheckUpdates(const core::Context& ctx, const core::Source& source) override {
    return updates_.Check(ctx, source);
  }
  Result<std::string> Download(const core::Context& ctx, const core::Source& source, const std::string& location,
                               const online::Client::Progress& progress) override {
    return updates_.Download(ctx, source, location, progress);
  }
  Result<std::optional<online::Artifact>> CheckAppUpdate(const core::Context& ctx,
                                                         const core::Source& source) override {
    return updates_.CheckApp(ctx, source);
  }
  Result<std::string> DownloadApp(const core::Context& ctx, const core::Source& source, const std::string& address,
                                  size_t limit) override {
    return updates_.DownloadApp(ctx, source, address, limit);
  }
  std::string DefaultRepository() const override { return opt_.defaultRepository; }

 private:
  // Declared before updates_, whose initializer reads opt_.userAgent; members are built in this
  // order, so swapping them would read a string that does not exist yet.
  RealOptions opt_;
  UpdateServer updates_;
};

}  // namespace

std::unique_ptr<Backend> makeReal(RealOptions opt) { return std::make_unique<Real>(std::move(opt)); }

}  // namespace nx7::backend
