/*
 * Orders version texts in two ways, both splitting at the first "-" into dotted numbers and a
 * suffix. Select is strict: it turns an installed and an offered version into an install decision,
 * and answers unknown when the numbers do not parse. NewerVersion is lenient: it reads whatever
 * digits each part starts with and gives a plain yes or no.
 */
#include "sysbundle/version.h"

#include <array>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <vector>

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
    // Tested after each digit, so v stays within 32 bits and the next v * 10 + 9 cannot wrap 64
    // bits.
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
    // Reached only when a fifth part follows, so "1.2.3.4.5" is refused; "1..2" fails in number()
    // on its empty part.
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
  // Comes before parsing, so identical texts get an answer even when their numbers are unreadable.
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
  // Equal numbers without a deciding suffix end here: "1.2" against "1.2.0" is unknown unless
  // reinstall is set.
  return reinstall ? Selection::install : Selection::unknown;
}

}  // namespace nx7::sysbundle

namespace nx7::sysbundle {

namespace {

// The decimal number a version part starts with; 0 when it starts with none.
uint64_t leadingNumber(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Sticks at UINT64_MAX instead of wrapping, so an overlong number still ranks as huge; two
    // such numbers compare equal.
    v = v > UINT64_MAX / 10 - 9 ? UINT64_MAX : v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return leadingNumber(s);
}

}  // namespace

bool NewerVersion(std::string_view a, std::string_view b) {
  auto na = parts(numericPart(a)), nb = parts(numericPart(b));
  for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    // Missing parts count as 0, so "1.2" and "1.2.0" tie and the suffix decides.
    uint64_t x = i < na.size() ? leadingNumber(na[i]) : 0;
    uint64_t y = i < nb.size() ? leadingNumber(nb[i]) : 0;
    if (x != y) return x > y;
  }
  std::string_view sa = suffix(a), sb = suffix(b);
  if (sa == sb) return false;
  // The suffixes differ here, so at most one is empty, and the version without one is newer.
  if (sa.empty() || sb.empty()) return sa.empty();
  for (std::string_view prefix : {"beta", "rc"}) {
    if (sa.starts_with(prefix) && sb.starts_with(prefix)) {
      auto x = decimal(sa.substr(prefix.size())), y = decimal(sb.substr(prefix.size()));
      // Compared as numbers, "rc10" is newer than "rc9"; by bytes it would be older.
      if (x && y) return *x > *y;
    }
  }
  return sa > sb;
}

}  // namespace nx7::sysbundle
