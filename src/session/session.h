#pragma once
// One open conversation with one panel over USB: identification, a single worker
// that owns the transport, the background poller, control, settings, presets and
// transfers. Every exchange goes through the worker, so exactly one is on the wire.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/device.h"
#include "core/error.h"
#include "core/records.h"
#include "core/tasks.h"
#include "transport/transport.h"

namespace nx7::session {

using core::Result;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Reply limit of an ordinary command.
inline constexpr Ms kReplyTimeout{1500};

// The cover-open refusal of a light-on (shared with the panel service, which turns it into a question).
using core::kCoverOpen;

class Session final : public core::Device, public core::Service, public core::MotorDebugger {
 public:
  // Identifies the panel, runs one forced poll and starts the poller. On failure the
  // transport is closed and no "lost" event is sent. id: device id of the panel
  // service; address: port name; serial: the port's USB serial (may be empty).
  // The session keeps emit alive as long as any of its tasks may call it; it is
  // called from the session's own threads and never while the session holds mu.
  // "lost" comes from a task of the session, so close a lost session from elsewhere.
  static Result<std::shared_ptr<Session>> Open(std::unique_ptr<transport::Transport> t, std::string id,
                                               std::string address, std::string serial,
                                               std::shared_ptr<core::Emitter> emit);
  // For a caller whose emitter outlives the session by construction (tests, benchmarks).
  static Result<std::shared_ptr<Session>> Open(std::unique_ptr<transport::Transport> t, std::string id,
                                               std::string address, std::string serial, core::Emitter* emit);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- core (session.cpp) ----
  // Idempotent; waits for the worker and the poller, then closes the port. Not from the worker.
  void Close() override;
  core::DeviceInfo Info() override;  // a copy; Missing filled from the missing set
  core::Status Status() override;    // a copy
  core::Caps Caps();                 // a copy
  void Refresh() override;           // one poll now (not forced)
  bool Closed();                     // the session has stopped or is stopping (lost or closed)
  void Pause();                      // raise the pause counter (polls are skipped while above 0)
  void Resume();                     // lower it
  Result<std::string> Cmd(const std::string& command);                     // normal exchange, logged
  Result<std::string> Quiet(const std::string& command);                   // normal exchange, as a poll
  Result<std::string> Long(const std::string& command, Ms timeout);        // long exchange, logged
  Result<std::string> Raw(const std::string& line);                        // the console line

  // ---- cover, light, heater, restart, calibration, diagnostics (ops.cpp) ----
  Result<> OpenCover() override;
  Result<> CloseCover() override;
  Result<> Stop() override;
  Result<> LightOn(int64_t brightness, bool closeFirst) override;
  Result<> LightOff() override;
  Result<> SetBrightness(int64_t brightness) override;
  Result<> SetHeater(int64_t mode) override;
  Result<> Reboot() override;
  core::Partial<std::string> Calibrate() override;
  Result<> CalibrateManual(int64_t open, int64_t closed) override;
  Result<std::string> Debug() override;
  Result<std::string> MotorDebug() override;

  core::Service* service() override { return this; }
  core::MotorDebugger* motorDebugger() override { return this; }

  // ---- settings, presets, snapshots (settings.cpp, presets.cpp) and mailbox, bulk, upload (mailbox.cpp) ----
  // Service operations required by core::Service; defined in settings.cpp and presets.cpp.
  Result<core::Presets> ReadPresets() override;
  Result<core::Settings> ReadSettings() override;
  Result<core::Settings> ResetDefaults() override;
  Result<> SaveBackup() override;
  Result<core::PresetResult> SavePreset(const core::PresetEdit& e) override;
  core::Partial<core::SaveResult> SaveSettings(const core::Settings& s) override;
  // The types named with `struct` below live in nx7/settings_table.h (Snapshot)
  // and session/mailbox.h (BulkState, BulkReport, BulkTiming); include them to call these.
  std::optional<core::Settings> Settings();  // the last settings read; none before the first read
  Result<std::string> ReadBackup() override;  // the panel's stored configuration backup (GCBF)
  // Settings before a firmware update, what differs from them now, and writing them back.
  Result<struct Snapshot> Snapshot();
  Result<std::vector<std::string>> Differences(const struct Snapshot& snap);
  Result<core::SaveResult> Restore(const struct Snapshot& snap);

  // Firmware upload and staging of a panel application; progress gets (bytes written, total).
  Result<> Upload(std::string_view image, transport::Progress progress);
  Result<std::string> StageRP(std::string_view image, transport::Progress progress);  // the staging token
  Result<> CommitRP(const std::string& token);
  // One request to the Wi-Fi module behind the panel; the answer bytes. Failures after the
  // request went out carry kMailboxUnknown.
  Result<std::string> Mailbox(std::string_view request, std::chrono::nanoseconds limit);
  struct BulkReport BulkStatus();
  // Streams data to the module in bulk session id (announced beforehand); failures after data
  // went out carry kTransferUnknown. The last status read comes with every result.
  struct BulkReport BulkSend(uint32_t id, std::string_view data, transport::Progress progress);
  void SetModule(const std::string& id, const std::string& version, const std::string& bootId);
  void SetBulkTiming(const struct BulkTiming& timing);  // shorter waits for tests

 private:
  Result<std::string> sendImage(const std::string& header, std::string_view image, transport::Progress progress,
                                Ms limit);
  struct BulkReport bulkStream(uint32_t id, std::string_view data, const transport::Progress& progress);

 public:
  // ---- end of settings, presets, snapshots, mailbox, bulk, upload ----

 protected:
  using JobFn = std::function<Result<std::string>(transport::Transport&)>;

  // ---- primitives for every operation file ----
  // Runs one exchange through the worker; poll makes it quiet (no tx line, rx only on decode failure).
  Result<std::string> exchange(const std::string& cmd, Ms timeout, bool isLong, bool poll);
  // Runs fn on the transport as one worker job (uploads, bulk); not logged, not counted towards "lost".
  Result<std::string> job(JobFn fn);
  // Queues a send-only request (no reply is read); "not connected" when the session closes first.
  Result<> sendNoReply(const std::string& cmd);
  Result<std::string> send(const std::string& cmd, bool poll = false);  // normal exchange, 1.5 s
  Result<int64_t> num(const std::string& cmd);      // logged; fails "[%s] returned %q" on a non-integer
  Result<int64_t> pollNum(const std::string& cmd);  // quiet; the integer reader's own error
  Result<> ok(const std::string& cmd);              // send, error only
  void info(const std::string& kind, const std::string& text, bool poll = false);  // emit one log line
  void publish();                                    // emit a copy of st (never under mu)
  void publishDevice();                              // emit a copy of the device description (never under mu)
  void setOperation(const std::string& text);        // st.Operation = text, then publish
  bool isMissing(const std::string& cmd);            // the four letters answered "unknown command" before
  void pollSoon();                                   // one poll (not forced) in a separate owned task
  void spawn(std::function<void()> fn);              // run fn in a short task joined by the destructor
  bool sleep(Ms d);                                  // waits d; false when the session is closing
  bool closing();                                    // the stop signal was raised
  std::string address() const { return address_; }   // the port name

  // ---- state, by the unit that owns it; mu guards every field of every group ----
  std::mutex mu;

  // The core (session.cpp): identification, the worker's bookkeeping and the poller.
  // Control also sets st fields right after a command.
  core::DeviceInfo dev;
  core::Status st;
  std::set<std::string> missing;           // four-letter commands answered with "unknown command"
  bool closed = false;                     // close has begun
  bool opened = false;                     // identification succeeded
  int timeouts = 0;                        // consecutive failed exchanges towards "lost"
  int pauseCount = 0;                      // polls are skipped while above 0
  Clock::time_point lastSlow{};            // last heater/temperature/accessory poll
  Clock::time_point lastEndpoint{};        // last custom open position read
  std::optional<Clock::time_point> lastWrite;  // last command that stores something on the panel (read by Reboot)
  Clock::time_point t0;                    // opening time
  std::string lostReason;                  // why the link was lost, for an Open that lost it

  // Control (ops.cpp): the generations that let a newer command or a Stop cancel one
  // that is still preparing. moveMu and startMu are its own locks, never waited for under mu.
  uint64_t opGen = 0;                      // Stop adds 1
  std::optional<Clock::time_point> stopAt; // last Stop
  uint64_t lightGen = 0;                   // every light and cover command adds 1
  uint64_t operationBy = 0;                // light generation of the light-on that owns the operation text
  std::condition_variable genCv;           // with mu: a generation moved on or the session is closing
  std::mutex moveMu;                       // move preparation and the end of a light-on
  std::mutex startMu;                      // cancellation check + start command, Stop, light-off

  // Settings (settings.cpp, presets.cpp; a manual calibration updates the pulses).
  std::optional<core::Settings> settings;  // last settings read; replaced whole, never edited in place

  // Transfers (mailbox.cpp).
  uint32_t lastMailbox = 0;                           // id of the last mailbox request
  std::shared_ptr<const struct BulkTiming> bulkTiming;  // null: the protocol's waits

 private:
  Session(std::unique_ptr<transport::Transport> t, std::string id, std::string address, std::string serial,
          std::shared_ptr<core::Emitter> emit);

  // One-slot mailbox: the worker deposits without waiting for the requester.
  struct Slot {
    bool taken = false;
    std::optional<Result<std::string>> val;
  };
  struct Job {
    transport::Request req;
    JobFn fn;
    bool poll = false;
    std::shared_ptr<Slot> reply;
  };

  Result<std::string> submit(Job j);
  void workLoop();
  Result<std::string> runExchange(const Job& j, std::string& lose);  // lose: set when the link is lost
  void pollLoop();
  void poll(bool forced);
  void unhealthy();
  Result<> identify();
  void lost(const std::string& reason);
  void finishClose();

  // Control helpers (ops.cpp).
  // The generations an operation started under; it is cancelled when one moves on.
  struct Watch {
    uint64_t op = 0;
    std::optional<uint64_t> light;  // only a light-on watches the light generation
  };
  bool stale(const Watch& w) const;  // needs mu held
  bool cancelled(const Watch& w);
  Watch watchOps();
  Result<> usable();
  bool justStopped();
  uint64_t supersedeLight(bool claimOperation = false);
  void cancelLightOn();  // needs startMu held: a light-on still preparing ends "cancelled"
  Result<> cover(std::optional<int64_t> target);
  Result<> moveTo(std::optional<int64_t> target, const Watch& w);
  Result<> waitClosed(const Watch& w, Ms limit);
  Result<> readClosed();
  Result<> lightOffBoth();

  std::unique_ptr<transport::Transport> t;
  const std::shared_ptr<core::Emitter> emit;
  std::string address_;

  // Hand-off of jobs to the worker, in arrival order; qmu also guards the slots.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Job> jobs;
  bool stopping = false;
  core::Context quit = core::Context::background().withCancel();

  std::mutex closeMu;  // held while closing, so a second Close waits for the first
  bool closeDone = false;
  std::jthread worker;
  std::jthread poller;

  // Short tasks (a poll after a command, lost-link handling), joined by the destructor.
  core::TaskGroup tasks{"nx7-usb-task"};
};

}  // namespace nx7::session
