#include "backend/sim/sim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backend/boot_drive.h"
#include "backend/module_port.h"
#include "backend/ports.h"
#include "core/platform.h"
#include "tools/pack/pack.h"
#include "sim/boot_drive.h"
#include "sim/esp_rom.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "sim/panel_transport.h"
#include "sim/update_server.h"
#include "wifi/discovery.h"

namespace nx7::backend {

namespace {

using std::chrono::milliseconds;

// One simulated USB device of the mockup world.
struct SimDevice {
  core::PortInfo port;
  sim::PanelOptions options;
  std::shared_ptr<sim::Panel> panel;
  bool plugged = false;
  // How unplugging shows: the whole panel gone, or only its USB cable out (a panel
  // with a Wi-Fi module runs on and stays reachable over the network).
  sim::Fault unplug = sim::Fault::Vanished;
  // In its USB boot mode (after a 1200-baud touch) until the panel is on the bus
  // again: its serial port is not listed meanwhile.
  bool booting = false;
  std::unique_ptr<sim::BootDrive> drive;
  std::string driveName;  // the drive's path as the mockup shows it
  int driveSeq = 0;       // drives are listed in the order they appeared
};

// How the simulated drives take a copy: the real file calls on the drive's folder,
// with the drive going away part way (after vanishAt bytes) or, as a real RP2040
// often does, while the file is closed after its last block.
class SimDriveFiles final : public CopyFiles {
 public:
  explicit SimDriveFiles(size_t vanishAt) : vanishAt_(vanishAt) {}
  long Write(int fd, std::string_view bytes) override {
    if (vanishAt_ != 0 && taken_ + bytes.size() > vanishAt_) return -ENODEV;
    const long n = CopyFiles::Write(fd, bytes);
    if (n > 0) taken_ += size_t(n);
    return n;
  }
  int Close(int fd) override {
    const int r = CopyFiles::Close(fd);
    return r != 0 ? r : -EIO;
  }

 private:
  size_t vanishAt_;
  size_t taken_ = 0;
};

// A simulated Wi-Fi module of the mockup world and the host name it is found by.
struct SimModule {
  std::string host;     // its name (answered by the resolver of the simulated network)
  std::string address;  // its address on the simulated network (answers broadcasts)
  std::string key;      // the switch that puts it on the network
  sim::ModuleOptions options;
  bool answersBroadcast = true;  // false: found only by its address
  std::unique_ptr<sim::Module> module;
  bool online = false;
};

// A loopback port held without listening: every connection to it is refused. Hosts the
// mockup does not simulate map here, so the mockup never reaches beyond loopback.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 9;  // discard: closed on any sane machine, should binding fail
};

core::PortInfo simPort(const std::string& name, const std::string& serial) {
  core::PortInfo p;
  p.Name = name;
  p.Conn = "usb";
  p.NX7 = true;
  p.VID = "2E8A";
  p.PID = "000A";
  p.Product = "Velmora NX7";
  p.Serial = serial;
  return p;
}

constexpr const char* kMockupAppVersion = "2.1.0";
constexpr const char* kMockupAppImage = "NX7-ControlPanel-2.1.0.AppImage";

// The mockup's update tree: one signed firmware release in the production channel
// (beta has none), signed with the test key.
void publish(sim::UpdateServer& server) {
  const auto& keys = MockupSigningKeys();
  const std::string pem = keys.empty() ? std::string() : keys.front().text;
  const std::string kid = keys.empty() ? std::string() : keys.front().name.substr(0, keys.front().name.size() - 4);
  pack::Info info;
  info.release = std::string("NX7 ") + kMockupPanelVersion;
  info.rpVersion = kMockupPanelVersion;
  info.espVersion = kMockupModuleVersion;
  // Newer than what the simulated boards run, and installable on them: both boards update.
  info.minimumRP = "1.1.0.0";
  std::string pkg = pack::SystemPackage(info, pack::DemoImages(info), pem, kid);
  pack::CatalogInfo c;
  c.release = info.release;
  c.notes = "Mockup release: steadier cover motion and a quicker Wi-Fi reconnect.";
  c.url = kMockupPackage;
  c.size = pkg.size();
  c.sha256 = pack::Sha256Hex(pkg);
  c.nx7Version = info.rpVersion;
  c.espVersion = info.espVersion;
  c.bundleID = info.bundleID;
  std::string catalog = pack::CatalogJson(c);
  const std::string folder = "/nx7/firmware/production/";
  server.put(folder + "manifest.json.sig", pack::Sign(catalog, pem, kid));
  server.put(folder + "manifest.json", std::move(catalog));
  server.put(folder + kMockupPackage, std::move(pkg));

  // A newer release of the program itself: an installer for this platform among others.
  const std::string image = std::string("#!/bin/sh\necho 'NX7 Control Panel ") + kMockupAppVersion + " (mockup)'\n";
  pack::DesktopCatalogInfo d;
  d.version = kMockupAppVersion;
  d.sequence = 3;
  d.notes = "Mockup release of the Control Panel: the support file names every report it could not take.";
  d.installers.push_back({"windows", "amd64", "NX7-ControlPanel-Setup.exe", 4096, std::string(64, '0')});
  d.installers.push_back({core::kBuildOS, core::kBuildArch, kMockupAppImage, image.size(), pack::Sha256Hex(image)});
  std::string desktop = pack::DesktopCatalogJson(d);
  const std::string appFolder = "/nx7/control-panel/production/";
  server.put(appFolder + "manifest.json.sig", pack::Sign(desktop, pem, kid));
  server.put(appFolder + "manifest.json", std::move(desktop));
  server.put(appFolder + kMockupAppImage, image);
}

// The mockup: simulated panels on simulated ports, and switches for the page.
class Sim final : public Backend {
 public:
  explicit Sim(std::string userAgent) : userAgent_(std::move(userAgent)) {
    main_.port = simPort("/dev/ttySIM0", "E6614C311B7A8F2D");
    main_.options.serial = main_.port.Serial;
    main_.options.product = 1;
    second_.port = simPort("/dev/ttySIM1", "E6614C311B7A9A10");
    second_.options.serial = second_.port.Serial;
    second_.options.product = 4;  // NX7+: heater and temperature sensor
    second_.options.version = "1.1.3.0";
    // A panel whose texts carry markup: the page must show them literally.
    markup_.port = simPort("/dev/ttySIM2", "E6614C311B7A<B>1");
    markup_.options.serial = markup_.port.Serial;
    // No round brackets: they would end the panel's reply early.
    markup_.options.version = "<img src=x onerror=window.nx7Pwned=1>";
    // A panel with a Wi-Fi module, on USB and on the network.
    dual_.port = simPort("/dev/ttySIM3", "E6614C311B7A6C03");
    dual_.options.serial = dual_.port.Serial;
    dual_.options.product = 4;
    dual_.unplug = sim::Fault::Unplugged;
    // Panels reached only over their Wi-Fi modules: the dome's (on the network from the
    // start), one whose module runs old firmware, one whose module answers no broadcast.
    dome_.options.serial = "E6614C311B7A5E21";
    dome_.options.product = 2;
    garage_.options.serial = "E6614C311B7A3B19";
    garage_.options.product = 3;
    roof_.options.serial = "E6614C311B7A2A44";
    roof_.options.product = 5;
    makePanel(main_);
    makePanel(second_);
    makePanel(markup_);
    makePanel(dual_);
    makePanel(dome_);
    makePanel(garage_);
    makePanel(roof_);
    rescue_.port = simPort("/dev/ttySIM4", "E6614C311B7A7D55");
    rescue_.options.serial = rescue_.port.Serial;
    rescue_.options.version = "1.0.15.0";
    makePanel(rescue_);
    plug(rescue_, false);
    markup_.panel->SetStatusLine("<script>window.nx7Pwned=1</script> LED <i>warm</i>");
    main_.plugged = true;
    dual_.plugged = true;
    setSwitch("plugged", true);
    setSwitch("dual", true);

    dualModule_.host = "vlm-nx.local";
    dualModule_.address = "192.168.4.21";
    dualModule_.key = "wifi";
    dualModule_.options.name = "Observatory NX7";
    dualModule_.options.hostname = "vlm-nx";
    domeModule_.host = "nx7-dome.local";
    domeModule_.address = "192.168.4.23";
    domeModule_.key = "dome";
    domeModule_.options.identity = "nx7w-3c71bf0a77c0";
    domeModule_.options.name = "Dome NX7";
    domeModule_.options.hostname = "nx7-dome";
    garageModule_.address = "192.168.4.31";
    garageModule_.key = "garage";
    garageModule_.options.identity = "nx7w-3c71bf0a31b0";
    garageModule_.options.name = "Garage NX7";
    garageModule_.options.hostname = "nx7-garage";
    roofModule_.address = "192.168.4.40";
    roofModule_.key = "roof";
    roofModule_.answersBroadcast = false;
    roofModule_.options.identity = "nx7w-3c71bf0a40c4";
    roofModule_.options.name = "Roof NX7";
    roofModule_.options.hostname = "nx7-roof";
    startModule(dualModule_, dual_, true);
    startModule(domeModule_, dome_, true);
    startModule(garageModule_, garage_, false);
    startModule(roofModule_, roof_, false);
    if (garageModule_.module) garageModule_.module->SetOldFirmware(true);
  }

  ~Sim() override {
    // The modules talk to their panels until they stop.
    for (SimModule* m : modules()) {
      if (m->module) m->module->Stop();
    }
    for (SimDevice* d : devices()) d->drive.reset();
    twin_.reset();
    std::error_code ec;
    if (!driveDir_.empty()) std::filesystem::remove_all(driveDir_, ec);
  }

  Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    if (port.Conn != "usb") return core::fail("not a serial port");
    std::shared_ptr<sim::Panel> panel;
    {
      std::lock_guard lk(mu_);
      for (SimDevice* d : devices()) {
        if (d->port.Name == port.Name && d->plugged) panel = d->panel;
      }
    }
    if (!panel) return core::fail("cannot open " + port.Name + ": no such file or directory");
    auto t = sim::PanelTransport::Open(panel, port.Name);
    if (!t) return core::fail(t.error());
    return std::unique_ptr<transport::Transport>(std::move(*t));
  }

  std::string Name() const override { return "sim"; }

  Result<std::vector<core::PortInfo>> Ports() override {
    std::lock_guard lk(mu_);
    std::vector<core::PortInfo> out;
    for (SimDevice* d : devices()) {
      if (d->booting && d->panel->Present()) d->booting = false;
      // A restarting panel drops off the bus, as a real one re-enumerates.
      if (d->plugged && !d->booting && d->panel->Present()) out.push_back(d->port);
    }
    std::vector<std::pair<int, std::string>> drives;
    for (SimDevice* d : devices()) {
      if (d->drive) drives.emplace_back(d->driveSeq, d->driveName);
    }
    if (twin_) drives.emplace_back(twinSeq_, twinName_);
    std::sort(drives.begin(), drives.end());
    for (const auto& [seq, name] : drives) out.push_back(bootDrivePort(name));
    if (on("espport") && espPty_) out.push_back(espPort());
    return out;
  }

  Result<esp::Opened> ESPOpen(const std::string& port, bool manualBoot, const esp::Status& status) override {
    {
      std::lock_guard lk(mu_);
      if (!on("espport") || !espPty_ || port != espPty_->Path()) {
        return core::fail("cannot connect: cannot open " + port + ": no such file or directory");
      }
    }
    return openModule(port, manualBoot, status);
  }

  Result<json> ESPReady(const core::Context& ctx, const std::string& port, const std::string& serial,
                        const std::string& version, const std::string& mac) override {
    return moduleReady(ctx, [this] { return Ports(); }, port, serial, version, mac);
  }

  void SetSim(const std::string& key, bool value) override {
    std::lock_guard lk(mu_);
    syncRestoreRestart();
    if (!setSwitch(key, value)) return;
    if (key == "plugged") {
      plug(main_, value);
    } else if (key == "second") {
      plug(second_, value);
    } else if (key == "markup") {
      plug(markup_, value);
    } else if (key == "presetwriter") {
      // Someone else (the panel's buttons, the module's page) edits a preset now;
      // the name must pass the panel's own rule (at most 10 characters).
      if (value) main_.panel->ExternalPresetEdit(2, true, 1234, "Elsewhere");
      setSwitch(key, false);
    } else if (key == "legacy") {
      // Other firmware means another panel: it is replugged with the new firmware.
      main_.options.legacy = value;
      main_.options.version.clear();
      bool was = main_.plugged;
      plug(main_, false);
      makePanel(main_);
      plug(main_, was);
    } else if (key == "nocatalog" || key == "noappupdate" || key == "badsig" || key == "slowdownload" ||
               key == "cutdownload") {
      applyServerFaults();
    } else if (key == "restorehalf") {
      for (SimDevice* d : panels()) d->panel->SetFault(sim::Fault::PresetWrites, value);
    } else if (key == "wifirestorerestart") {
      for (SimModule* m : modules()) {
        if (m->module) m->module->RestartAfterNextValidate(value);
      }
    } else if (key == "dual") {
      plug(dual_, value);
    } else if (key == "bootdrive") {
      // A bare board put into update mode by hand: its drive, no serial port.
      plug(rescue_, value);
      if (value) enterBootMode(rescue_, true);
    } else if (key.starts_with("boot")) {
      if (key == "boottwo" && !value) twin_.reset();
    } else if (key.starts_with("esp")) {
      applyEspSwitch(key, value);
    } else if (isModuleUpdateSwitch(key)) {
      for (SimModule* m : modules()) applyUpdateFaults(*m);
    } else if (key.starts_with("wifi") || byKey(key)) {
      applyModuleSwitch(key, value);
    } else {
      for (SimDevice* d : panels()) applyFaults(*d);
    }
  }

  std::vector<core::SimControl> SimControls() override {
    std::lock_guard lk(mu_);
    syncRestoreRestart();
    return controls_;
  }

  Result<std::vector<std::string>> Touch1200(const std::string& portName) override {
    std::lock_guard lk(mu_);
    for (SimDevice* d : devices()) {
      if (d->port.Name != portName || !d->plugged || d->booting) continue;
      enterBootMode(*d, !on("bootnodrive"));
      if (on("boottwo") && !twin_) twin_ = makeDrive(twinName_, twinSeq_);
      return std::vector<std::string>{};
    }
    return core::fail("cannot open " + portName + ": no such file or directory");
  }

  // The copy lands in the drive's folder through the real copy code; the simulated
  // ROM then takes the image and restarts the board.
  Result<> CopyUF2(const std::string& drive, std::string_view data) override {
    std::string root;
    bool vanish = false;
    {
      std::lock_guard lk(mu_);
      if (SimDevice* d = byDrive(drive)) root = d->drive->Root().string();
      if (twin_ && drive == twinName_) root = twin_->Root().string();
      vanish = on("bootvanish");
    }
    if (root.empty()) return core::fail(drive + " is not an RP2040 bootloader drive");
    SimDriveFiles files(vanish ? data.size() / 2 : 0);
    auto copied = backend::CopyUF2(root, data, files);
    std::lock_guard lk(mu_);
    SimDevice* d = byDrive(drive);
    if (vanish) {
      // The board was reset part way: it starts again with what it had.
      if (d) leaveBootMode(*d, std::nullopt);
      if (twin_ && drive == twinName_) twin_.reset();
      return copied;
    }
    if (twin_ && drive == twinName_) {
      if (twin_->Flashed()) twin_.reset();
      return copied;
    }
    if (!d || !d->drive) return copied;
    auto image = d->drive->Flashed();
    if (!image) return copied;
    if (on("bootnostart")) {
      d->drive.reset();  // written, but the board never comes back on the bus
      return copied;
    }
    std::optional<std::string> version;
    if (!on("bootold")) version = imageVersion(*image);
    leaveBootMode(*d, version);
    return copied;
  }
  // A simulated module's loopback address for its host name (or its own address);
  // any other host is one that refuses every connection.
  std::string WiFiHost(const std::string& address) override {
    std::lock_guard lk(mu_);
    for (SimModule* m : modules()) {
      if (m->module && (address == m->host || address == m->address || address == m->module->address())) {
        return m->module->address();
      }
    }
    return refused_.address();
  }

  // The program's own search on the simulated network: the modules that are on it
  // answer the broadcast with their addresses, and every host is probed over loopback
  // HTTP at the module its name or address stands for.
  wifi::Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts, wifi::Reach reach,
                           const wifi::Found& found) override {
    wifi::ProbeOptions po;
    po.http = http_;
    auto probe = [&](const core::Context& c, const std::string& host) -> Result<core::NetDevice> {
      auto f = wifi::probeHost(c, WiFiHost(host), userAgent_, po);
      if (f) f->Host = host;
      return f;
    };
    wifi::Broadcast broadcast = wifi::NoBroadcast;
    if (reach == wifi::Reach::HostsAndBroadcast) {
      broadcast = [this](const core::Context&, const wifi::ReportAddress& report) -> Result<> {
        std::vector<std::string> answering;
        {
          std::lock_guard lk(mu_);
          for (SimModule* m : modules()) {
            if (m->online && m->answersBroadcast) answering.push_back(m->address);
          }
        }
        for (const auto& a : answering) report(a);
        return {};
      };
    }
    return wifi::discover(ctx, hosts, wifi::kSearchLimit, probe, broadcast, found);
  }
  std::vector<sysbundle::KeyFile> LocalKeys() const override { return MockupKeys(); }

  Result<online::Manifest> CheckUpdates(const core::Context& ctx, const core::Source& source) override {
    auto u = updates();
    if (!u) return core::fail(u.error());
    return (*u)->Check(ctx, source);
  }
  Result<std::string> Download(const core::Context& ctx, const core::Source& source, const std::string& location,
                               const online::Client::Progress& progress) override {
    auto u = updates();
    if (!u) return core::fail(u.error());
    return (*u)->Download(ctx, source, location, progress);
  }
  Result<std::optional<online::Artifact>> CheckAppUpdate(const core::Context& ctx,
                                                         const core::Source& source) override {
    auto u = updates();
    if (!u) return core::fail(u.error());
    return (*u)->CheckApp(ctx, source);
  }
  Result<std::string> DownloadApp(const core::Context& ctx, const core::Source& source, const std::string& address,
                                  size_t limit) override {
    auto u = updates();
    if (!u) return core::fail(u.error());
    return (*u)->DownloadApp(ctx, source, address, limit);
  }
  // The mockup's own update server on loopback.
  std::string DefaultRepository() const override {
    auto u = updates();
    return u ? server_->url() : "https://127.0.0.1";
  }

 private:
  // Started on first use: most mockups never check for updates.
  Result<const UpdateServer*> updates() const {
    std::lock_guard lk(mu_);
    if (!server_) {
      auto s = sim::UpdateServer::Start();
      if (!s) return core::fail("the mockup's update server did not start: " + s.error().message());
      server_ = std::move(*s);
      publish(*server_);
      applyServerFaults();
      keys_.local = MockupKeys();
      // The certificates the environment names for the program, and the own server's.
      auto settings = online::SettingsFromEnvironment(userAgent_);
      if (!settings.extraCA.empty() && !settings.extraCA.ends_with('\n')) settings.extraCA += '\n';
      settings.extraCA += server_->caPem();
      client_.emplace(std::move(settings), keys_);
    }
    return &*client_;
  }

  // Switches of the update server; mu_ held.
  void applyServerFaults() const {
    if (!server_) return;
    const std::string folder = "/nx7/firmware/production/";
    using F = sim::UpdateServer::Fault;
    auto set = [&](const std::string& path, bool on, sim::UpdateServer::FaultSpec spec) {
      if (on) {
        server_->fault(folder + path, spec);
      } else {
        server_->clearFault(folder + path);
      }
    };
    set("manifest.json", on("nocatalog"), {.fault = F::NotFound});
    if (on("noappupdate")) {
      server_->fault("/nx7/control-panel/production/manifest.json", {.fault = F::NotFound});
    } else {
      server_->clearFault("/nx7/control-panel/production/manifest.json");
    }
    set("manifest.json.sig", on("badsig"), {.fault = F::BadSignature});
    if (on("cutdownload")) {
      set(kMockupPackage, true, {.fault = F::Cut});
    } else {
      set(kMockupPackage, on("slowdownload"), {.fault = F::Slow, .piece = 1024, .pause = milliseconds(60)});
    }
  }

  // The USB devices (the network-only panel has no port).
  std::array<SimDevice*, 5> devices() { return {&main_, &second_, &markup_, &dual_, &rescue_}; }
  std::array<SimModule*, 4> modules() { return {&dualModule_, &domeModule_, &garageModule_, &roofModule_}; }
  // Every simulated panel, the network-only ones included.
  std::array<SimDevice*, 8> panels() {
    return {&main_, &second_, &markup_, &dual_, &dome_, &garage_, &roof_, &rescue_};
  }

  // The restart during a restore happens once: when one module has restarted, the
  // others are disarmed and the switch goes off. mu_ held.
  void syncRestoreRestart() {
    if (!on("wifirestorerestart")) return;
    bool fired = false;
    for (SimModule* m : modules()) {
      if (m->module && !m->module->RestartAfterValidateArmed()) fired = true;
    }
    if (!fired) return;
    for (SimModule* m : modules()) {
      if (m->module) m->module->RestartAfterNextValidate(false);
    }
    setSwitch("wifirestorerestart", false);
  }
  SimModule* byKey(const std::string& key) {
    for (SimModule* m : modules()) {
      if (m->key == key) return m;
    }
    return nullptr;
  }

  void startModule(SimModule& m, SimDevice& d, bool online) {
    auto started = sim::Module::Start(d.panel, m.options);
    if (!started) return;  // the mockup runs on without it: its panel is USB-only
    m.module = std::move(*started);
    m.module->InstallMailbox();
    applyUpdateFaults(m);
    m.online = online;
    if (!online) m.module->SetSilence(sim::Module::Silence::Down);
    setSwitch(m.key, online);
  }

  static bool isModuleUpdateSwitch(const std::string& key) {
    return key == "modrefuse" || key == "modgone" || key == "modsameboot" || key == "modother" || key == "modsigned";
  }

  // How every module's firmware update misbehaves; mu_ held.
  void applyUpdateFaults(SimModule& m) {
    if (!m.module) return;
    m.module->SetUpdateFaults({.refuseEnvelope = on("modrefuse"),
                               .neverReconnect = on("modgone"),
                               .keepBootId = on("modsameboot"),
                               .otherVersion = on("modother") ? "1.0.9" : "",
                               .signedOnly = on("modsigned")});
  }

  // Switches of the simulated modules; mu_ held. Faults act on the dual-route panel's module.
  void applyModuleSwitch(const std::string& key, bool value) {
    using S = sim::Module::Silence;
    if (SimModule* net = byKey(key)) {
      if (!net->module) return;
      net->online = value;
      net->module->SetSilence(value ? (on("wifimute") && net == &dualModule_ ? S::Hang : S::None) : S::Down);
      return;
    }
    SimModule& m = dualModule_;
    if (!m.module) return;
    if (key == "wifimute") {
      if (m.online) m.module->SetSilence(value ? S::Hang : S::None);
    } else if (key == "wifislow") {
      m.module->SetDelay(value ? milliseconds(600) : milliseconds(0));
    } else if (key == "wifinan") {
      m.module->SetNanTemperature(value);
    } else if (key == "wifiold") {
      m.module->SetOldFirmware(value);
    } else if (key == "wifistuck") {
      m.module->SetJobsNeverEnd(value);
    } else if (key == "wifirefuse") {
      m.module->SetRefusal(value ? std::optional<std::string>("the module is busy") : std::nullopt);
    } else if (key == "wifimaint") {
      m.module->SetMaintenance(value);
    } else if (key == "wifimalformed") {
      m.module->SetMalformedReplies(value ? sim::Module::Malformed::NotJson : sim::Module::Malformed::None);
    } else if (key == "wifibadcursor") {
      m.module->SetExportFault(value ? sim::Module::ExportFault::BadCursor : sim::Module::ExportFault::None);
    } else if (key == "wififoreign") {
      // Another panel answers behind the module (a module moved to another panel).
      if (value && !foreign_) {
        sim::PanelOptions o;
        o.serial = "E6614C311B7A0F0E";
        foreign_ = std::make_shared<sim::Panel>(o);
      }
      m.module->AttachPanel(value ? foreign_ : dual_.panel);
    } else if (key == "wifirestart" || key == "wifi403" || key == "wifiunknown") {
      if (!value) return;
      if (key == "wifirestart") m.module->Restart();
      if (key == "wifi403") m.module->RefuseNextPost();
      if (key == "wifiunknown") m.module->SetNextJobOutcomeUnknown();
      setSwitch(key, false);  // once
    }
  }

  // The lowest free drive name, as desktops number a second drive; mu_ held.
  std::string freeDriveName() {
    for (int n = 0;; ++n) {
      std::string name = "/media/mockup/RPI-RP2" + (n == 0 ? std::string() : std::to_string(n));
      bool used = twin_ && twinName_ == name;
      for (const SimDevice* d : devices()) used = used || (d->drive && d->driveName == name);
      if (!used) return name;
    }
  }
  std::unique_ptr<sim::BootDrive> makeDrive(std::string& name, int& seq) {
    if (driveDir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "nx7-mockup-drives-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) driveDir_ = tmpl;
    }
    if (driveDir_.empty()) return nullptr;
    name = freeDriveName();
    seq = driveSeq_ + 1;
    return sim::BootDrive::Create(std::filesystem::path(driveDir_) / std::to_string(++driveSeq_), "RPI-RP2");
  }
  // mu_ held.
  void enterBootMode(SimDevice& d, bool withDrive) {
    d.booting = true;
    d.panel->EnterBootMode();
    if (withDrive) d.drive = makeDrive(d.driveName, d.driveSeq);
  }
  void leaveBootMode(SimDevice& d, std::optional<std::string> version) {
    d.drive.reset();
    if (!d.booting) return;
    d.panel->ExitBootMode(std::move(version));
  }
  SimDevice* byDrive(const std::string& name) {
    for (SimDevice* d : devices()) {
      if (d->drive && d->driveName == name) return d;
    }
    return nullptr;
  }
  // The version a flashed image brings: its marker, or the mockup release's when it
  // is that release's application; none keeps what the panel had.
  std::optional<std::string> imageVersion(const std::string& image) {
    if (auto v = sim::BootDrive::VersionIn(image)) return v;
    if (mockupApp_.empty()) mockupApp_ = pack::RpApp(4096);
    if (image.compare(0, mockupApp_.size(), mockupApp_) == 0) return std::string(kMockupPanelVersion);
    return std::nullopt;
  }

  // The Wi-Fi module on its own USB port: a ROM loader on a pty, made when first
  // plugged in and kept, so its port name stays the same. mu_ held.
  void applyEspSwitch(const std::string& key, bool value) {
    if (key == "espport" && value && !espPty_) {
      espChip_ = std::make_shared<sim::EspChip>(sim::EspChipOptions{.mac = kEspMac, .appVersion = "1.1.0"});
      auto p = sim::PtyEspChip::Open(espChip_);
      if (!p) {
        setSwitch(key, false);
        return;
      }
      espPty_ = std::move(*p);
    }
    if (!espChip_) return;
    espChip_->Set(sim::EspFault::IgnoreSync, on("espnosync"));
    espChip_->Set(sim::EspFault::OtherChip, on("espotherchip"));
    espChip_->Set(sim::EspFault::SecureBoot, on("espsecure"));
    espChip_->Set(sim::EspFault::Flash2MB, on("esp2mb"));
    espChip_->Set(sim::EspFault::CorruptWrite, on("espcorrupt"));
    espChip_->Set(sim::EspFault::NeverStarts, on("espnostart"));
    if (key == "espunknown") espChip_->SetLayout(value ? sim::EspLayout::Unknown : sim::EspLayout::Production);
  }

  core::PortInfo espPort() const {
    core::PortInfo p;
    p.Name = espPty_->Path();
    p.Conn = "usb";
    p.VID = "303A";
    p.PID = "1001";
    p.Product = "USB JTAG/serial debug unit";
    p.Serial = "3C:71:BF:0A:6C:03";
    return p;
  }

  bool on(const std::string& key) const {
    for (const auto& c : controls_) {
      if (c.Key == key) return c.On;
    }
    return false;
  }

  bool setSwitch(const std::string& key, bool value) {
    for (auto& c : controls_) {
      if (c.Key == key) {
        c.On = value;
        return true;
      }
    }
    return false;
  }

  void makePanel(SimDevice& d) {
    d.panel = std::make_shared<sim::Panel>(d.options);
    d.panel->SetFault(sim::Fault::PresetWrites, on("restorehalf"));
    applyFaults(d);
  }

  // Unplugging makes the panel vanish from the bus: an open link sees write errors.
  void plug(SimDevice& d, bool in) {
    if (!in) {
      leaveBootMode(d, std::nullopt);
      d.booting = false;
    }
    d.plugged = in;
    d.panel->SetFault(d.unplug, !in);
  }

  void applyFaults(SimDevice& d) {
    // Install faults hold for every panel a user may update.
    for (auto [key, fault] : kInstallFaults) d.panel->SetFault(fault, on(key));
    if (&d != &main_) return;
    d.panel->SetFault(sim::Fault::Mute, on("mute"));
    d.panel->SetReplyDelay(on("slow") ? milliseconds(400) : milliseconds(0));
    d.panel->SetObstacleAt(on("obstacle") ? std::optional<int>(150) : std::nullopt);
    d.panel->SetCalibrated(!on("uncalibrated"));
  }

  const std::string userAgent_;
  mutable std::mutex mu_;
  SimDevice main_;
  SimDevice second_;
  SimDevice markup_;
  SimDevice dual_;
  SimDevice dome_;
  SimDevice garage_;
  SimDevice roof_;
  SimDevice rescue_;  // the board of "bootdrive", found in update mode
  std::unique_ptr<sim::BootDrive> twin_;  // another board's drive ("boottwo")
  std::string twinName_;
  int twinSeq_ = 0;
  std::string driveDir_;  // the drives' folders
  int driveSeq_ = 0;
  std::string mockupApp_;
  SimModule dualModule_;
  SimModule domeModule_;
  SimModule garageModule_;
  SimModule roofModule_;
  std::shared_ptr<sim::Panel> foreign_;
  RefusedPort refused_;
  static constexpr std::array<uint8_t, 6> kEspMac = {0x3c, 0x71, 0xbf, 0x0a, 0x6c, 0x03};
  std::shared_ptr<sim::EspChip> espChip_;
  std::unique_ptr<sim::PtyEspChip> espPty_;
  // Shared by the searches' probes.
  std::shared_ptr<core::http::Transport> http_ = core::http::Transport::Make();
  std::vector<core::SimControl> controls_ = {
      {"plugged", "Panel plugged in", false},
      {"second", "Second panel (NX7+)", false},
      {"legacy", "Legacy firmware", false},
      {"mute", "Panel stops answering", false},
      {"slow", "Slow answers", false},
      {"obstacle", "Cover obstacle", false},
      {"uncalibrated", "Not calibrated", false},
      {"bootdrive", "Board in update mode", false},
      {"bootnodrive", "Update mode: no drive appears", false},
      {"boottwo", "Update mode: a second RP2040 drive appears", false},
      {"bootvanish", "Update mode: the drive vanishes during the copy", false},
      {"bootnostart", "Recovery: the panel never starts", false},
      {"bootold", "Recovery: the panel starts with its old firmware", false},
      {"markup", "Panel with markup in its texts", false},
      {"presetwriter", "Edit a preset elsewhere (once)", false},
      {"dual", "Panel with WiFi module plugged in (USB)", false},
      {"wifi", "Its WiFi module on the network", false},
      {"dome", "Network-only panel", false},
      {"garage", "Network panel whose module has old firmware", false},
      {"roof", "Network panel found only by its address (192.168.4.40)", false},
      {"wifimute", "WiFi module stops answering", false},
      {"wifislow", "WiFi module answers slowly", false},
      {"wifirestart", "WiFi module restarts (once)", false},
      {"wifi403", "WiFi module refuses the next write (once)", false},
      {"wifinan", "WiFi module reports no temperature (nan)", false},
      {"wifiold", "WiFi module with old firmware", false},
      {"wifiunknown", "WiFi module: next operation outcome unknown (once)", false},
      {"wifistuck", "WiFi module: operations never end", false},
      {"wififoreign", "WiFi module serves another panel", false},
      {"wifirefuse", "WiFi module refuses operations", false},
      {"wifimaint", "WiFi module in maintenance", false},
      {"wifimalformed", "WiFi module answers calls with malformed replies", false},
      {"wifibadcursor", "WiFi module recording with a bad cursor", false},
      {"modrefuse", "WiFi module refuses update envelopes", false},
      {"modgone", "WiFi module never comes back after an update", false},
      {"modsameboot", "WiFi module keeps its boot id after an update", false},
      {"modother", "WiFi module runs another version after an update", false},
      {"modsigned", "WiFi module takes signed updates only", false},
      {"restorehalf", "Panel refuses preset writes", false},
      {"wifirestorerestart", "WiFi module restarts during a restore (once)", false},
      {"nocatalog", "Update server: no release published", false},
      {"noappupdate", "Update server: no Control Panel release", false},
      {"badsig", "Update server: catalog signature broken", false},
      {"slowdownload", "Update server: slow download", false},
      {"cutdownload", "Update server: download breaks off", false},
      {"espport", "WiFi module on its own USB port (ROM loader)", false},
      {"espnosync", "WiFi module ROM loader ignores SYNC", false},
      {"espotherchip", "WiFi module USB port: another chip", false},
      {"espsecure", "WiFi module: secure boot enabled", false},
      {"esp2mb", "WiFi module: 2 MB flash", false},
      {"espunknown", "WiFi module: unknown flash layout", false},
      {"espcorrupt", "WiFi module: a corrupted flash write", false},
      {"espnostart", "WiFi module never confirms its start", false},
      {"updaterefused", "Panel refuses the firmware it received", false},
      {"acklost", "Panel installs, but its answer is lost", false},
      {"neverback", "Panel does not come back after a restart", false},
      {"oldversion", "Panel restarts into its old firmware", false},
      {"keepsboot", "Panel keeps its boot id across a restart", false},
      {"otherpanel", "Another panel answers after a restart", false},
      {"settingsunreadable", "Panel cannot report its settings (no backup can be made)", false},
  };
  static constexpr std::pair<const char*, sim::Fault> kInstallFaults[] = {
      {"updaterefused", sim::Fault::UpdateRefused}, {"acklost", sim::Fault::AckLost},
      {"neverback", sim::Fault::NeverBack},         {"oldversion", sim::Fault::OldVersion},
      {"keepsboot", sim::Fault::KeepsBootId},       {"otherpanel", sim::Fault::OtherPanel},
      {"settingsunreadable", sim::Fault::SettingsReads},
  };
  // The update server and the client that reaches it, made on first use.
  mutable std::unique_ptr<sim::UpdateServer> server_;
  mutable sysbundle::KeyStore keys_;
  mutable std::optional<UpdateServer> client_;
};

}  // namespace

std::unique_ptr<Backend> makeSim(std::string userAgent) { return std::make_unique<Sim>(std::move(userAgent)); }

}  // namespace nx7::backend
