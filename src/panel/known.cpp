#include "panel/known.h"
#include "core/text.h"

#include <algorithm>

namespace nx7::panel {

namespace {

// A missing or null key leaves out as it was, so the struct's defaults stand. A value of the wrong
// type still throws.
template <class T>
void take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(json& j, const Known& k) {
  j = json::object();
  j["id"] = k.ID;
  j["serial"] = k.Serial;
  j["label"] = k.Label;
  j["product"] = k.Product;
  j["firmware"] = k.Firmware;
  j["name"] = k.Name;
  j["last"] = k.Last;
  // Empty texts are left out of the record; on reading, the missing key leaves the field empty
  // again.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("port", k.Port);
  opt("host", k.Host);
  opt("moduleId", k.ModuleID);
  opt("module", k.Module);
  opt("route", k.Route);
  if (k.Explicit) j["explicit"] = true;
  opt("conn", k.Conn);
  opt("address", k.Address);
}

void from_json(const json& j, Known& k) {
  if (!j.is_object()) throw json::type_error::create(302, "a device record must be an object", &j);
  take(j, "id", k.ID);
  take(j, "serial", k.Serial);
  take(j, "label", k.Label);
  take(j, "product", k.Product);
  take(j, "firmware", k.Firmware);
  take(j, "name", k.Name);
  take(j, "last", k.Last);
  take(j, "port", k.Port);
  take(j, "host", k.Host);
  take(j, "moduleId", k.ModuleID);
  take(j, "module", k.Module);
  take(j, "route", k.Route);
  take(j, "explicit", k.Explicit);
  take(j, "conn", k.Conn);
  take(j, "address", k.Address);
}

std::string panelID(const std::string& serial) { return "panel:" + core::SerialKey(serial); }

void migrateKnown(Known& k) {
  if (k.Conn == "usb") {
    k.Port = k.Address;
    // The id is rewritten only when it was built from the serial: serial ab12 with id usb:ab12
    // becomes panel:AB12, while a differing id stays.
    if (!k.Serial.empty() && k.ID == "usb:" + k.Serial) k.ID = panelID(k.Serial);
    k.Route = "usb";
  } else if (k.Conn == "wifi") {
    k.Host = k.Address;
    k.ModuleID = k.Serial;
    // An old Wi-Fi record kept the module's id in Serial, so the field must be copied before it is
    // cleared.
    k.Serial.clear();
    k.Route = "wifi";
    if (k.Module.empty()) k.Module = "expected";
  }
  // With Conn empty and Module filled, a second run changes nothing.
  k.Conn.clear();
  k.Address.clear();
  if (k.Module.empty()) k.Module = "unknown";
}

void mergeKnown(Known& target, const Known& other) {
  // Last is compared as text, and a tie keeps target's values.
  if (other.Last > target.Last) {
    target.Label = other.Label;
    target.Product = other.Product;
    target.Firmware = other.Firmware;
    target.Last = other.Last;
    target.Route = other.Route;
  }
  // These fields only fill gaps: a value already in target stays, even when other is newer.
  for (auto [t, o] : {std::pair{&target.Serial, &other.Serial}, std::pair{&target.Name, &other.Name},
                      std::pair{&target.Port, &other.Port}, std::pair{&target.Host, &other.Host},
                      std::pair{&target.ModuleID, &other.ModuleID}}) {
    if (t->empty()) *t = *o;
  }
  // An expected module in other wins whatever target holds; otherwise only an unknown target state
  // is replaced.
  if (other.Module == "expected" || target.Module == "unknown") target.Module = other.Module;
}

std::string encodeKnown(const std::map<std::string, Known>& known) {
  json list = json::array();
  for (const auto& [id, k] : known) list.push_back(k);  // std::map iterates in byte order
  json doc = json::object();
  doc["version"] = 2;
  doc["devices"] = std::move(list);
  // Texts from a panel are not always valid UTF-8; a save must never fail on them.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace nx7::panel
