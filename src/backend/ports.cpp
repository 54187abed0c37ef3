/*
 * Builds port records from three origins, a listed USB port, a path given by the user and a
 * mounted boot drive, and finds those drives by reading a mount table and then the marker file on
 * each FAT mount.
 */
#include "backend/ports.h"

#include <fstream>
#include <sstream>

#include "core/files.h"

namespace nx7::backend {

core::PortInfo portInfo(const transport::Port& p) {
  core::PortInfo out;
  out.Name = p.Name;
  out.Conn = "usb";
  out.NX7 = transport::IsNX7(p);
  // A port recognised as the panel is not also offered as a possible one.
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
        // With the loop's own step this passes all four characters: "\040" is octal for 32, so one
        // blank is written.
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
    // The marker is looked up under the decoded path; a mount whose file cannot be read is left
    // out.
    auto info = core::readFile(root + "/INFO_UF2.TXT");
    if (info && info->find("RPI-RP2") != std::string::npos) out.push_back(root);
  }
  return out;
}

}  // namespace nx7::backend
