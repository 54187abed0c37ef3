#pragma once
// A USB panel on a pseudo-terminal that can be unplugged and plugged back, for the
// connect and reconnect tests.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "fakes.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace nx7::panel {

using namespace std::chrono_literals;

constexpr const char* kSerial = "E6614C311B7A8F2D";
constexpr const char* kCard = "panel:E6614C311B7A8F2D";

// One USB panel that can be unplugged and plugged back (on a new pty, as a real
// re-enumeration may give a new device name).
class PtyBackend : public testing::EmptyBackend {
 public:
  // bridge: the panel firmware reaches a Wi-Fi module through its mailbox.
  explicit PtyBackend(bool bridge = true) : PtyBackend(options(bridge)) {}
  // Any panel model; the serial is always kSerial.
  explicit PtyBackend(sim::PanelOptions o) {
    o.serial = kSerial;
    panel = std::make_shared<sim::Panel>(o);
    plug();
  }
  static sim::PanelOptions options(bool bridge) {
    sim::PanelOptions o;
    o.bridge = bridge;
    return o;
  }
  void plug() {
    std::lock_guard lk(mu);
    panel->SetFault(sim::Fault::Vanished, false);
    pty = std::move(*sim::PtyPanel::Open(panel));
  }
  void unplug() {
    std::lock_guard lk(mu);
    panel->SetFault(sim::Fault::Vanished, true);
    gone = std::move(pty);
  }
  core::Result<std::vector<core::PortInfo>> Ports() override {
    std::lock_guard lk(mu);
    std::vector<core::PortInfo> out;
    if (pty) {
      core::PortInfo p;
      p.Name = pty->Path();
      p.Conn = "usb";
      p.NX7 = true;
      p.VID = "2E8A";
      p.PID = "000A";
      p.Serial = kSerial;
      out.push_back(p);
    }
    return out;
  }
  core::Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    {
      std::unique_lock lk(mu);
      ++dials;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return gateOpen; });
    }
    auto s = transport::OpenSerial(port.Name);
    if (!s) return core::fail(s.error());
    return std::unique_ptr<transport::Transport>(std::move(*s));
  }
  // Holds the next dials until opened again.
  void closeGate() {
    std::lock_guard lk(mu);
    gateOpen = false;
  }
  void openGate() {
    std::lock_guard lk(mu);
    gateOpen = true;
    gateCv.notify_all();
  }
  void waitDials(int n) {
    std::unique_lock lk(mu);
    gateCv.wait_for(lk, 10s, [&] { return dials >= n; });
  }
  std::string path() {
    std::lock_guard lk(mu);
    return pty ? pty->Path() : "";
  }

  std::shared_ptr<sim::Panel> panel;
  std::mutex mu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  int dials = 0;
  std::unique_ptr<sim::PtyPanel> pty;
  std::unique_ptr<sim::PtyPanel> gone;
};

inline constexpr const char* kModuleHost = "dome-panel.local";

// The pty panel plus its Wi-Fi module on loopback HTTP, found on the network under
// kModuleHost; with the bridge the module also answers through the panel's mailbox.
class DualBackend : public PtyBackend {
 public:
  explicit DualBackend(bool bridge = true) : DualBackend(options(bridge)) {}
  explicit DualBackend(sim::PanelOptions o) : PtyBackend(o) {
    auto m = sim::Module::Start(panel);
    if (!m) throw std::runtime_error(m.error().message());
    module = std::move(*m);
    if (o.bridge) module->InstallMailbox();
    setNet({find()});
  }
  std::string WiFiHost(const std::string& address) override {
    return address == kModuleHost ? module->address() : address;
  }
  core::NetDevice find() const {
    core::NetDevice f;
    f.Host = kModuleHost;
    f.Name = "NX7 Flat Panel";
    f.MAC = "nx7w-3c71bf0a12e4";
    f.Product = panel->State().product;
    f.Serial = kSerial;
    f.V2 = true;
    return f;
  }
  std::unique_ptr<sim::Module> module;
};

using ::nx7::testing::eventually;

}  // namespace nx7::panel
