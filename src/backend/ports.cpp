#include "backend/ports.h"

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/text.h"

namespace nx7::backend {

core::PortInfo portInfo(const transport::Port& p) {
  core::PortInfo out;
  out.Name = p.Name;
  out.Conn = "usb";
  out.NX7 = transport::IsNX7(p);
  out.Possible = transport::IsPicoID(p) && !out.NX7;
  out.VID = p.VID;
  out.PID = p.PID;
  out.Product = p.Product;
  out.Serial = p.Serial;
  return out;
}

core::PortInfo serialPathPort(const std::string& path) {
  core::PortInfo out;
  out.Name = path;
  out.Conn = "usb";
  out.Possible = true;
  return out;
}

std::vector<core::PortInfo> ModulePorts(const std::vector<core::PortInfo>& ports) {
  std::vector<core::PortInfo> out;
  for (const auto& p : ports) {
    if (p.Conn == "usb" && core::ToUpper(p.VID) == "303A") out.push_back(p);
  }
  return out;
}

namespace {
Result<std::unique_ptr<transport::Stream>> openModulePort(const std::string& name) {
  return transport::OpenStream(name, false, false);
}
}  // namespace

Result<esp::Opened> openModule(const std::string& port, bool manualBoot, const esp::Status& status) {
  esp::OpenOptions o;
  o.manualBoot = manualBoot;
  o.status = status;
  return esp::Open(openModulePort, port, o);
}

Result<json> moduleReady(const core::Context& ctx, const std::function<Result<std::vector<core::PortInfo>>()>& ports,
                         const std::string& port, const std::string& serial, const std::string& version,
                         const std::string& mac) {
  const esp::PortFinder find = [&]() -> Result<std::string> {
    auto listed = ports();
    if (!listed) return core::fail(listed.error());
    for (const auto& p : *listed) {
      if (p.Conn != "usb") continue;
      if (serial.empty() ? p.Name == port : core::ToUpper(p.Serial) == core::ToUpper(serial)) return p.Name;
    }
    return core::fail("the module's port is not listed");
  };
  return esp::Ready(ctx, find, openModulePort, version, mac);
}

core::PortInfo bootDrivePort(const std::string& root) {
  core::PortInfo out;
  out.Name = root;
  out.Conn = "boot";
  out.VID = "2E8A";
  out.PID = "0003";
  out.Product = "RPI-RP2";
  return out;
}

namespace {

// Mount tables escape blanks and a few other bytes as \ooo.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> bootDrives(const std::string& mountTable) {
  std::vector<std::string> out;
  std::ifstream in(mountTable);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type)) continue;
    if (type != "vfat" && type != "msdos") continue;
    std::string root = unescapeMount(point);
    auto info = core::readFile(root + "/INFO_UF2.TXT");
    if (info && info->find("RPI-RP2") != std::string::npos) out.push_back(root);
  }
  return out;
}

}  // namespace nx7::backend
