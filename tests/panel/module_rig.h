#pragma once
// A panel on USB (a pseudo-terminal) with its Wi-Fi module: the module answers on
// loopback HTTP and, when the panel bridges to it, through the panel's mailbox.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes.h"
#include "pty_backend.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "transport/serial.h"

namespace nx7::panel {

inline constexpr const char* kModuleHost = "dome-panel.local";

class ModuleBackend : public testing::EmptyBackend {
 public:
  explicit ModuleBackend(bool bridge = true) {
    sim::PanelOptions o;
    o.serial = kSerial;
    o.bridge = bridge;
    panel = std::make_shared<sim::Panel>(o);
    auto p = sim::PtyPanel::Open(panel);
    if (!p) throw std::runtime_error(p.error().message());
    pty = std::move(*p);
    auto m = sim::Module::Start(panel);
    if (!m) throw std::runtime_error(m.error().message());
    module = std::move(*m);
    if (bridge) module->InstallMailbox();
    core::NetDevice f;
    f.Host = kModuleHost;
    f.Name = "NX7 Flat Panel";
    f.MAC = "nx7w-3c71bf0a12e4";
    f.Product = 1;
    f.Serial = kSerial;
    f.V2 = true;
    setNet({f});
  }
  core::Result<std::vector<core::PortInfo>> Ports() override {
    core::PortInfo p;
    p.Name = pty->Path();
    p.Conn = "usb";
    p.NX7 = true;
    p.VID = "2E8A";
    p.PID = "000A";
    p.Serial = kSerial;
    return std::vector<core::PortInfo>{p};
  }
  core::Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    auto s = transport::OpenSerial(port.Name);
    if (!s) return core::fail(s.error());
    return std::unique_ptr<transport::Transport>(std::move(*s));
  }
  std::string WiFiHost(const std::string& address) override {
    return address == kModuleHost ? module->address() : address;
  }

  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty;
  std::unique_ptr<sim::Module> module;
};

}  // namespace nx7::panel
