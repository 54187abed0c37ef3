#pragma once
// Inside of the simulated panel; only sim/panel*.cpp include this.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "sim/panel.h"

namespace nx7::sim {

// What one product has (the firmware's own view of its hardware).
struct Traits {
  bool motor = true, sts = false, light = true, heater = false, manualCal = false;
  std::set<std::string> motorFields;
};
Traits traitsOf(int product);

// One piece of a reply, sent `after` the command arrived.
struct Part {
  SimClock::duration after{};
  std::string text;
};
using Reply = std::vector<Part>;

struct Panel::Impl {
  explicit Impl(PanelOptions o);
  ~Impl();

  // ---- everything below is guarded by mu ----
  std::mutex mu;
  std::condition_variable_any cv;      // output due, connection gone
  std::condition_variable_any linkCv;  // work for the module link
  PanelOptions opt;
  Traits traits;
  std::mt19937 rng;
  bool wake = false;  // something changed: wake readers after unlocking
  uint64_t changes = 0;

  // identity and life
  std::string board, version, serial, bootId;
  uint64_t boots = 0, linkGen = 1;
  SimClock::time_point bootAt;
  bool vanished = false, bootMode = false;
  bool unplugged = false;  // USB cable out: the panel runs on, its accessory port too
  bool usbGone() const { return vanished || unplugged; }
  std::optional<SimClock::time_point> offlineUntil, restartAt;
  std::optional<std::string> restartVersion;
  bool pendingRestart = false;  // restart once the current reply is out

  // faults
  bool mute = false, garbage = false, half = false, noise = false, presetFault = false, settingsFault = false;
  bool updateRefused = false, ackLost = false, neverBack = false, oldVersion = false, keepsBoot = false,
       otherPanel = false;
  bool hung = false;  // off the bus after a restart under neverBack
  std::chrono::milliseconds replyDelay{0};

  // cover
  double pos = 270;  // at rest
  int target = 270;  // GTRG: the commanded target
  bool moving = false;
  int moveTo = 270;  // where the running move goes
  SimClock::time_point moveStart;
  double moveFrom = 270;
  int calPhase = 0;  // 1: opening, 2: closing during a calibration
  bool calibrated = true, initialized = true, obstacle = false;
  std::optional<int> obstacleAt;

  // light, heater
  bool light = false, lightKilled = false, lightTimedOut = false;
  int brightness = 0, selected = 1000;
  SimClock::time_point lightOnAt;
  int heater = 0;
  double temperature = 6.5;
  int64_t ownership = 1;
  std::optional<std::string> statusOverride;

  // stored settings
  std::map<std::string, int> values;
  std::array<int, 18> asiair{};
  std::array<NamedPresetState, 7> presets;
  uint32_t revision = 1;
  int presetCursor = 0;  // where the physical button's next press starts
  std::optional<std::string> configBackup;

  // mailbox
  ModuleHandler module;
  uint32_t accSession = 0;
  uint32_t mbId = 0, mbLen = 0;
  std::string mbReq, mbState = "idle", mbAnswer;
  bool mbJob = false;
  uint64_t mbSeq = 0;

  // bulk stream
  BulkSink sink;
  uint32_t bSession = 0, bAccepted = 0, bStored = 0, bRecords = 0, bRepeated = 0, bEmpty = 0, bCrc = 0;
  std::deque<std::string> bBuf;
  uint32_t bBuffered = 0;
  bool bReceiving = false;
  uint64_t bEpoch = 0;
  SimClock::time_point bNextDrain;

  // firmware images
  std::function<std::string(std::string_view)> imageVersion;
  struct Staged {
    std::string token, version;
  };
  std::optional<Staged> staged;

  // input parser
  bool inFrame = false;
  std::string frame;
  enum class DataKind { None, Upload, Stage, Bulk };
  struct Data {
    DataKind kind = DataKind::None;
    size_t len = 0;
    std::string buf, md5;
    uint32_t session = 0, offset = 0, crc = 0;
    SimClock::time_point last;
  } data;

  // output
  struct Chunk {
    SimClock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> out;
  SimClock::time_point lastDue;

  // hooks and scripted replies
  std::map<uint64_t, std::function<void()>> wakeHooks;
  uint64_t nextHook = 1;
  void callHooks(std::unique_lock<std::mutex>& lk);  // unlocks
  std::function<void(std::string_view)> commandHook;
  struct Override {
    std::string prefix, reply;
    bool execute = false;
  };
  std::vector<Override> overrides;

  // ---- helpers (mu held) ----
  bool present(SimClock::time_point now) const;
  static std::string otherSerial(const std::string& serial);
  void tick(SimClock::time_point now);
  std::optional<SimClock::time_point> nextWake() const;
  void schedule(const Reply& r, SimClock::time_point now, bool faults);
  void touch() {
    wake = true;
    ++changes;
  }
  std::string newBootId();
  void restartNow(SimClock::time_point now, std::optional<std::string> newVersion);
  void armRestart(SimClock::time_point now);
  void resetMailbox();
  void resetBulk(uint32_t session);
  std::string takeDue(SimClock::time_point now);

  // cover model
  double posAt(SimClock::time_point now) const;
  int position(SimClock::time_point now) const;
  void settleMotion(SimClock::time_point now);
  void startMove(int to, SimClock::time_point now);
  void stopMove(SimClock::time_point now);
  int operationState(SimClock::time_point now) const;
  std::string statusLine(SimClock::time_point now) const;

  // commands (panel_commands.cpp)
  void loadDefaults();
  bool lacks(std::string_view name) const;
  Reply execute(std::string_view frame, SimClock::time_point now);
  Reply finishData(SimClock::time_point now);
  std::string versionOf(std::string_view image) const;

  // module link thread
  void linkLoop(std::stop_token st);
  std::jthread link;  // last member: stopped and joined before the rest goes
};

}  // namespace nx7::sim
