#pragma once
// The Wi-Fi device against the simulated module over loopback, with an emitter that
// records every event in arrival order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "eventually.h"
#include "core/device.h"
#include "sim/module.h"
#include "sim/panel.h"
#include "wifi/device.h"

namespace nx7::wifi::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kUA = "VLM-NX7-ControlPanel/2.0.0";

class Recorder : public core::Emitter {
 public:
  struct Event {
    Clock::time_point at;
    std::variant<core::DeviceInfo, core::Status, core::LogLine, std::string> what;  // string: lost
  };

  void Device(const core::DeviceInfo& d) override { add(d); }
  void Status(const core::Status& s) override { add(s); }
  void Lost(const std::string& reason) override { add(reason); }
  void Log(const core::LogLine& l) override {
    std::function<void(const core::LogLine&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = onLog_;
    }
    if (hook) hook(l);
    add(l);
  }

  // Called with every log line before it is recorded.
  void OnLog(std::function<void(const core::LogLine&)> fn) {
    std::lock_guard lk(mu_);
    onLog_ = std::move(fn);
  }

  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& e : events())
      if (auto* v = std::get_if<T>(&e.what)) out.push_back(*v);
    return out;
  }
  std::vector<core::DeviceInfo> devices() { return all<core::DeviceInfo>(); }
  std::vector<core::Status> statuses() { return all<core::Status>(); }
  std::vector<core::LogLine> logs() { return all<core::LogLine>(); }
  std::vector<std::string> lost() { return all<std::string>(); }

  // Log lines of this kind whose text starts with prefix.
  size_t count(std::string_view kind, std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : logs())
      if (l.Kind == kind && l.Text.starts_with(prefix)) ++n;
    return n;
  }
  bool hasLog(std::string_view kind, std::string_view text) {
    for (const auto& l : logs())
      if (l.Kind == kind && l.Text == text) return true;
    return false;
  }
  // Statuses that arrived in [from, to).
  size_t statusesBetween(Clock::time_point from, Clock::time_point to) {
    size_t n = 0;
    for (const auto& e : events())
      if (std::holds_alternative<core::Status>(e.what) && e.at >= from && e.at < to) ++n;
    return n;
  }

  // Waits until cond (run over the events so far) holds.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& cond, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return cond(events_); });
  }
  bool waitStatus(const std::function<bool(const core::Status&)>& cond, std::chrono::milliseconds limit = 15s) {
    return waitFor(
        [&](const std::vector<Event>& ev) {
          for (auto it = ev.rbegin(); it != ev.rend(); ++it)
            if (auto* s = std::get_if<core::Status>(&it->what)) return cond(*s);
          return false;
        },
        limit);
  }
  bool waitLog(std::string_view kind, std::string_view prefix, std::chrono::milliseconds limit = 15s) {
    return waitFor(
        [&](const std::vector<Event>& ev) {
          for (const auto& e : ev)
            if (auto* l = std::get_if<core::LogLine>(&e.what); l && l->Kind == kind && l->Text.starts_with(prefix))
              return true;
          return false;
        },
        limit);
  }
  bool waitLost(std::chrono::milliseconds limit = 15s) {
    return waitFor(
        [](const std::vector<Event>& ev) {
          for (const auto& e : ev)
            if (std::holds_alternative<std::string>(e.what)) return true;
          return false;
        },
        limit);
  }

 private:
  template <class T>
  void add(const T& v) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(Event{Clock::now(), v});
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const core::LogLine&)> onLog_;
};

using ::nx7::testing::eventually;

// A simulated panel behind a simulated module, and the device opened on it.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (dev) dev->Close();
    dev.reset();
    if (module) module->Stop();
  }

  // Starts panel and module; with open, opens the device too (failing the test when it cannot).
  // The USB wire lets a test see the module's commands through the panel's command hook.
  void start(sim::PanelOptions po = {}, bool open = true, sim::ModuleWire wire = sim::ModuleWire::Accessory) {
    panel = std::make_shared<sim::Panel>(po);
    auto m = sim::Module::Start(panel, {.wire = wire});
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
    if (open) openDevice();
  }

  void openDevice() {
    auto d = Device::Open(module->address(), "card-1", kUA, rec);
    ASSERT_TRUE(d) << d.error().message();
    dev = *d;
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::Module> module;
  std::shared_ptr<Device> dev;
};

}  // namespace nx7::wifi::testing
