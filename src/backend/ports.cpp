#include "backend/ports.h"

#include "core/files.h"
#include "core/text.h"
#include "nx7/nx7.h"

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

namespace {

bool fourHex(std::string_view s) {
  return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

core::Result<SerialDevice> parseSerialDevice(std::string_view arg) {
  const std::string quoted = "--serial " + core::ValidText(core::Utf8Prefix(arg, 300));
  SerialDevice dev;
  const size_t at = arg.rfind('@');
  const bool identity = at != std::string_view::npos && arg.find('/', at) == std::string_view::npos &&
                        (arg.find(':', at) != std::string_view::npos || at + 1 == arg.size());
  dev.Path = std::string(identity ? arg.substr(0, at) : arg);
  if (dev.Path.empty()) return core::fail(quoted + ": give the device's path, e.g. /dev/ttyACM0");
  if (!identity) return dev;
  const std::string_view id = arg.substr(at + 1);
  const size_t c1 = id.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
  if (c2 == std::string_view::npos) {
    return core::fail(quoted + ": the identity after \"@\" must be VID:PID:SERIAL, e.g. 2E8A:000A:E6614C311B2A9D35");
  }
  const std::string_view vid = id.substr(0, c1), pid = id.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view serial = id.substr(c2 + 1);
  if (!fourHex(vid)) return core::fail(quoted + ": the vendor id must be four hex digits, e.g. 2E8A");
  if (!fourHex(pid)) return core::fail(quoted + ": the product id must be four hex digits, e.g. 000A");
  const std::string trimmed(nx7::TrimSpace(serial));
  if (trimmed.empty()) return core::fail(quoted + ": the USB serial number after the product id is empty");
  if (trimmed.size() > kMaxUsbSerial) {
    return core::fail(quoted + ": the USB serial number is longer than " + std::to_string(kMaxUsbSerial) + " characters");
  }
  // Printable ASCII, as a serial number descriptor reads; a "&" marks a made-up
  // instance path, which a listing drops, so it could never name the panel.
  for (char c : trimmed) {
    if (c < 0x20 || c > 0x7e || c == '&') {
      return core::fail(quoted + ": the USB serial number may hold printable ASCII characters only, without \"&\"");
    }
  }
  const auto port = transport::MakePort(dev.Path, true, std::stoi(std::string(vid), nullptr, 16),
                                        std::stoi(std::string(pid), nullptr, 16), {}, trimmed);
  dev.VID = port.VID;
  dev.PID = port.PID;
  dev.Serial = port.Serial;
  return dev;
}

core::PortInfo serialPathPort(const SerialDevice& dev) {
  if (dev.VID.empty()) {
    core::PortInfo out;
    out.Name = dev.Path;
    out.Conn = "usb";
    out.Possible = true;
    return out;
  }
  transport::Port p;
  p.Name = dev.Path;
  p.USB = true;
  p.VID = dev.VID;
  p.PID = dev.PID;
  p.Serial = dev.Serial;
  p.Product = transport::IsPicoID(p) ? std::string(transport::kNX7Product) : std::string();
  core::PortInfo out = portInfo(p);
  out.Possible = !out.NX7;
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

}  // namespace nx7::backend
