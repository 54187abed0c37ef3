#pragma once
// Waiting for something another thread does, without timing assertions: polls until
// the condition holds or a generous limit passes.
#include <chrono>
#include <functional>
#include <thread>

namespace nx7::testing {

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace nx7::testing
