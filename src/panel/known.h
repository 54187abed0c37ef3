#pragma once
// Remembered devices: the records of devices.json and their merge rules.
#include <map>
#include <string>

#include "core/records.h"

namespace nx7::panel {

struct Known {
  std::string ID;
  std::string Serial;
  std::string Label;
  int64_t Product = 0;
  std::string Firmware;
  std::string Name;
  std::string Last;
  std::string Port;
  std::string Host;
  std::string ModuleID;
  std::string Module;
  std::string Route;
  bool Explicit = false;
  // Version-1 files only.
  std::string Conn;
  std::string Address;
  bool operator==(const Known&) const = default;
};

void to_json(json& j, const Known& k);
void from_json(const json& j, Known& k);

// "panel:" + the serial trimmed and in upper case.
std::string panelID(const std::string& serial);
// Converts a record of either file version to the current form.
void migrateKnown(Known& k);
// Folds other into target: the newer connection wins label, product, firmware, route.
void mergeKnown(Known& target, const Known& other);

// devices.json text for the map (version 2, records sorted by id, indented by two).
std::string encodeKnown(const std::map<std::string, Known>& known);

}  // namespace nx7::panel
