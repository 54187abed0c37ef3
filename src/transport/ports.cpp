#include <libserialport.h>

#include <cstdio>

#include "nx7/nx7.h"
#include "core/text.h"
#include "transport/serial.h"

namespace nx7::transport {

namespace {

std::string hex4(int id) {
  if (id < 0) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(id) & 0xFFFFu);
  return buf;
}

bool isPico(std::string_view vid, std::string_view pid) { return core::ToUpper(vid) == "2E8A" && core::ToUpper(pid) == "000A"; }

}  // namespace

bool IsPicoID(const Port& p) { return isPico(p.VID, p.PID); }

bool IsNX7(const Port& p) { return IsPicoID(p) && nx7::ToLower(nx7::TrimSpace(p.Product)) == nx7::ToLower(kNX7Product); }

Port MakePort(std::string name, bool usb, int vid, int pid, std::string_view product, std::string_view serial) {
  Port p;
  p.Name = std::move(name);
  p.USB = usb;
  p.VID = hex4(vid);
  p.PID = hex4(pid);
  p.Product = nx7::TrimSpace(product);
  // A serial with "&" is an instance path the system made up, not the device's own.
  if (serial.find('&') == std::string_view::npos) p.Serial = core::SerialKey(serial);
  return p;
}

Result<std::vector<Port>> ListPorts() {
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) {
    char* msg = sp_last_error_message();
    std::string text = msg != nullptr ? msg : "unknown error";
    sp_free_error_message(msg);
    return core::fail("cannot list serial ports: " + nx7::ToLower(text.substr(0, 1)) + text.substr(1));
  }
  std::vector<Port> ports;
  for (sp_port** it = list; *it != nullptr; ++it) {
    sp_port* sp = *it;
    const char* name = sp_get_port_name(sp);
    if (name == nullptr) continue;
    if (sp_get_port_transport(sp) != SP_TRANSPORT_USB) {
      ports.push_back(MakePort(name, false, -1, -1, {}, {}));
      continue;
    }
    int vid = -1, pid = -1;
    if (sp_get_port_usb_vid_pid(sp, &vid, &pid) != SP_OK) vid = pid = -1;
    // On Linux libserialport reads the product from sysfs, which is the device's own
    // USB string descriptor (not a generic driver description), so the panel's
    // "Velmora NX7" arrives as the device reports it. Only other ports fall back to
    // the system's description when the device has no product string.
    const char* product = sp_get_port_usb_product(sp);
    if (product == nullptr && !isPico(hex4(vid), hex4(pid))) product = sp_get_port_description(sp);
    const char* serial = sp_get_port_usb_serial(sp);
    ports.push_back(MakePort(name, true, vid, pid, product != nullptr ? product : "", serial != nullptr ? serial : ""));
  }
  sp_free_port_list(list);
  return ports;
}

}  // namespace nx7::transport
