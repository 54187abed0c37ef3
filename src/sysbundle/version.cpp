#include "sysbundle/version.h"

#include <array>
#include <cstdint>
#include <optional>

namespace nx7::sysbundle {

namespace {

using Numbers = std::array<uint32_t, 4>;

// Digits only, within 32 bits.
std::optional<uint32_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string_view numericPart(std::string_view v) { return v.substr(0, v.find('-')); }

std::string_view suffix(std::string_view v) {
  const auto dash = v.find('-');
  return dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
}

// At most four dot-separated parts; missing parts count as 0.
std::optional<Numbers> numbers(std::string_view v) {
  Numbers out{};
  std::string_view rest = numericPart(v);
  for (size_t i = 0;; ++i) {
    if (i == out.size()) return std::nullopt;
    const auto dot = rest.find('.');
    const auto n = number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    out[i] = *n;
    if (dot == std::string_view::npos) return out;
    rest = rest.substr(dot + 1);
  }
}

// "dev" followed by one or more digits.
std::optional<uint32_t> devNumber(std::string_view s) {
  if (!s.starts_with("dev")) return std::nullopt;
  return number(s.substr(3));
}

}  // namespace

Selection Select(std::string_view installed, std::string_view offered, bool reinstall) {
  if (installed.empty() || offered.empty()) return Selection::unknown;
  if (installed == offered) return reinstall ? Selection::install : Selection::skip;
  const auto a = numbers(installed), b = numbers(offered);
  if (!a || !b) return Selection::unknown;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != (*b)[i]) return (*b)[i] > (*a)[i] ? Selection::install : Selection::keep_newer;
  }
  const auto sa = suffix(installed), sb = suffix(offered);
  if (sa.empty() && !sb.empty()) return Selection::keep_newer;
  if (!sa.empty() && sb.empty()) return Selection::install;
  const auto da = devNumber(sa), db = devNumber(sb);
  if (da && db && *da != *db) return *db > *da ? Selection::install : Selection::keep_newer;
  return reinstall ? Selection::install : Selection::unknown;
}

}  // namespace nx7::sysbundle
