#pragma once
// Worker threads for bound-method calls: grows while every thread is busy, up to a
// limit, so a long operation never holds up a quick call behind it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tasks.h"

namespace nx7::shell::window {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : max_(maxThreads) {}
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] {
        core::nameThread("nx7-window-call");
        loop();
      });
    }
    cv_.notify_one();
  }

  // Tasks not yet started are dropped; running ones finish; every thread is joined.
  void stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
      cv_.notify_all();
    }
    threads.clear();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace nx7::shell::window
