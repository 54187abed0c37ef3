#pragma once
// The support file ("nx7-support-v2"): what a user sends the maker when something goes
// wrong. Members are written in the order of their names at every depth, except inside
// the panel's status record, which keeps its own field order.
#include <string>

#include "core/records.h"

namespace nx7::app {

inline constexpr const char* kSupportFormat = "nx7-support-v2";
inline constexpr const char* kSupportPanelStatus = "panel_status";
// Install journal records the file carries, newest last.
inline constexpr size_t kSupportInstalls = 20;

// v with the members of every object in the order of their names, at any depth.
json SortedMembers(const json& v);

// The document as written: members sorted (the status record kept as given), every
// member whose name marks a secret removed at any depth, two-blank indent.
std::string SupportText(const json& doc);

}  // namespace nx7::app
