#pragma once
// Connection threads of a simulated HTTP server: a fixed number whatever the
// machine (cpp-httplib's own pool has one per processor), each named.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/threads.h"

namespace nx7::sim {

class HttpPool final : public httplib::TaskQueue {
 public:
  HttpPool(size_t n, std::string name) {
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, name] {
        nameThread(name);
        loop();
      });
    }
  }
  ~HttpPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Waits for the queued connections to be served, as httplib's pool does.
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace nx7::sim
