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

}  // namespace nx7::backend
