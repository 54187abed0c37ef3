#pragma once
// The window title follows the App's events: the program's title, and while a
// panel is open, " — " and its name (or its serial).
#include <optional>
#include <string>

#include "core/records.h"
#include "core/text.h"

namespace nx7::shell::window {

class PanelTitle {
 public:
  explicit PanelTitle(std::string base) : base_(std::move(base)) {}

  // The new title when this event changes it.
  std::optional<std::string> onEvent(const std::string& name, const json& payload) {
    if (name == "device" && payload.is_object()) {
      panel_ = text(payload, "name");
      if (panel_.empty()) panel_ = text(payload, "panelSerial");
      if (panel_.empty()) panel_ = text(payload, "serial");
    } else if (name == "status" && payload.is_object()) {
      const auto it = payload.find("connected");
      open_ = it != payload.end() && it->is_boolean() && it->get<bool>();
    } else if (name == "lost") {
      open_ = false;
      panel_.clear();
    } else {
      return std::nullopt;
    }
    std::string t = title();
    if (t == shown_) return std::nullopt;
    shown_ = t;
    return t;
  }

  std::string title() const { return open_ && !panel_.empty() ? base_ + " — " + panel_ : base_; }

 private:
  // Names from a panel are bounded (cut between characters), on one line and valid UTF-8.
  static std::string text(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    const auto& in = it->get_ref<const std::string&>();
    if (!core::ValidUTF8(in)) return {};
    std::string s;
    for (char c : in) {
      const auto u = static_cast<unsigned char>(c);
      if (s.size() >= kMaxName && (u & 0xC0) != 0x80) break;
      s += u < 0x20 || u == 0x7f ? ' ' : c;
    }
    return s;
  }

  static constexpr size_t kMaxName = 64;

  const std::string base_;
  std::string panel_;
  bool open_ = false;
  std::string shown_ = base_;
};

}  // namespace nx7::shell::window
