#pragma once
// What every fuzz target checks of a reader's answer.
#include <cstddef>
#include <cstdlib>

#include "core/error.h"

namespace nx7::fuzz {

// Refusals name what was wrong with a short excerpt at most.
inline constexpr size_t kLongestRefusal = 400;

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void refusal(const core::Result<T>& r) {
  if (!r) check(!r.error().message().empty() && r.error().message().size() <= kLongestRefusal);
}

}  // namespace nx7::fuzz
