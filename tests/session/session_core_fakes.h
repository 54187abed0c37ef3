/*
 * Answers session requests from an in-memory panel and stores the events a session emits, so tests
 * can steer both ends. An exchange passes from FakeTransport to FakePanel::handle, which records
 * it, offers it to the hook, applies the failure switches and then looks in the fixed replies
 * before the model. Session threads and test threads share this state, guarded by one mutex in the
 * panel and another in the emitter. No thread drives the cover; its position is worked out from
 * the clock when a command or test asks.
 */
#pragma once
// Test doubles for the session: an in-process panel behind a Transport (with a cover
// that travels in real time, and switches for silence and a vanished port) and an
// Emitter that records every event.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "eventually.h"
#include "core/device.h"
#include "transport/transport.h"

namespace nx7::session::testing {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Waits for pred with a generous deadline; pred is evaluated under mu.
template <class Pred>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred, Ms limit = Ms(10000)) {
  // pred runs with mu held, so it must read fields directly; a method that locks mu again, such as
  // count or hasLog, would lock a non-recursive mutex twice.
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

using ::nx7::testing::eventually;

class RecordingEmitter : public core::Emitter {
 public:
  void Device(const core::DeviceInfo& d) override { add([&] { devices.push_back(d); }); }
  void Log(const core::LogLine& l) override { add([&] { logs.push_back(l); }); }
  void Lost(const std::string& reason) override { add([&] { lost.push_back(reason); }); }
  void Status(const core::Status& s) override { add([&] { statuses.push_back(s); }); }

  // Waits until pred (called with the emitter locked) holds; false at the deadline.
  template <class Pred>
  bool waitFor(Pred pred, Ms limit = Ms(10000)) {
    // Adapts pred to the argument-free form that waitUntil expects.
    return waitUntil(mu, cv, [&] { return pred(*this); }, limit);
  }
  template <class F>
  auto locked(F f) {
    // The plain auto return type drops references, so a vector returned by f is a copy that stays
    // valid after the unlock.
    std::lock_guard lk(mu);
    return f(*this);
  }
  // Matches the whole text exactly and ignores the Poll flag.
  bool hasLog(const std::string& kind, const std::string& text) {
    return locked([&](auto& e) {
      for (const auto& l : e.logs)
        if (l.Kind == kind && l.Text == text) return true;
      return false;
    });
  }

  // Events in order of arrival; go through locked or waitFor while a session may still emit.
  std::vector<core::DeviceInfo> devices;
  std::vector<core::LogLine> logs;
  std::vector<std::string> lost;
  std::vector<core::Status> statuses;

 private:
  template <class F>
  void add(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    // Notifies after the unlock, so a woken waiter can take mu at once.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

// A panel model answering the bracketed protocol as raw reply texts.
class FakePanel {
 public:
  using Reply = core::Result<std::string>;
  // Returns a reply to take over a command, or nullopt to let the model answer.
  using Hook = std::function<std::optional<Reply>(const transport::Request&)>;

  // Fixed entries win over the model: set("GPOS", ...) masks the computed position until unset
  // removes the entry.
  FakePanel() {
    fixed["GFRM"] = "(Board=Velmora.NX7,Version=1.2.0)";
    fixed["GPRD"] = "(1)";
    fixed["GCAP"] = "(v=2,bridge=1,bulk=2,bulk_window=4,component_stream=1,staging=1,presets=1)";
    fixed["GSID"] = "(E6614C311B7A)";
    fixed["GBID"] = "(b-1)";
    fixed["GACC"] = "(mode=NONE)";
  }

  Reply handle(const transport::Request& req) {
    Hook h;
    {
      std::lock_guard lk(mu);
      // An interrupted link sends nothing more.
      if (interrupted) return core::fail(core::Error::wrap("write /dev/pts/9", core::Error(transport::kLinkClosed)));
      // Recorded before the hook and the failure switches, so a command that times out still
      // counts as seen.
      seen.push_back(req);
      // The hook is copied and runs without mu, so it may block or lock the panel itself.
      h = hook;
    }
    // Wakes tests before the hook runs, so they can wait for a command that the hook is holding
    // up.
    cv.notify_all();
    if (h) {
      if (auto r = h(req)) return *r;
    }
    std::lock_guard lk(mu);
    if (vanished) return core::fail("write /dev/pts/9: input/output error");
    // With silentLeft at 2 the next two exchanges time out and the third is answered; silent has
    // no such end.
    if (silentLeft > 0 || silent) {
      if (silentLeft > 0) --silentLeft;
      return core::fail(fmt::format("no reply to [{}] within 1.5s", req.Cmd));
    }
    // Returns before the lookup, so a command sent without a reply leaves the model unchanged.
    if (req.NoReply) return std::string();
    if (auto it = fixed.find(req.Cmd); it != fixed.end()) return it->second;
    return model(req.Cmd);
  }

  // Commands seen so far (without arguments trimmed).
  std::vector<std::string> commands() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.Cmd);
    return out;
  }
  // Compares the whole command, so "STRG270" is not counted under "STRG".
  size_t count(const std::string& cmd) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& r : seen) n += r.Cmd == cmd;
    return n;
  }
  template <class Pred>
  bool waitFor(Pred pred, Ms limit = Ms(10000)) {
    return waitUntil(mu, cv, [&] { return pred(*this); }, limit);
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }
  void set(const std::string& cmd, const std::string& reply) {
    std::lock_guard lk(mu);
    fixed[cmd] = reply;
  }
  void unset(const std::string& cmd) {
    std::lock_guard lk(mu);
    fixed.erase(cmd);
  }
  // An exchange that has already copied the old hook still runs it, so its captures must outlive
  // that call.
  void setHook(Hook h) {
    std::lock_guard lk(mu);
    hook = std::move(h);
  }
  // Current cover position; settles a finished move.
  int64_t position() {
    std::lock_guard lk(mu);
    settle();
    return pos;
  }

  // Model state (guarded by mu).
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> fixed;
  Hook hook;
  std::vector<transport::Request> seen;
  bool silent = false;
  int silentLeft = 0;
  bool vanished = false;
  bool interrupted = false;  // the transport was interrupted: every later exchange fails
  int closes = 0;

  // 270 is the closed end; a move that finishes at any other target counts as open.
  int64_t pos = 270;
  int64_t target = 270;
  int64_t ops = 0;  // 0 closed, 1 open, 2 moving, 3 stopped part-way
  bool moving = false;
  int64_t from = 270;
  Clock::time_point moveStart;
  // At 10 ms a full travel of 270 units takes 2.7 s.
  Ms perStep{10};  // travel time per position unit
  bool light = false;
  int64_t brightness = 0;
  // GLBS reports this even with the light off, while GLBR then reports 0.
  int64_t selected = 800;
  int64_t heater = 0;
  int64_t cep = 0;
  std::string statusLine = "ok";

 private:
  // Needs mu held. Dividing the durations gives whole steps: 25 ms at 10 ms per unit is 2, so a
  // move from 0 towards 270 stands at 2. Once the steps cover the distance, the move ends exactly
  // on the target.
  void settle() {
    if (!moving) return;
    const auto steps = (Clock::now() - moveStart) / perStep;
    const int64_t dist = std::abs(target - from);
    if (steps >= dist) {
      pos = target;
      moving = false;
      ops = target == 270 ? 0 : 1;
    } else {
      pos = from + (target > from ? steps : -steps);
    }
  }

  // Reads the number after the four letters: "STRG270" gives 270, while "STRG" makes stoll throw
  // and gives nullopt.
  static std::optional<int64_t> arg(const std::string& cmd) {
    try {
      return std::stoll(cmd.substr(4));
    } catch (...) {
      return std::nullopt;
    }
  }

  Reply model(const std::string& cmd) {
    // Settling first lets each answer below reflect the cover as it is now.
    settle();
    auto v = [](int64_t n) { return fmt::format("({})", n); };
    const std::string head = cmd.substr(0, 4);
    if (cmd == "GMOV") return v(moving ? 1 : 0);
    if (cmd == "GPOS") return v(pos);
    if (cmd == "GOPS") return v(moving ? 2 : ops);
    if (cmd == "GTRG") return v(target);
    if (cmd == "GSTA") return "(" + statusLine + ")";
    if (cmd == "GLON") return v(light ? 1 : 0);
    if (cmd == "GLBR") return v(light ? brightness : 0);
    if (cmd == "GLBS") return v(selected);
    if (cmd == "GOWN") return v(3);
    if (cmd == "GHTM") return v(heater);
    if (cmd == "GHTT") return std::string("(12.5)");
    if (cmd == "GCEP") return v(cep);
    if (head == "STRG") {
      if (auto n = arg(cmd)) target = *n;
      // Restarts from the current position; otherwise the time already travelled would be applied
      // to the new target and the cover would jump.
      if (moving) from = pos, moveStart = Clock::now();  // a new target redirects a running move
      return std::string("(OK)");
    }
    if (cmd == "SMOV") {
      if (light) return std::string("!(light on)");
      from = pos;
      moving = pos != target;
      moveStart = Clock::now();
      // Already at the target, so there is no travel for settle to finish and ops is set here.
      if (!moving) ops = target == 270 ? 0 : 1;
      return std::string("(OK)");
    }
    if (cmd == "STOP") {
      if (moving) {
        moving = false;
        ops = 3;
      }
      return std::string("(OK)");
    }
    if (cmd == "SLON0") {
      light = false;
      return std::string("(OK)");
    }
    if (cmd == "SLON1") {
      // The light is accepted only with the cover at rest on 270.
      if (moving || pos != 270) return std::string("!(cover open)");
      light = true;
      return std::string("(OK)");
    }
    if (head == "SLBR") {
      if (auto n = arg(cmd)) brightness = *n, selected = *n;
      return std::string("(OK)");
    }
    if (head == "SHTM") {
      if (auto n = arg(cmd)) heater = *n;
      return std::string("(OK)");
    }
    if (head == "CALM" || head == "SCLO" || head == "SMJO") return std::string("(OK)");
    if (cmd == "DEBG") return std::string("uptime=5\r\nbus=ok\r\n(OK)");
    if (cmd == "MDBG") return std::string("reg0=1\r\n(OK)");
    return std::string("!100)");
  }
};

class FakeTransport : public transport::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakePanel> p) : p_(std::move(p)) {}
  transport::BulkReplies Bulk(const std::string&, std::string_view, std::chrono::milliseconds) override {
    return {"", "", core::fail("not supported by the fake panel")};
  }
  core::Result<> Close() override {
    // Only counts, which lets tests check that the session closes its port exactly once.
    p_->locked([](FakePanel& p) { return ++p.closes; });
    return {};
  }
  core::Result<std::string> Exchange(const transport::Request& req) override { return p_->handle(req); }
  void Interrupt() override {
    p_->locked([](FakePanel& p) { return p.interrupted = true; });
    // Wakes a hook that waits for the interrupted flag.
    p_->cv.notify_all();
  }
  std::string Kind() const override { return "usb"; }
  core::Result<std::string> Upload(std::string_view, std::string_view, const transport::Progress&,
                                   std::chrono::milliseconds) override {
    return core::fail("not supported by the fake panel");
  }

 private:
  // Shared with the test, which can still inspect the panel after the session has dropped its
  // transport.
  std::shared_ptr<FakePanel> p_;
};

}  // namespace nx7::session::testing
