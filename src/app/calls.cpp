#include "app/calls.h"

#include <set>

#include "core/json_decode.h"
#include "core/tasks.h"

namespace nx7::app {

using core::fail;

CallRunner::CallRunner(CallFn fn, std::chrono::milliseconds readLimit, Start start)
    : fn_(std::move(fn)), limit_(readLimit), start_(std::move(start)) {
  if (!start_) {
    start_ = [](std::function<void()> body) {
      return std::jthread([body = std::move(body)] {
        core::nameThread("nx7-call");
        body();
      });
    };
  }
}

CallRunner::~CallRunner() { stop(); }

bool CallRunner::limited(const std::string& method) {
  // Reads of state only: cutting one short changes nothing, and the page asks again.
  static const std::set<std::string, std::less<>> reads = {"Info",    "Devices", "Device", "GetStatus",     "NetSearchState",
                                                           "SimControls", "Package", "Target", "RecoveryImage", "UpdateSource",
                                                           "AlpacaState"};
  return reads.contains(method);
}

CallResult CallRunner::guarded(const std::string& method, const json& args) {
  try {
    return fn_(method, args);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error: unknown exception");
  }
}

CallResult CallRunner::run(const std::string& method, const json& args) {
  if (!limited(method)) return guarded(method, args);
  const std::string key = method + " " + args.dump(-1, ' ', false, json::error_handler_t::replace);
  std::unique_lock lk(mu_);
  if (stopping_) return fail("the program is closing");
  // A finished worker has nothing left to do but return; joining it is quick.
  workers_.remove_if([](const Worker& w) { return w.flight->done; });
  std::shared_ptr<Flight> flight;
  if (auto it = flights_.find(key); it != flights_.end()) {
    flight = it->second;
  } else {
    flight = std::make_shared<Flight>();
    // The worker's place first: once its thread runs, nothing here may throw (a
    // thread dropped unstarted-for would join while this call holds the lock).
    Worker& w = workers_.emplace_back(Worker{flight, {}});
    try {
      w.thread = start_([this, flight, key, method, args] {
        CallResult r = guarded(method, args);
        std::lock_guard wlk(mu_);
        flight->result = std::move(r);
        flight->done = true;
        if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
        cv_.notify_all();
      });
    } catch (const std::exception& e) {
      // Nothing was started, so nothing is kept: a later ask of this read starts afresh.
      workers_.pop_back();
      return fail(method + ": internal error: " + e.what());
    } catch (...) {
      workers_.pop_back();
      return fail(method + ": internal error: the read could not start");
    }
    flights_.emplace(key, flight);
  }
  if (!cv_.wait_for(lk, limit_, [&] { return flight->done; })) return fail(method + " did not answer in time");
  return *flight->result;
}

void CallRunner::stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  // Must happen without mu_, because each worker needs it to store its result before it can end.
  workers.clear();  // joins
}

Calls::Calls(CallFn fn, std::chrono::milliseconds readLimit, CallRunner::Start start)
    : runner_(std::move(fn), readLimit, std::move(start)) {}

Result<Request> Calls::parse(std::string_view bytes) {
  auto j = core::ParseJson(bytes).value_or(json(json::value_t::discarded));
  if (j.is_discarded() || !j.is_object() || !j.contains("method") || !j["method"].is_string()) {
    return fail("invalid call: expected {\"method\": \"...\", \"args\": [...]}");
  }
  Request r;
  if (j.contains("id")) r.id = j["id"];
  r.method = j["method"].get<std::string>();
  if (j.contains("args")) r.args = std::move(j["args"]);
  return r;
}

Answer Calls::answer(const Request& request) {
  // Missing arguments mean none.
  const json args = request.args.is_null() ? json::array() : request.args;
  if (!args.is_array()) return Answer{json{{"ok", false}, {"error", "invalid call: args must be a list"}}, true};
  CallResult r = runner_.run(request.method, args);
  if (r) return Answer{json{{"ok", true}, {"result", std::move(*r)}}};
  json body{{"ok", false}, {"error", r.error().message()}};
  // What the call did before it failed goes with the error.
  if (r.hasResult()) body["result"] = std::move(*r);
  return Answer{std::move(body)};
}

}  // namespace nx7::app
