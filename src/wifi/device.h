#pragma once
// A panel opened over its Wi-Fi module: the same operations as a USB session,
// carried by the module's HTTP API. It polls the module's state into the common
// status and description, notices panel and module restarts, and closes itself
// (with "lost") after repeated failures or when the module serves another panel.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/device.h"
#include "core/error.h"
#include "core/http.h"
#include "core/records.h"
#include "core/tasks.h"
#include "wifi/api.h"
#include "wifi/client.h"

namespace nx7::wifi {

inline constexpr core::Duration kRequestLimit = std::chrono::seconds(4);  // every request of the device's client
inline constexpr core::Duration kOpenLimit = std::chrono::seconds(6);     // state and schema at open, together
inline constexpr core::Duration kActLimit = std::chrono::seconds(6);      // one panel action
inline constexpr core::Duration kPresetListLimit = std::chrono::seconds(6);
inline constexpr core::Duration kOpLimit = std::chrono::seconds(20);         // most module operations
inline constexpr core::Duration kCalibrateLimit = std::chrono::seconds(130);
inline constexpr core::Duration kRebootLimit = std::chrono::seconds(30);
inline constexpr core::Duration kOpGrace = std::chrono::seconds(10);       // beyond an operation's own limit
inline constexpr core::Duration kWriteSettle = std::chrono::seconds(6);    // a restart waits this long after a write
inline constexpr core::Duration kPollFast = std::chrono::milliseconds(400);    // moving or an operation pending
inline constexpr core::Duration kPollIdle = std::chrono::milliseconds(1500);
inline constexpr core::Duration kRefreshAfter = std::chrono::milliseconds(150);
inline constexpr int kLostAfter = 6;  // state reads failed in a row

inline constexpr std::string_view kMaintenanceBusy = "maintenance on the WiFi controller";
inline constexpr std::string_view kNotSent = "not sent: the outcome of an earlier change is unknown";
// A module reply that is no JSON object.
inline constexpr core::Sentinel kInvalidReply{"the Wi-Fi module sent an invalid answer; the outcome is unknown"};

// A job's text output without the protocol's echo lines ("[...]"), trailing line feeds removed.
std::string Output(const Job& job);

// Turns a module reply into what its operation returns. The default takes any JSON
// object as it came; the module calls' own decoding plugs in here.
using ReplyDecoder = std::function<core::Result<Json>(std::string_view operation, std::string_view body)>;
core::Result<Json> RawReply(std::string_view operation, std::string_view body);

class Device final : public core::Device,
                     public core::Service,
                     public core::MotorDebugger,
                     public std::enable_shared_from_this<Device> {
 public:
  // Reads state and schema within 6 s (their errors come back unchanged), then
  // applies the state and starts polling. emit is kept as long as any task of the
  // device may call it; it is never called while the device holds its lock.
  static core::Result<std::shared_ptr<Device>> Open(const std::string& host, const std::string& cardID,
                                                    const std::string& userAgent,
                                                    std::shared_ptr<core::Emitter> emit,
                                                    std::shared_ptr<core::http::Transport> http = nullptr);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- core::Device ----
  // Idempotent; waits for the poller. Not from the poller itself.
  void Close() override;
  core::DeviceInfo Info() override;   // a copy
  core::Status Status() override;     // a copy
  void Refresh() override;            // one state read now
  Result<> OpenCover() override;
  Result<> CloseCover() override;
  Result<> Stop() override;
  Result<> LightOn(int64_t brightness, bool confirmClose) override;
  Result<> LightOff() override;
  Result<> SetBrightness(int64_t brightness) override;
  Result<> SetHeater(int64_t mode) override;
  core::Service* service() override { return this; }
  core::MotorDebugger* motorDebugger() override { return this; }

  // ---- core::Service ----
  // A failed calibration's job still explains itself: its output comes with the error.
  core::Partial<std::string> Calibrate() override;
  Result<> CalibrateManual(int64_t open, int64_t closed) override;
  Result<std::string> Debug() override;
  Result<core::Presets> ReadPresets() override;
  Result<core::Settings> ReadSettings() override;
  Result<> Reboot() override;
  Result<core::Settings> ResetDefaults() override;
  Result<> SaveBackup() override;
  Result<core::PresetResult> SavePreset(const core::PresetEdit& e) override;
  core::Partial<core::SaveResult> SaveSettings(const core::Settings& s) override;
  Result<std::string> MotorDebug() override;

  // ---- beyond the common interfaces ----
  Result<std::string> ReadBackup() override;  // the panel's stored configuration backup
  std::optional<core::Settings> Settings();  // the cached settings; none until read
  // A module call {"operation", "args"} within limit; the reply as the decoder makes it.
  Result<Json> ModuleCall(const std::string& operation, Json args, core::Duration limit);
  // The module update upload ("components-v1" or "components-v2"); the reply is
  // decoded as the module call "update.upload".
  Result<Json> Update(std::string image, const std::string& format, const std::string& reinstall,
                      core::Duration limit);
  void SetReplyDecoder(ReplyDecoder decode);

 private:
  Device(std::unique_ptr<Client> c, std::shared_ptr<core::Emitter> emit);

  // One state read: its place in the order reads began, and when it began.
  struct Read {
    uint64_t seq = 0;
    core::Clock::time_point at;
  };
  Read beginRead();
  // Applies a state unless a read that began later has been applied already.
  void apply(const State& s, Read read);
  // The cover as a read begun once the last action has settled shows it (reading now
  // when the shown state is older); none when that read failed.
  std::optional<std::string> coverAfterLastAction();
  void acted();
  Result<> act(std::string_view action, Json args = Json::object());
  JobResult op(Json args, core::Duration limit);
  Result<std::string> outputOf(Json args, core::Duration limit);
  void log(std::string_view kind, std::string text);
  // One follow-up read 150 ms after an action; actions while it is due share it.
  void refreshSoon();
  // Closes in a task of its own and then reports the link lost, once.
  void loseLater(std::string reason);
  void pollLoop();

  const std::unique_ptr<Client> c_;
  const std::shared_ptr<core::Emitter> emit_;
  const core::Context quit_ = core::Context::background().withCancel();
  const core::Clock::time_point t0_ = core::Clock::now();

  std::mutex mu_;  // guards the fields below; never held during a request or an emit
  core::DeviceInfo dev_;
  core::Status st_;
  wifi::Schema schema_;
  std::optional<core::Settings> settings_;
  std::optional<core::Clock::time_point> lastWrite_;
  int fails_ = 0;
  uint64_t reads_ = 0;     // state reads begun
  Read shown_;             // the read whose state st_ shows
  std::optional<core::Clock::time_point> actedAt_;  // when the last action or operation ended
  bool closed_ = false;
  bool ending_ = false;  // a closing task has been started
  bool refreshDue_ = false;  // an action awaits its follow-up read
  bool refreshTask_ = false;  // the task that makes follow-up reads is running
  ReplyDecoder decode_ = RawReply;

  // Last, so their tasks end before the fields they use go.
  core::TaskGroup tasks_{"nx7-wifi-task"};   // refreshes after actions, closing tasks; joined by the destructor
  core::TaskGroup poller_{"nx7-wifi-poll"};  // the poller; joined by Close
};

}  // namespace nx7::wifi
