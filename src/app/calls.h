#pragma once
// The page's calls as both hosts receive them: the envelope, the answer's shape,
// and how they run. The hosts only carry the bytes (a script message in the
// window, an HTTP request in browser mode). The reads the page repeats on a timer (the
// device list, the status) answer within a time limit: a read that hangs must not
// stop the page's refresh for good, since the page asks again only once the last
// ask was answered. Calls that act are never cut short: their answer is the
// outcome the user waits for.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell_iface.h"

namespace nx7::app {

class CallRunner {
 public:
  using CallFn = std::function<CallResult(const std::string& method, const json& args)>;
  // Starts the thread a limited read runs on (tests make it fail).
  using Start = std::function<std::jthread(std::function<void()> body)>;

  explicit CallRunner(CallFn fn, std::chrono::milliseconds readLimit = std::chrono::seconds(10), Start start = {});
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs one call. A limited read that has not answered in time fails with
  // "<method> did not answer in time" and goes on in the background; asking the
  // same read again meanwhile waits for that one instead of starting another, so
  // a hang costs one thread, not one per refresh. A read that could not start
  // fails at once and leaves nothing behind: the next ask starts afresh.
  CallResult run(const std::string& method, const json& args);
  // Waits for the reads still running; later calls fail.
  void stop();

  // The reads that answer within the limit.
  static bool limited(const std::string& method);

 private:
  struct Flight {
    bool done = false;
    std::optional<CallResult> result;
  };
  struct Worker {
    std::shared_ptr<Flight> flight;
    std::jthread thread;
  };

  CallResult guarded(const std::string& method, const json& args);

  CallFn fn_;
  const std::chrono::milliseconds limit_;
  Start start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by method and arguments
  std::list<Worker> workers_;
};

// One call as the page sends it: {"method": "...", "args": [...]}; the window's
// page adds "id", the number its answer goes back with.
struct Request {
  std::optional<json> id;
  std::string method;
  json args;  // as sent: null when absent
};

// {"ok": true, "result": ...} or {"ok": false, "error": "<text>"}, with "result"
// too when the error came with one.
struct Answer {
  json body;
  bool refused = false;  // the call itself was malformed (browser mode answers 400)
};

class Calls {
 public:
  using CallFn = CallRunner::CallFn;

  // fn runs one bound method (App::call).
  explicit Calls(CallFn fn, std::chrono::milliseconds readLimit = std::chrono::seconds(10),
                 CallRunner::Start start = {});

  // Reads the envelope; fails when it is no object with a "method" text.
  static Result<Request> parse(std::string_view bytes);
  // Runs the call and shapes its answer; arguments that are no list are refused.
  Answer answer(const Request& request);
  // Waits for the reads still running; later calls fail.
  void stop() { runner_.stop(); }

 private:
  CallRunner runner_;
};

}  // namespace nx7::app
