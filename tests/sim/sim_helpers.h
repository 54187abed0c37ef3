#pragma once
// Small helpers shared by the simulator tests.
#include <chrono>
#include <functional>
#include <thread>

namespace nx7::sim::testing {

// Polls cond every 5 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace nx7::sim::testing
