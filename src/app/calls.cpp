#include "app/calls.h"

#include <set>

#include "core/json_decode.h"

namespace nx7::app {

using core::fail;

CallRunner::CallRunner(CallFn fn, std::chrono::milliseconds readLimit) : fn_(std::move(fn)), limit_(readLimit) {}

CallRunner::~CallRunner() { stop(); }

bool CallRunner::limited(const std::string& method) {
  // Reads of state only: cutting one short changes nothing, and the page asks again.
  static const std::set<std::string, std::less<>> reads = {"Info",    "Devices", "Device", "GetStatus",     "NetSearchState",
                                                           "SimControls", "Package", "Target", "RecoveryImage", "UpdateSource"};
  return reads.contains(method);
}

Result<json> CallRunner::guarded(const std::string& method, const json& args) {
  try {
    return fn_(method, args);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}

Result<json> CallRunner::run(const std::string& method, const json& args) {
  if (!limited(method)) return guarded(method, args);
  const std::string key = method + " " + args.dump(-1, ' ', false, json::error_handler_t::replace);
  std::unique_lock lk(mu_);
  if (stopping_) return fail("the program is closing");
  // A finished worker has nothing left to do but return; joining it is quick.
  workers_.remove_if([](const Worker& w) { return w.flight->done; });
  std::shared_ptr<Flight>& slot = flights_[key];
  if (!slot) {
    auto flight = std::make_shared<Flight>();
    slot = flight;
    workers_.push_back(Worker{flight, std::jthread([this, flight, key, method, args] {
                                Result<json> r = guarded(method, args);
                                std::lock_guard wlk(mu_);
                                flight->result = std::move(r);
                                flight->done = true;
                                if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
                                  flights_.erase(it);
                                }
                                cv_.notify_all();
                              })});
  }
  std::shared_ptr<Flight> flight = slot;
  if (!cv_.wait_for(lk, limit_, [&] { return flight->done; })) return fail(method + " did not answer in time");
  return flight->result;
}

void CallRunner::stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

Calls::Calls(CallFn fn, std::chrono::milliseconds readLimit) : runner_(std::move(fn), readLimit) {}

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
  Result<json> r = runner_.run(request.method, args);
  if (r) return Answer{json{{"ok", true}, {"result", std::move(*r)}}};
  return Answer{json{{"ok", false}, {"error", r.error().message()}}};
}

}  // namespace nx7::app
