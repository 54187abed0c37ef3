#pragma once
// Names the desktop window derives for GTK: the single-instance id and file filters.
#include <cctype>
#include <string>

namespace nx7::shell::window {

inline constexpr const char* kInstanceLock = "velmora-nx7-control-panel-";

// GApplication ids need dot-separated elements of letters, digits and "_", so
// "velmora-nx7-control-panel-real" becomes "com.velmora.nx7_control_panel_real".
inline std::string applicationId(const std::string& backendName) {
  std::string lock = std::string(kInstanceLock) + backendName;
  std::string id = "com.";
  bool firstDash = true;
  for (char c : lock) {
    if (c == '-' && firstDash) {
      id += '.';
      firstDash = false;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      id += c;
    } else {
      id += '_';
    }
  }
  return id;
}

// GTK 3 matches filter patterns case-sensitively; "*.vlm" -> "*.[vV][lL][mM]".
inline std::string caseInsensitivePattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace nx7::shell::window
