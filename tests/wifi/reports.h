#pragma once
// The addresses a broadcast reports, collected safely from the round's threads.
#include <mutex>
#include <string>
#include <vector>

#include "wifi/discovery.h"

namespace nx7::wifi::testing {

struct Reports {
  std::mutex mu;
  std::vector<std::string> list;
  ReportAddress fn() {
    return [this](const std::string& a) {
      std::lock_guard lk(mu);
      list.push_back(a);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return list;
  }
};

}  // namespace nx7::wifi::testing
