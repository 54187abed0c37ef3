/*
 * Picks out the Wi-Fi modules' USB ports and gives esp::Open and esp::Ready one shared way to open
 * them. For the wait after a recovery it adds a finder that looks the port up afresh.
 */
#include "backend/module_port.h"

#include "core/text.h"
#include "transport/serial.h"

namespace nx7::backend {

using core::Result;

namespace {

Result<std::unique_ptr<transport::Stream>> openModulePort(const std::string& name) {
  return transport::OpenStream(name, false, false);
}

}  // namespace

std::vector<core::PortInfo> ModulePorts(const std::vector<core::PortInfo>& ports) {
  std::vector<core::PortInfo> out;
  for (const auto& p : ports) {
    // The vendor is compared in capitals, so a listing with "303a" matches too.
    if (p.Conn == "usb" && core::ToUpper(p.VID) == "303A") out.push_back(p);
  }
  return out;
}

Result<esp::Opened> openModule(const std::string& port, bool manualBoot, const esp::Status& status) {
  esp::OpenOptions o;
  o.manualBoot = manualBoot;
  o.status = status;
  return esp::Open(openModulePort, port, o);
}

Result<json> moduleReady(const core::Context& ctx, const std::function<Result<std::vector<core::PortInfo>>()>& ports,
                         const std::string& port, const std::string& serial, const std::string& version,
                         const std::string& mac) {
  // Captures by reference, so it must not outlive this call. With a known serial, a module that
  // left as ttyACM0 and returns as ttyACM1 is still found; a failed listing is passed on as its
  // own error.
  const esp::PortFinder find = [&]() -> Result<std::string> {
    auto listed = ports();
    if (!listed) return core::fail(listed.error());
    for (const auto& p : *listed) {
      if (p.Conn != "usb") continue;
      if (serial.empty() ? p.Name == port : core::SameSerial(p.Serial, serial)) return p.Name;
    }
    return core::fail("the module's port is not listed");
  };
  return esp::Ready(ctx, find, openModulePort, version, mac);
}

}  // namespace nx7::backend
