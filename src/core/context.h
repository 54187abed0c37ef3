#pragma once
// Cancellation and time limits for every blocking wait in the program.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace nx7::core {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Ms = std::chrono::milliseconds;

class Context {
 public:
  // A context that never ends by itself.
  static Context background();

  // Children end when their parent ends.
  Context withCancel() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(Clock::time_point t) const;

  void cancel() const;
  bool done() const;
  // kCancelled or kDeadline once done; success while running.
  Result<> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits d or until the context ends; false when it ended.
  bool sleepFor(Duration d) const;

  // Runs fn once when the context is cancelled (at once when it already is). The
  // registration ends with the returned handle. Deadlines do not fire it: waits
  // that must honour a deadline bound their timeout with deadline().
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept = default;
    Hook& operator=(Hook&&) noexcept = default;
    ~Hook();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> st_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : st_(std::move(s)) {}
  std::shared_ptr<ContextState> st_;
};

}  // namespace nx7::core
