#pragma once
// JSON written into a script for the web view. dump() escapes quotes, backslashes
// and control characters; U+2028 and U+2029 are escaped too so the text stays a
// valid literal for any script engine, and bad UTF-8 is replaced, never thrown on.
#include <string>

#include "core/records.h"

namespace nx7::shell {

inline std::string jsLiteral(const json& v) {
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// window.__nx7.<fn>(a, b) with both arguments as literals.
inline std::string bridgeCall(const char* fn, const json& a, const json& b) {
  return std::string("window.__nx7.") + fn + "(" + jsLiteral(a) + ", " + jsLiteral(b) + ");";
}

}  // namespace nx7::shell
