#include "backend/ports.h"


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
