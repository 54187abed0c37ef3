#pragma once
// Simulated NX7 panel firmware: a byte-level model of the panel's side of the USB
// serial protocol, used in-process by the mockup (PanelTransport) and on a
// pseudo-terminal by tests of the real serial code (PtyPanel).
//
// API summary
//   Panel p({.product = 1});            // options: product, legacy, versions, speed, ...
//   Wire (host side of the USB link):
//     p.Feed(bytes)                      bytes received from the host ("[GPOS]", upload data ...)
//     p.TakeDue()                        output bytes whose time has come (non-blocking)
//     p.NextWake()                       when output or an internal event is next due
//     p.Read(gen, deadline, stop)        blocking: waits on a condition for due output
//     p.Write(gen, bytes) / p.Drain(gen) as Feed / dropping due output, for one USB connection
//     p.LinkGen()                        USB connection generation; restart or vanish bumps it,
//                                        so an old connection sees write/read errors
//     p.AddWakeHook(fn) / RemoveWakeHook called (without locks) when output or state changed
//   In-process: p.Command("GPOS") → "(270)"  one command, reply text at once, no wire faults
//   State: p.State() copy; setters for tests and the mockup (status line, identity,
//     temperature, calibration, end positions, motor, obstacle, position, presets by a
//     second writer, ownership, command hook, one-shot reply overrides)
//   Module: SetModuleHandler(fn) (mailbox requests; none = no module), ModuleReconnected(),
//     BindBulk(id)/UnbindBulk() (the module binds the session it announced, e.g. from its
//     "update.begin" handler), SetBulkSink(fn) (bytes the panel passes on to the module)
//   Firmware: SetImageVersionReader(fn), Restart(), EnterBootMode(), ExitBootMode(version)
//   Faults: SetFault(Fault::Mute|Garbage|HalfReply|Noise|Vanished|Unplugged|PresetWrites, on),
//     install faults SetFault(Fault::UpdateRefused|AckLost|NeverBack|OldVersion|KeepsBootId|OtherPanel, on),
//     SetReplyDelay(d), InjectStale(bytes)
//   Links: PanelTransport::Open(panel, name) (sim/panel_transport.h) is the in-process
//     transport::Transport; PtyPanel::Open(panel) (sim/pty_panel.h) serves it on a pty.
//
// The panel answers exactly the protocol the program relies on; every other command
// answers "!100)" (unknown command). Time runs on the steady clock: a cover move of
// 270 units takes 270 / speed seconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nx7::sim {

using SimClock = std::chrono::steady_clock;

struct PanelOptions {
  int product = 1;      // 1..5 (others behave as an unknown model with a motor and a light)
  bool legacy = false;  // firmware 1.0.14.2 and older: no GCAP, GSID, GBID, GOWN, GLBS, ...
  std::string board = "Velmora.NX7";
  std::string version;  // empty: "1.1.4.0" (v2) or "1.0.14.2" (legacy)
  std::string serial = "E6614C311B7A8F2D";
  bool namedPresets = true;  // v2: named-preset record (GCAP presets=1)
  bool staging = true;       // v2: USTG/UCMT (GCAP staging=1)
  bool bridge = true;        // v2: module mailbox and bulk stream (GCAP bridge=1)
  bool calibrated = true;
  bool motorInitialized = true;
  int position = 270;  // cover starts closed
  double speed = 90.0;  // cover units per second
  double bulkRate = 92160.0;  // bytes per second the panel passes to the module; 0 = at once
  std::chrono::milliseconds replyDelay{0};
  std::chrono::milliseconds restartTime{1500};  // silent (off the bus) while restarting
  std::chrono::milliseconds restartDelay{50};   // from the last reply before a restart to the restart
  std::chrono::milliseconds dataIdle{2000};     // upload/bulk data that stops this long is cut off
  size_t maxImage = 1u << 20;                   // larger uploads answer "!202)"
  int brightnessMax = 4096;                      // GCAP brightness_max
  std::set<std::string> missing;  // extra four-letter commands this firmware lacks (answer "!100)")
};

enum class Fault {
  Mute,       // firmware hung: input ignored, nothing answered
  Garbage,    // replies replaced by bytes that never complete a reply
  HalfReply,  // only the first half of each reply is sent
  Noise,      // stray bytes before each reply
  Vanished,   // off the bus: connections fail (PtyPanel closes its master)
  Unplugged,  // USB cable out: USB connections fail, the panel and its module run on
  PresetWrites,  // preset writes (SNPR, SLPV) are refused; everything else still works
  // Firmware installs:
  UpdateRefused,  // a staged or uploaded image is refused once received ("!(...)"); nothing changes
  AckLost,        // the commit or upload is carried out, but its answer never comes
  NeverBack,      // after a restart the panel stays off the bus (until the fault is cleared)
  OldVersion,     // a restart keeps the running version, whatever was installed
  KeepsBootId,    // a restart keeps the boot id
  OtherPanel,     // after a restart another panel (other serial) answers on the port
  SettingsReads,  // the button presets cannot be read (GLPV refused): no settings backup can be made
};

struct NamedPresetState {
  bool active = false;
  int value = 0;
  std::string name;
};

// A copy of the model's state, for tests and the mockup.
struct PanelState {
  int product = 1;
  bool legacy = false;
  std::string board, version, serial, bootId;
  uint64_t boots = 0;  // restarts so far
  bool present = true;  // on the bus (not restarting, vanished or in boot mode)
  bool bootMode = false;
  int position = 270, target = 270;
  bool moving = false;
  int operationState = 0;  // GOPS
  bool calibrated = true, motorInitialized = true, obstacle = false, calibrating = false;
  bool light = false;
  int brightness = 0, selected = 0;
  int heater = 0;
  double temperature = 0;
  int64_t ownership = 1;
  int presetCursor = 0;  // the physical button's preset, 0..6
  std::string statusLine;  // GSTA as it would answer now
  std::map<std::string, int> settings;  // read command → value (GMJO ... GCPU, GCLO)
  std::vector<int> asiairPresets;       // 18
  uint32_t presetRevision = 1;
  std::vector<NamedPresetState> presets;  // 7
  std::string accessoryMode;  // "WIFI" with a module, else "NONE"
  uint32_t accessorySession = 0;
  std::optional<std::string> stagedToken;
  // Bulk stream.
  uint32_t bulkSession = 0, bulkAccepted = 0, bulkBuffered = 0, bulkStored = 0, bulkCrcErrors = 0;
};

// Mailbox requests go to the module: the answer bytes, or none when the outcome is
// unknown (the module did not answer). Called on the panel's module-link thread.
using ModuleHandler = std::function<std::optional<std::string>(const std::string& request)>;
// Bytes the panel passes on to the module for bulk session `session`; false = the
// module takes nothing now (the panel tries again shortly).
using BulkSink = std::function<bool(uint32_t session, std::string_view bytes)>;

class Panel {
 public:
  explicit Panel(PanelOptions opt = {});
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // ---- wire ----
  void Feed(std::string_view bytes);
  std::string TakeDue();
  std::optional<SimClock::time_point> NextWake();
  struct ReadResult {
    std::string bytes;
    bool gone = false;  // the connection of that generation no longer exists
  };
  // Waits until output is due, the deadline passes, the connection goes or stop is requested.
  ReadResult Read(uint64_t gen, SimClock::time_point deadline, std::stop_token stop = {});
  bool Write(uint64_t gen, std::string_view bytes);  // false: the connection is gone
  bool Drain(uint64_t gen);                          // drops output already due; false: gone
  uint64_t LinkGen();
  bool Present();
  // Hooks run without the panel's lock whenever output or state changed.
  uint64_t AddWakeHook(std::function<void()> hook);
  void RemoveWakeHook(uint64_t id);

  // One command without brackets, its whole reply at once (long replies included);
  // no faults, no delays. Empty for a command that answers nothing.
  std::string Command(std::string_view command);

  // ---- state ----
  PanelState State();
  void SetStatusLine(std::optional<std::string> line);  // GSTA answers this text verbatim
  void SetIdentity(std::string board, std::string version);
  void SetSerial(std::string serial);
  void SetTemperature(double celsius);
  void SetCalibrated(bool on);
  // A calibration found other cover ends (GOPU, GCPU); any values, as a servo may report them.
  void SetEndPositions(int open, int closed);
  void SetMotorInitialized(bool on);
  void SetObstacleAt(std::optional<int> position);  // a closing cover stops there
  void SetPosition(int position);                    // cover put there at rest
  void SetPresetCursor(int slot);                    // the physical button moved on (0..6)
  // A second writer (buttons, the module's page) edits a preset: the revision moves on.
  void ExternalPresetEdit(int slot, bool active, int value, std::string name);
  void BumpOwnership();
  // Called (without locks) with each command frame before it runs.
  void SetCommandHook(std::function<void(std::string_view command)> hook);
  // The next command starting with prefix answers `reply` instead ("" = nothing); with
  // execute the command still takes effect (its own reply is dropped).
  void OverrideNext(std::string prefix, std::string reply, bool execute = false);

  // ---- module behind the panel ----
  void SetModuleHandler(ModuleHandler handler);  // empty: no module fitted
  void ModuleReconnected();                      // new accessory session
  void BindBulk(uint32_t session);
  void UnbindBulk();
  void SetBulkSink(BulkSink sink);

  // ---- firmware ----
  // Version of an uploaded image; default: text after "NX7FW-VERSION=" in the image,
  // or the running version when the marker is absent. Runs under the panel's lock:
  // it must not call back into the panel.
  void SetImageVersionReader(std::function<std::string(std::string_view image)> reader);
  void Restart();
  void EnterBootMode();  // off the bus until ExitBootMode
  void ExitBootMode(std::optional<std::string> newVersion = std::nullopt);

  // ---- faults ----
  void SetFault(Fault f, bool on);
  bool FaultOn(Fault f);
  void SetReplyDelay(std::chrono::milliseconds d);
  void InjectStale(std::string bytes);  // queued at once, as bytes waiting in the port

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nx7::sim
