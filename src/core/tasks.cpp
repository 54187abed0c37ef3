/*
 * Runs short functions in threads that are always joined, even when a thread drops its own owner.
 * TaskGroup::spawn starts a thread and collects the finished ones; join takes whatever is left.
 * Both go through JoinOrHandOff, which passes a thread that would have to join itself to a
 * process-wide Reaper thread. Joins happen outside the locks, so a task may call back into its
 * group while another thread waits for it.
 */
#include "core/tasks.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <vector>

namespace nx7::core {

namespace {

// Joins threads handed over by themselves. It lives until the process ends, so a
// handed-over thread is always joined, at the latest at exit.
class Reaper {
 public:
  Reaper()
      : th_([this] {
          nameThread("nx7-reaper");
          loop();
        }) {}
  ~Reaper() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock, so the change cannot fall between the loop's test and its sleep and
      // leave join() waiting forever.
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void adopt(std::jthread th) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(th));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::vector<std::jthread> batch;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        // Stops only with an empty queue, so threads adopted before the stop are still joined.
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      for (auto& th : batch) th.join();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::jthread> queue_;
  bool stop_ = false;
  // Declared last: the thread uses the members above at once, so they must be constructed first.
  std::thread th_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void nameThread(std::string_view name) {
  // Linux refuses names over 16 bytes with the ending NUL, and the copy supplies that NUL.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void JoinOrHandOff(std::jthread& th) {
  if (!th.joinable()) return;
  if (th.get_id() == std::this_thread::get_id()) {
    reaper().adopt(std::move(th));
  } else {
    th.join();
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  // Shared by the thread and its list entry, so the flag lives as long as either. The thread also
  // takes a copy of the name and never touches the group itself.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th([fn = std::move(fn), done, name = name_]() mutable {
    nameThread(name);
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nx7: a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "nx7: a task failed\n");
    }
    fn = nullptr;
    done->store(true);
  });
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      // The splice moves the node into finished, so the next position had to be taken before it.
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::move(th), std::move(done)});
  }
  // Outside the lock: a finished task may be the caller itself.
  for (auto& t : finished) JoinOrHandOff(t.th);
}

void TaskGroup::join() {
  // Repeats because a task in the batch may spawn more while it is being joined.
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) JoinOrHandOff(t.th);
  }
}

size_t TaskGroup::size() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace nx7::core
