#pragma once
// The window's size and place, kept in the data folder between runs. The file is
// ours, but read as if from outside: members by name in any case, numbers in any
// form that carries them, every value bounded.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json_decode.h"
#include "core/text.h"

namespace nx7::shell::window {

inline constexpr const char* kPlacementFile = "window.json";
inline constexpr size_t kPlacementLimit = 4096;
inline constexpr int kMinWidth = 960, kMinHeight = 680;
inline constexpr int kDefaultWidth = 1120, kDefaultHeight = 820;
// Larger than any screen; keeps a damaged file from asking for a giant window.
inline constexpr int kMaxSide = 16384;
// How much of the window's top edge must lie on a monitor for the user to grab it.
inline constexpr int kGrabWidth = 96, kGrabHeight = 32;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Placement {
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  std::optional<std::pair<int, int>> position;  // none: the desktop places it
  bool maximized = false;
  bool operator==(const Placement&) const = default;
};

namespace detail {

// A later member of the same name (in any case) wins, as in every decoder.
template <class J>
const J* member(const J& doc, std::string_view name) {
  const J* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (core::ToLower(it.key()) == name) found = &it.value();
  }
  return found;
}

template <class J>
std::optional<int> number(const J& doc, std::string_view name, int lo, int hi) {
  const J* v = member(doc, name);
  if (!v) return std::nullopt;
  auto n = core::JsonInteger<int64_t>(*v, core::JsonForms::Tolerant);
  if (!n) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(*n, lo, hi));
}

}  // namespace detail

// What the text holds; members that are missing or unreadable keep their defaults.
inline Placement decodePlacement(std::string_view text) {
  Placement p;
  auto doc = core::ParseJson(text);
  if (!doc || !doc->is_object()) return p;
  if (auto w = detail::number(*doc, "width", kMinWidth, kMaxSide)) p.width = *w;
  if (auto h = detail::number(*doc, "height", kMinHeight, kMaxSide)) p.height = *h;
  auto x = detail::number(*doc, "x", -kMaxSide, kMaxSide);
  auto y = detail::number(*doc, "y", -kMaxSide, kMaxSide);
  if (x && y) p.position = {*x, *y};
  if (const auto* m = detail::member(*doc, "maximized")) {
    p.maximized = core::JsonBoolean(*m, core::JsonForms::Tolerant).value_or(false);
  }
  return p;
}

inline std::string encodePlacement(const Placement& p) {
  nlohmann::ordered_json j = {{"format", "nx7-window-v1"}, {"width", p.width}, {"height", p.height}};
  if (p.position) {
    j["x"] = p.position->first;
    j["y"] = p.position->second;
  }
  j["maximized"] = p.maximized;
  return j.dump(2) + "\n";
}

// The size kept within what the monitors can show, and the position only when the
// window's top edge would be on one of them (a monitor unplugged since is not
// followed off screen).
inline Placement fitPlacement(Placement p, const std::vector<Rect>& monitors) {
  if (monitors.empty()) return p;
  int widest = 0, tallest = 0;
  for (const auto& m : monitors) {
    widest = std::max(widest, m.width);
    tallest = std::max(tallest, m.height);
  }
  p.width = std::max(kMinWidth, std::min(p.width, widest));
  p.height = std::max(kMinHeight, std::min(p.height, tallest));
  if (p.position) {
    const auto [x, y] = *p.position;
    bool grabbable = false;
    for (const auto& m : monitors) {
      const int64_t w = std::min<int64_t>(int64_t(x) + p.width, int64_t(m.x) + m.width) - std::max(x, m.x);
      const int64_t h = std::min<int64_t>(int64_t(y) + kGrabHeight, int64_t(m.y) + m.height) - std::max(y, m.y);
      if (w >= std::min(kGrabWidth, p.width) && h >= kGrabHeight) grabbable = true;
    }
    if (!grabbable) p.position.reset();
  }
  return p;
}

// The kept placement, or the default one when there is none or it cannot be read.
inline Placement loadPlacement(const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return {};
  auto text = core::readDataFile(dataDir, kPlacementFile, kPlacementLimit);
  return text ? decodePlacement(*text) : Placement{};
}

inline core::Result<> savePlacement(const std::filesystem::path& dataDir, const Placement& p) {
  if (dataDir.empty()) return {};
  if (auto r = core::makeOwnerDir(dataDir); !r) return r;
  return core::writeFileAtomic(dataDir / kPlacementFile, encodePlacement(p));
}

}  // namespace nx7::shell::window
