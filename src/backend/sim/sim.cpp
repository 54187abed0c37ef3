#include "backend/sim/sim.h"

#include <array>
#include <mutex>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backend/ports.h"
#include "tools/pack/pack.h"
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

// The mockup's update tree: one signed firmware release in the production channel
// (beta has none), signed with the test key.
void publish(sim::UpdateServer& server) {
  const auto& keys = MockupSigningKeys();
  const std::string pem = keys.empty() ? std::string() : keys.front().text;
  const std::string kid = keys.empty() ? std::string() : keys.front().name.substr(0, keys.front().name.size() - 4);
  pack::Info info;
  info.release = std::string("NX7 ") + kMockupModuleVersion;
  info.rpVersion = kMockupPanelVersion;
  info.espVersion = kMockupModuleVersion;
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
      // A restarting panel drops off the bus, as a real one re-enumerates.
      if (d->plugged && d->panel->Present()) out.push_back(d->port);
    }
    if (on("bootdrive")) out.push_back(bootDrivePort("/media/mockup/RPI-RP2"));
    return out;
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
    } else if (key == "nocatalog" || key == "badsig" || key == "slowdownload" || key == "cutdownload") {
      applyServerFaults();
    } else if (key == "restorehalf") {
      for (SimDevice* d : panels()) d->panel->SetFault(sim::Fault::PresetWrites, value);
    } else if (key == "wifirestorerestart") {
      for (SimModule* m : modules()) {
        if (m->module) m->module->RestartAfterNextValidate(value);
      }
    } else if (key == "dual") {
      plug(dual_, value);
    } else if (key.starts_with("upd")) {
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

  Result<> Touch1200(const std::string&) override { return core::fail("the mockup has no boot loader"); }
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
    set("manifest.json.sig", on("badsig"), {.fault = F::BadSignature});
    if (on("cutdownload")) {
      set(kMockupPackage, true, {.fault = F::Cut});
    } else {
      set(kMockupPackage, on("slowdownload"), {.fault = F::Slow, .piece = 1024, .pause = milliseconds(60)});
    }
  }

  // The USB devices (the network-only panel has no port).
  std::array<SimDevice*, 4> devices() { return {&main_, &second_, &markup_, &dual_}; }
  std::array<SimModule*, 4> modules() { return {&dualModule_, &domeModule_, &garageModule_, &roofModule_}; }
  // Every simulated panel, the network-only ones included.
  std::array<SimDevice*, 7> panels() { return {&main_, &second_, &markup_, &dual_, &dome_, &garage_, &roof_}; }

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

  // How every module's firmware update misbehaves; mu_ held.
  void applyUpdateFaults(SimModule& m) {
    if (!m.module) return;
    m.module->SetUpdateFaults({.refuseEnvelope = on("updrefuse"),
                               .neverReconnect = on("updgone"),
                               .keepBootId = on("updsameboot"),
                               .otherVersion = on("updother") ? "1.0.9" : "",
                               .signedOnly = on("updsigned")});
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
  SimModule dualModule_;
  SimModule domeModule_;
  SimModule garageModule_;
  SimModule roofModule_;
  std::shared_ptr<sim::Panel> foreign_;
  RefusedPort refused_;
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
      {"updrefuse", "WiFi module refuses update envelopes", false},
      {"updgone", "WiFi module never comes back after an update", false},
      {"updsameboot", "WiFi module keeps its boot id after an update", false},
      {"updother", "WiFi module runs another version after an update", false},
      {"updsigned", "WiFi module takes signed updates only", false},
      {"restorehalf", "Panel refuses preset writes", false},
      {"wifirestorerestart", "WiFi module restarts during a restore (once)", false},
      {"nocatalog", "Update server: no release published", false},
      {"badsig", "Update server: catalog signature broken", false},
      {"slowdownload", "Update server: slow download", false},
      {"cutdownload", "Update server: download breaks off", false},
      {"updaterefused", "Panel refuses the firmware it received", false},
      {"acklost", "Panel installs, but its answer is lost", false},
      {"neverback", "Panel does not come back after a restart", false},
      {"oldversion", "Panel restarts into its old firmware", false},
      {"keepsboot", "Panel keeps its boot id across a restart", false},
      {"otherpanel", "Another panel answers after a restart", false},
  };
  static constexpr std::pair<const char*, sim::Fault> kInstallFaults[] = {
      {"updaterefused", sim::Fault::UpdateRefused}, {"acklost", sim::Fault::AckLost},
      {"neverback", sim::Fault::NeverBack},         {"oldversion", sim::Fault::OldVersion},
      {"keepsboot", sim::Fault::KeepsBootId},       {"otherpanel", sim::Fault::OtherPanel},
  };
  // The update server and the client that reaches it, made on first use.
  mutable std::unique_ptr<sim::UpdateServer> server_;
  mutable sysbundle::KeyStore keys_;
  mutable std::optional<UpdateServer> client_;
};

}  // namespace

std::unique_ptr<Backend> makeSim(std::string userAgent) { return std::make_unique<Sim>(std::move(userAgent)); }

}  // namespace nx7::backend
