#pragma once
// Threads a component starts for short work (a poll after a command, lost-link
// handling, closing a device elsewhere). Every task is owned: reaped once finished,
// joined when the group ends. No thread is ever detached.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nx7::core {

// Names the calling thread for ps, top and debuggers; cut to the 15 bytes the
// system keeps.
void nameThread(std::string_view name);

// Joins th, or, when th is the calling thread (an owner dropped by its own task),
// hands it to the process-wide reaper, which joins it once it has returned.
void JoinOrHandOff(std::jthread& th);

class TaskGroup {
 public:
  // Every task of the group runs in a thread of this name.
  explicit TaskGroup(std::string name = "nx7-task") : name_(std::move(name)) {}
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn in a task of the group. An exception leaving fn is reported on stderr
  // and ends only that task. fn's captures are released before the task counts
  // as finished, so reaping never waits on a task that waits on the reaper.
  void spawn(std::function<void()> fn);
  // Waits for every task, also those started meanwhile.
  void join();
  // Tasks not yet reaped (finished ones included until the next spawn or join).
  size_t size();

 private:
  struct Task {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::string name_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace nx7::core
