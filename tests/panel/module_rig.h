#pragma once
// What the module-call tests share: the panel on USB with its Wi-Fi module
// (DualBackend), and a walk over every key of a reply.
#include <string>
#include <vector>

#include "core/records.h"
#include "pty_backend.h"

namespace nx7::panel {

// The keys of every object in v, at any depth and inside lists.
inline void keysOf(const json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out.push_back(k);
      keysOf(x, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) keysOf(x, out);
  }
}

inline constexpr const char* kInvalid = "the Wi-Fi module sent an invalid answer; the outcome is unknown";

}  // namespace nx7::panel
