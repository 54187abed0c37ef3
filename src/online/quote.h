#pragma once
// Texts from outside quoted in messages, cut short so a refusal never repeats much of
// what it refused.
#include <string>
#include <string_view>

#include "core/text.h"

namespace nx7::online {

inline constexpr size_t kExcerpt = 64;

inline std::string QuoteExcerpt(std::string_view s) {
  const std::string head = core::Utf8Prefix(s, kExcerpt);
  return core::Quote(head) + (head.size() < s.size() ? "…" : "");
}

}  // namespace nx7::online
