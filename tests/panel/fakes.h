#pragma once
// Test doubles for the panel service: a scriptable device, a recording event sink
// and an empty backend.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "core/device.h"
#include "panel/panel.h"

namespace nx7::panel::testing {

// Events of all kinds go into one list of name and text pairs in the order they arrive, so a test
// can check their sequence. Device and Status events are also kept whole for checks on other
// fields.
class RecordingEvents : public Events {
 public:
  void Device(const core::DeviceInfo& d) override {
    // add locks mu itself and must stay outside the lock below: mu is not recursive, and calling
    // add while holding it would deadlock.
    add("device", d.CardID);
    std::lock_guard lk(mu);
    devices_.push_back(d);
  }
  void Flash(const core::FlashEvent& e) override { add("flash", e.Stage); }
  void Log(const core::LogLine& l) override { add("log", l.Kind + " " + l.Text); }
  void Lost(const std::string& r) override { add("lost", r); }
  void Status(const core::Status& s) override {
    // The text kept for a status is its busy name, so of("status") gives the sequence of busy
    // names.
    add("status", s.Busy);
    std::lock_guard lk(mu);
    statuses_.push_back(s);
  }
  // Copies: events arrive from the service's and the devices' threads.
  std::vector<core::DeviceInfo> devices() {
    std::lock_guard lk(mu);
    return devices_;
  }
  std::vector<core::Status> statuses() {
    std::lock_guard lk(mu);
    return statuses_;
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> of(const std::string& name) {
    std::vector<std::string> out;
    // all() returns a copy made under the lock, so the filtering runs without it and new events
    // can arrive meanwhile. An event name that never occurred gives an empty list.
    for (auto& [n, v] : all()) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
 private:
  std::vector<core::DeviceInfo> devices_;
  std::vector<core::Status> statuses_;

  void add(std::string n, std::string v) {
    std::lock_guard lk(mu);
    events.emplace_back(std::move(n), std::move(v));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// One object plays both the device and its service functions. With withService false, service()
// returns null, which is how a device without them looks to its caller.
class FakeDevice : public core::Device, public core::Service {
 public:
  explicit FakeDevice(std::string conn = "usb", bool withService = true) : withService_(withService) {
    info.Conn = conn;
    info.Label = "NX7";
    status = core::initialStatus();
  }
  // Counting instead of setting a flag lets a test tell one close from two.
  void Close() override { ++closed; }
  core::Result<> CloseCover() override { return next("CloseCover"); }
  core::DeviceInfo Info() override { return info; }
  core::Result<> LightOff() override { return next("LightOff"); }
  core::Result<> LightOn(int64_t, bool) override { return next("LightOn"); }
  core::Result<> OpenCover() override { return next("OpenCover"); }
  void Refresh() override { calls.push_back("Refresh"); }
  core::Result<> SetBrightness(int64_t) override { return next("SetBrightness"); }
  core::Result<> SetHeater(int64_t) override { return next("SetHeater"); }
  core::Status Status() override { return status; }
  core::Result<> Stop() override { return next("Stop"); }
  core::Service* service() override { return withService_ ? this : nullptr; }

  // A failed run keeps its report, as the devices' do.
  core::Partial<std::string> Calibrate() override {
    calls.push_back("Calibrate");
    // With calReport "half" and a failed result, the caller gets both "half" and the error; with a
    // good result it gets the report alone.
    if (result) return calReport;
    return {calReport, result.error()};
  }
  core::Result<> CalibrateManual(int64_t, int64_t) override { return next("CalibrateManual"); }
  // This and the other methods that return a fixed value ignore result and leave no entry in
  // calls.
  core::Result<std::string> Debug() override { return std::string("debug"); }
  core::Result<core::Presets> ReadPresets() override { return core::Presets{}; }
  core::Result<core::Settings> ReadSettings() override { return core::Settings{}; }
  core::Result<> Reboot() override { return next("Reboot"); }
  core::Result<core::Settings> ResetDefaults() override { return core::Settings{}; }
  core::Result<> SaveBackup() override { return next("SaveBackup"); }
  core::Result<std::string> ReadBackup() override { return std::string("backup"); }
  core::Result<core::PresetResult> SavePreset(const core::PresetEdit&) override { return core::PresetResult{}; }
  core::Partial<core::SaveResult> SaveSettings(const core::Settings&) override { return core::SaveResult{}; }

  core::DeviceInfo info;
  core::Status status;
  // The value is not used up: it answers each following operation that goes through next, and
  // Calibrate too, until the test changes it.
  core::Result<> result;  // what the next operation answers
  std::string calReport;
  std::vector<std::string> calls;
  std::atomic<int> closed{0};

 private:
  core::Result<> next(const char* op) {
    // The name is noted before the outcome is returned, so operations that fail appear in calls as
    // well.
    calls.push_back(op);
    return result;
  }
  bool withService_;
};

// By default there are no ports, no finds and no catalog, and dialling fails. Tests change this by
// overriding a method, calling setNet or filling in a hook.
class EmptyBackend : public backend::Backend {
 public:
  core::Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo&) override {
    return core::fail("not a serial port");
  }
  std::string Name() const override { return "test"; }
  core::Result<std::vector<core::PortInfo>> Ports() override { return std::vector<core::PortInfo>{}; }
  void SetSim(const std::string&, bool) override {}
  std::vector<core::SimControl> SimControls() override { return {}; }
  core::Result<std::vector<std::string>> Touch1200(const std::string&) override {
    return std::vector<std::string>{};
  }
  core::Result<> CopyUF2(const std::string& drive, std::string_view) override {
    return core::fail(drive + " is not an RP2040 bootloader drive");
  }
  // The address comes back unchanged, so tests can compare it literally.
  std::string WiFiHost(const std::string& a) override { return a; }
  // The network: every search finds the modules set here.
  wifi::Discovery Discover(const core::Context& ctx, const std::vector<std::string>& hosts, wifi::Reach reach,
                           const wifi::Found& found) override {
    wifi::Discovery r;
    {
      // The lock covers only the bookkeeping and the copying of the finds. The hook and the found
      // callback run without it, so a hook may call setNet without a deadlock, though its finds
      // then count from the next search on.
      std::lock_guard lk(netMu_);
      searched.push_back(hosts);
      reaches.push_back(reach);
      r.Devices = net_;
      r.err = netErr_;
    }
    if (discoverHook) discoverHook(ctx);
    for (const auto& f : r.Devices) {
      // The context is checked before each find, so a search cancelled inside the hook reports
      // nothing through found, yet the returned result still holds the full list.
      if (found && !ctx.done()) found(f);
    }
    return r;
  }
  // Both values are replaced, so a call without err also clears an error set earlier.
  void setNet(std::vector<core::NetDevice> finds, core::Result<> err = {}) {
    std::lock_guard lk(netMu_);
    net_ = std::move(finds);
    netErr_ = std::move(err);
  }
  std::vector<std::vector<std::string>> searches() {
    std::lock_guard lk(netMu_);
    return searched;
  }
  std::vector<wifi::Reach> searchReaches() {
    std::lock_guard lk(netMu_);
    return reaches;
  }
  // Runs inside each search before it reports (set before the service starts).
  std::function<void(const core::Context&)> discoverHook;
  std::vector<sysbundle::KeyFile> LocalKeys() const override { return keys; }

  // The update server: no catalog unless a test says otherwise.
  core::Result<online::Manifest> CheckUpdates(const core::Context& ctx, const core::Source& s) override {
    // Counted before the hook is consulted, so checks that fail are included.
    ++checks;
    if (check) return check(ctx, s);
    return core::fail(online::kNoCatalog);
  }
  core::Result<std::string> Download(const core::Context& ctx, const core::Source& s, const std::string& location,
                                     const online::Client::Progress& progress) override {
    ++downloads;
    if (download) return download(ctx, s, location, progress);
    return core::fail("no server");
  }
  // The desktop catalog: none unless a test says otherwise.
  core::Result<std::optional<online::Artifact>> CheckAppUpdate(const core::Context& ctx,
                                                               const core::Source& s) override {
    ++appChecks;
    if (appCheck) return appCheck(ctx, s);
    // Unlike CheckUpdates, the default here is a success holding an empty optional: no update is
    // offered, but nothing went wrong.
    return std::optional<online::Artifact>();
  }
  core::Result<std::string> DownloadApp(const core::Context& ctx, const core::Source& s, const std::string& address,
                                        size_t limit) override {
    ++appDownloads;
    if (appDownload) return appDownload(ctx, s, address, limit);
    return core::fail("no server");
  }
  std::string DefaultRepository() const override { return "https://updates.example.test"; }
  std::function<core::Result<std::optional<online::Artifact>>(const core::Context&, const core::Source&)> appCheck;
  std::function<core::Result<std::string>(const core::Context&, const core::Source&, const std::string&, size_t)>
      appDownload;
  std::atomic<int> appChecks{0};
  std::atomic<int> appDownloads{0};

  std::vector<sysbundle::KeyFile> keys;
  std::function<core::Result<online::Manifest>(const core::Context&, const core::Source&)> check;
  std::function<core::Result<std::string>(const core::Context&, const core::Source&, const std::string&,
                                          const online::Client::Progress&)>
      download;
  std::atomic<int> checks{0};
  std::atomic<int> downloads{0};

 private:
  std::mutex netMu_;
  std::vector<core::NetDevice> net_;
  core::Result<> netErr_;
  // Both lists grow under the same lock, so entry i of each belongs to the same search.
  std::vector<std::vector<std::string>> searched;
  std::vector<wifi::Reach> reaches;
};

}  // namespace nx7::panel::testing
