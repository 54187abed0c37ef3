/*
 * Cancellation travels down a tree of shared states, while a deadline is copied into each child
 * when it is made, so no timer thread is needed. Cancelling marks a state, wakes its sleepers,
 * runs its hooks and then does the same for its children. Parents hold children weakly, so a child
 * lives only as long as a Context or a hook handle refers to it.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace nx7::core {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;
};

namespace {

void cancelState(const std::shared_ptr<ContextState>& s) {
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(s->mu);
    // A repeated cancel stops here, so no hook runs twice.
    if (s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
    hooks.swap(s->hooks);
  }
  s->cv.notify_all();
  // Runs without the lock, so a hook may use this context again. The hooks were swapped out above,
  // so destroying a handle from now on no longer stops its hook.
  for (auto& [id, fn] : hooks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c);
  }
}

}  // namespace

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::withCancel() const { return withDeadline(Clock::time_point::max()); }

Context Context::withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withDeadline(Clock::time_point t) const {
  auto child = std::make_shared<ContextState>();
  bool parentCancelled = false;
  {
    std::lock_guard lk(st_->mu);
    child->deadline = st_->deadline;
    // The earlier limit wins: withTimeout(5 s) under a parent with 2 s left gives 2 s. max() means
    // no limit of its own.
    if (t != Clock::time_point::max() && (!child->deadline || t < *child->deadline)) child->deadline = t;
    // Read under the same lock that adds the child, so a cancel cannot slip between the two and
    // miss it.
    parentCancelled = st_->cancelled;
    if (!parentCancelled) {
      // Drop children that are gone so long-lived parents do not grow.
      std::erase_if(st_->children, [](const auto& w) { return w.expired(); });
      st_->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

void Context::cancel() const { cancelState(st_); }

bool Context::done() const { return !err().has_value(); }

Result<> Context::err() const {
  std::lock_guard lk(st_->mu);
  if (st_->cancelled) return fail(kCancelled);
  if (st_->deadline && Clock::now() >= *st_->deadline) return fail(kDeadline);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(st_->mu);
  return st_->deadline;
}

bool Context::sleepFor(Duration d) const {
  std::unique_lock lk(st_->mu);
  auto until = Clock::now() + d;
  bool limited = st_->deadline && *st_->deadline < until;
  // With 3 s left, sleepFor(10 s) waits 3 s and returns false.
  if (limited) until = *st_->deadline;
  st_->cv.wait_until(lk, until, [&] { return st_->cancelled; });
  if (st_->cancelled) return false;
  return !limited;
}

Context::Hook::~Hook() {
  // Default-made and moved-from handles hold no registration.
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->hooks.erase(id_);
}

Context::Hook Context::onCancel(std::function<void()> fn) const {
  Hook h;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->cancelled) {
      h.st_ = st_;
      h.id_ = st_->nextHook++;
      st_->hooks.emplace(h.id_, std::move(fn));
      return h;
    }
  }
  fn();
  return h;
}

}  // namespace nx7::core
