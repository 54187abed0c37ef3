#pragma once
// The panel service: owns the backend, the open device and the busy rule; every
// user action on a panel passes through here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "core/partial.h"
#include "core/context.h"
#include "core/device.h"
#include "core/records.h"
#include "core/tasks.h"
#include "fwpkg/fwpkg.h"
#include "panel/install.h"
#include "panel/known.h"
#include "panel/module_calls.h"

namespace nx7::session {
class Session;
}

namespace nx7::panel {

using core::Result;

// The service's event sink; the application shell implements it.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Device(const core::DeviceInfo& d) = 0;
  virtual void Flash(const core::FlashEvent& e) = 0;
  virtual void Log(const core::LogLine& l) = 0;
  virtual void Lost(const std::string& reason) = 0;
  virtual void Status(const core::Status& s) = 0;
};

inline constexpr const char* kNotConnected = "not connected";

// Busy names of the exclusive operations.
inline constexpr const char* kBusyConnecting = "connecting";
inline constexpr const char* kBusyReconnecting = "reconnecting";
inline constexpr const char* kBusyCalibration = "calibration";
inline constexpr const char* kBusyFirmware = "firmware update";
inline constexpr const char* kBusyRestoring = "restoring settings";
inline constexpr const char* kBusyRecovery = "recovery install";
inline constexpr const char* kBusyModuleRecovery = "module recovery";
inline constexpr const char* kBusyInstaller = "downloading Control Panel installer";

class Panel;
class RestoreRun;
struct InstallProbe;

// The waits of a module install; tests shorten them.
struct ModuleInstallTiming {
  core::Duration validate = std::chrono::seconds(90);        // "update.status" until validated
  core::Duration statusPoll = std::chrono::milliseconds(300);
  core::Duration reconnectPanel = std::chrono::seconds(120);  // a new accessory session after the commit
  core::Duration accessoryPoll = std::chrono::seconds(1);
  core::Duration reconnectNet = std::chrono::seconds(120);    // reopening over the network after the update
  core::Duration netRound = std::chrono::seconds(2);
};

// The envelope a module's update state accepts, and its format name.
Result<std::pair<std::string, std::string>> componentEnvelope(const json& update, const sysbundle::Bundle& b,
                                                              unsigned flags);
// The panel's accessory session ("GACC" "session" while "mode" is "WIFI"); "" otherwise.
std::string accessorySession(session::Session& sess);

// How the Wi-Fi module is reached: its caller, and the USB session when the call
// goes through the panel's mailbox.
struct ModuleRoute {
  Caller caller;
  std::shared_ptr<session::Session> sess;
};
// The open device's route to its Wi-Fi module, or why it has none.
Result<ModuleRoute> callerOf(const std::shared_ptr<core::Device>& dev);

// The emitter handed to one connection attempt. It forwards a device's events
// only while that device is (or is becoming) the open one.
class Relay final : public core::Emitter {
 public:
  Relay(Panel& p, std::string id, std::string route) : p_(p), id_(std::move(id)), route_(std::move(route)) {}
  void Device(const core::DeviceInfo& d) override;
  void Log(const core::LogLine& l) override;
  void Lost(const std::string& reason) override;
  void Status(const core::Status& s) override;

  const std::string& id() const { return id_; }
  const std::string& route() const { return route_; }

 private:
  friend class Panel;
  bool currentLocked() const;  // Panel::mu_ held
  Panel& p_;
  const std::string id_;
  const std::string route_;
  core::Device* dev_ = nullptr;  // the slot; guarded by Panel::mu_
};

class Panel {
 public:
  Panel(backend::Backend& be, Events& ev, std::string dataDir, std::string userAgent);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Ends the service: cancels its context and closes the open device.
  void Close();

  core::Status Status();
  std::string Busy();

  Result<> OpenCover();
  Result<> CloseCover();
  Result<> Stop();
  // True: the cover must be closed first (the page asks the user).
  Result<bool> LightOn(int64_t brightness, bool closeFirst);
  Result<> LightOff();
  Result<> SetBrightness(int64_t brightness);
  Result<> SetHeater(int64_t mode);
  void Refresh();

  core::Partial<std::string> Calibrate();
  Result<> CalibrateManual(int64_t open, int64_t closed);
  Result<> Reboot();
  Result<std::string> Debug();
  Result<std::string> MotorDebug();
  Result<core::Settings> ReadSettings();
  core::Partial<core::SaveResult> SaveSettings(const core::Settings& s);
  Result<core::Settings> ResetDefaults();
  Result<core::Presets> ReadPresets();
  Result<core::PresetResult> SavePreset(const core::PresetEdit& e);
  Result<> SaveBackup();
  // The console: USB only.
  Result<std::string> Command(const std::string& line);

  // ---- backups and configuration restores (restore.cpp) ----
  // The panel settings file of the open panel and its suggested name.
  Result<std::pair<std::string, std::string>> ExportBackup(const std::string& appVersion);
  core::Partial<core::SaveResult> RestoreBackup(const std::string& text);
  // The snapshot the panel keeps in its own storage (written by SaveBackup).
  Result<std::string> ReadPanelBackup();
  // The combined configuration of the panel and its Wi-Fi module, and its suggested name.
  Result<std::pair<std::string, std::string>> ExportSystem();
  // Checks a configuration file against the open pair and says what a restore changes.
  Result<core::RestorePlan> PreflightRestore(const std::string& text);
  // What a restore wrote comes back with its error: a stopped restore leaves it written.
  core::Partial<core::SaveResult> RestoreSystem(const std::string& text, const std::string& apPassword, const std::string& wifiPassword);

  // ---- the Wi-Fi module (module.cpp); replies come redacted, except the password ----
  Result<json> ModuleState(const std::vector<std::string>& sections);
  Result<json> ModuleOp(const std::string& operation, const json& args);
  Result<> ModuleSettings(const json& settings);
  Result<std::string> RevealAPPassword();
  Result<json> ModuleRecording();

  // ---- firmware packages and updates (update.cpp) ----
  // Proves the bytes and makes them the loaded package; a refused file changes nothing.
  Result<core::PackageView> LoadPackage(const std::string& name, std::string data);
  std::optional<core::PackageView> Package();
  // The loaded package itself; never modified once loaded.
  std::shared_ptr<const fwpkg::Package> loadedPackage();
  // "<panel version> (<name>)" when the loaded package carries a recovery image.
  std::string RecoveryImage();
  core::Source UpdateSource();
  Result<core::Source> SetUpdateSource(const core::Source& s);
  Result<core::UpdateCheck> CheckUpdates(const std::string& current);
  using DownloadProgress = std::function<void(int64_t done, int64_t total)>;
  Result<core::PackageView> DownloadUpdate(const DownloadProgress& progress);

  // ---- firmware installs (plan.cpp, install.cpp, install_usb.cpp, install_module.cpp) ----
  // The plan for the loaded package, or what an install without one would do.
  core::FirmwareTarget Target();
  core::FirmwareTarget Plan(bool reinstallPanel, bool reinstallModule);
  Result<core::FlashResult> Flash(bool withoutBackup);
  Result<core::FlashResult> FlashSystem(const core::FlashOptions& o);
  // Writes back the settings backup of the last install on this connection.
  Result<core::SaveResult> RestoreSettings();
  // The installs the program never saw end (read once at start; later calls: none).
  std::vector<json> UnfinishedInstalls();
  Journal& journal() { return journal_; }

  // ---- devices and cards (devices.cpp) ----
  Result<std::vector<core::DeviceCard>> Devices();
  void Forget(const std::string& cardID);
  Result<> SetModuleExpectation(const std::string& cardID, const std::string& value);
  // The remembered devices (a copy).
  std::map<std::string, Known> known();

  // ---- the network search (search.cpp) ----
  // A search the user started; returns when it ended (or was cancelled).
  core::NetSearch SearchNetwork();
  // Ends the running search and every manual search still waiting to run.
  void CancelSearch();
  core::NetSearch NetSearchState();
  // Probes one host now; once found, every later search probes it too.
  Result<core::NetDevice> AddHost(const std::string& text);
  // The pause between the end of a background search and the next (20 s); tests shorten it.
  void setSearchPause(std::chrono::milliseconds pause);

  // ---- connecting and reconnecting (connect.cpp) ----
  Result<std::optional<core::DeviceInfo>> ConnectRoute(const std::string& cardID, const std::string& route);
  // Closes the open device (ignored while an install runs) and ends a reconnect.
  void Disconnect();
  // The open device's description, enriched for the page; none when closed.
  std::optional<core::DeviceInfo> Device();
  Result<std::vector<core::PortInfo>> Ports();

  // A relay for one attempt and the installation of the device it opened (any open
  // device is closed first). sess is the same object when the device is a USB session.
  std::shared_ptr<Relay> newRelay(const std::string& cardID, const std::string& route);
  void install(const std::shared_ptr<Relay>& relay, std::shared_ptr<core::Device> dev,
               std::shared_ptr<session::Session> sess, const core::PortInfo& port);

  // Exclusive operations (see the busy names above).
  Result<> acquire(const std::string& name);
  // Clears the busy name only when it is still name: a holder never clears another's.
  void release(const std::string& name);
  // A busy name held for one scope and released on every way out of it.
  class BusyHold {
   public:
    BusyHold(BusyHold&& o) noexcept : p_(std::exchange(o.p_, nullptr)), name_(std::move(o.name_)) {}
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;
    BusyHold& operator=(BusyHold&&) = delete;
    ~BusyHold() {
      if (p_) p_->release(name_);
    }

   private:
    friend class Panel;
    BusyHold(Panel* p, std::string name) : p_(p), name_(std::move(name)) {}
    Panel* p_;
    std::string name_;
  };
  Result<BusyHold> hold(const std::string& name);

  // The waits of a firmware install; tests shorten them.
  void setInstallTiming(const InstallTiming& t);
  // The reconnect's round and limit (700 ms and 30 s); tests shorten them.
  void setReconnectTiming(std::chrono::milliseconds round, std::chrono::milliseconds limit);
  void setModuleInstallTiming(const ModuleInstallTiming& t);

  const core::Context& context() const { return ctx_; }
  backend::Backend& backend() { return be_; }
  const std::string& dataDir() const { return dataDir_; }

  // A log line of the service itself (kind "info", "warn", "error").
  void info(const std::string& kind, const std::string& text);
  void pushStatus();

 private:
  friend class Relay;
  friend class RestoreRun;
  friend struct InstallProbe;  // the install tests reach the steps of an install

  Result<std::shared_ptr<core::Device>> device();
  Result<std::shared_ptr<session::Session>> usb();
  // The device plus its Service capability (the device keeps the capability alive).
  Result<std::pair<std::shared_ptr<core::Device>, core::Service*>> service();
  template <class F>
  auto withService(F&& f) -> decltype(f(std::declval<core::Service&>()));
  void setBusy(const std::string& name);
  core::DeviceInfo enrichLocked(core::DeviceInfo d) const;
  // install, but only when allowedLocked (run under mu) says so; false: nothing changed.
  bool installIf(const std::shared_ptr<Relay>& relay, std::shared_ptr<core::Device> dev,
                 std::shared_ptr<session::Session> sess, const core::PortInfo& port,
                 const std::function<bool()>& allowedLocked);
  void closeCurrent();
  // Closes a device from a task of the service: a device's own thread (which
  // reports its loss) must never be the one that closes it.
  void closeLater(std::shared_ptr<core::Device> dev, std::shared_ptr<Relay> relay);
  // Runs fn as a task owned (and finally joined) by the service.
  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

  // devices.cpp
  void loadKnown();
  void saveKnownLocked();
  std::string rememberLocked(const std::string& route, const std::string& address, const core::DeviceInfo& d);
  // The card id of a panel port: "panel:" + its serial, else that of the panel
  // remembered on this port, else "usb:" + its name.
  std::string portCardIDLocked(const core::PortInfo& port) const;

  // update.cpp
  void loadUpdateSource();
  // The highest release sequence accepted from the current source, from
  // update-seen.json (none for another source or no file).
  void loadSeenSequence();
  // Remembers a newly accepted sequence for the current source; mu_ held.
  Result<> saveSeenSequenceLocked(int64_t sequence);

  // plan.cpp
  core::FirmwareTarget planFor(const std::shared_ptr<const fwpkg::Package>& pkg,
                               const std::shared_ptr<core::Device>& dev, const std::string& expectation,
                               bool reinstallPanel, bool reinstallModule);
  std::string moduleVersion(const std::shared_ptr<core::Device>& dev, const core::DeviceInfo& info);

  // install.cpp: the entry and what both routes share
  Result<core::FlashResult> flashSystemOwned(const core::FlashOptions& o);
  InstallContext installContext();
  bool stillPinned(const InstallContext& c);
  void flashEvent(const std::string& stage, const std::string& state, int64_t percent, const std::string& message);
  // The backup file path in backups/.
  Result<std::string> saveSnapshot(const session::Snapshot& snap);
  // The settings check of a USB install (the snapshot becomes the connection's backup).
  void compareAfterUpdate(core::FlashResult& r, const std::optional<session::Snapshot>& snap);

  // install_usb.cpp
  Result<core::FlashResult> flashUSB(const core::FirmwareTarget& t, bool withoutBackup, bool reinstallPanel,
                                     bool reinstallModule, const InstallContext& c);

  InstallTiming installTiming();
  // True when the card's USB port is listed within limit; with waitGone, first until it
  // has dropped off (a bounded wait of its own).
  bool waitPort(const std::string& cardID, std::chrono::milliseconds limit, bool waitGone);
  Result<core::DeviceInfo> reopenUSB(const std::string& cardID, const core::PortInfo& port);
  // The panel did not confirm the activation: the result text and what was read.
  std::pair<std::string, std::optional<core::DeviceInfo>> reconcilePanel(const std::shared_ptr<session::Session>& sess,
                                                                         const std::string& cardID,
                                                                         const std::string& expected,
                                                                         const core::Error& err,
                                                                         const InstallContext& c);
  Result<core::DeviceInfo> sessDevice();

  // install_module.cpp
  Result<core::FlashResult> flashNetwork(const core::FirmwareTarget& t, bool withoutBackup, bool reinstallPanel,
                                         bool reinstallModule, const InstallContext& c);
  std::string moduleUSB(const std::shared_ptr<session::Session>& sess, const sysbundle::Bundle& bundle,
                        bool reinstall, const InstallContext& c);
  // The module state through the open device's caller (no busy rule: the install holds it).
  Result<json> moduleStateOf(const core::DeviceInfo& info);
  ModuleInstallTiming moduleInstallTiming();

  // module.cpp
  Result<ModuleRoute> moduleCaller();
  // The module a state read saw: the session learns it, the card expects it.
  void moduleSeen(const json& reply, const std::shared_ptr<session::Session>& sess,
                  const std::shared_ptr<core::Device>& noted, const std::string& cardID);

  // search.cpp
  std::vector<std::string> hosts();
  void discoveryLoop();
  void backgroundSearch();
  core::NetSearch search(bool manual, uint64_t gen);
  core::NetSearch cancelledLocked();
  void releaseSearchToken();
  void mergeNetLocked(const core::NetDevice& find);

  // connect.cpp
  // How an open was started: a user's connect, or the automatic reconnect of a card.
  enum class OpenBy { User, Reconnect };
  std::optional<core::PortInfo> portFor(const std::string& cardID);
  void markExplicit(const std::string& cardID, const std::string& route);
  // The reconnect of a lost USB link, in a task of its own; token names this attempt
  // (set where the lost device was cleared) and ends it once replaced or cleared.
  void autoReconnect(uint64_t token, const std::string& cardID, const std::string& reason, bool allowNetwork);
  Result<core::DeviceInfo> openUSB(const std::string& cardID, const core::PortInfo& port, OpenBy by,
                                   uint64_t token);
  // bindPanel: a card of a panel opens only where the module reports that panel.
  Result<core::DeviceInfo> openWiFi(const std::string& cardID, const std::string& address, OpenBy by,
                                    uint64_t token, bool bindPanel = true);
  // The user chose USB for this card (a reconnect then never tries the network).
  bool explicitUSB(const std::string& cardID);
  // The address of the card's usable network route; "" when it has none.
  std::string netRoute(const std::string& cardID);

  backend::Backend& be_;
  Events& ev_;
  const std::string dataDir_;
  const std::string ua_;
  core::Context ctx_;

  std::mutex mu_;
  std::shared_ptr<core::Device> dev_;
  std::shared_ptr<Relay> relay_;  // the open device's relay; outlives the device's close
  std::shared_ptr<session::Session> sess_;
  core::PortInfo port_;
  std::string busy_;
  std::string reconnect_;        // card of the running automatic reconnect
  uint64_t reconnectToken_ = 0;  // its attempt; 0: none runs
  uint64_t reconnectSeq_ = 0;
  std::string cardID_;
  std::string route_;
  std::chrono::milliseconds reconnectRound_{700};
  std::chrono::milliseconds reconnectLimit_{30000};
  InstallTiming installTiming_;
  std::vector<core::PortInfo> ports_;
  std::vector<core::NetDevice> net_;
  // The search token: held while a search runs. searchCv_ wakes waiters when it is
  // given back, when a cancel moves cancelGen_ on and when the service ends.
  bool searchHeld_ = false;
  std::condition_variable searchCv_;
  uint64_t cancelGen_ = 0;
  std::optional<core::Context> searchCtx_;  // the running search's context
  std::string searching_;                   // "background", "manual" or ""
  int manualWait_ = 0;
  core::NetSearch netSearch_;
  std::vector<std::string> extraHosts_;
  // Finds AddHost merged while the running search runs: its end keeps them.
  std::vector<core::NetDevice> addedFinds_;
  std::chrono::milliseconds searchPause_{20000};
  std::map<std::string, Known> known_;
  // A version-1 devices.json not yet kept as devices.json.v1: it is not replaced before.
  std::optional<std::string> v1Pending_;
  std::shared_ptr<const fwpkg::Package> pkg_;
  core::Source source_;
  uint64_t checkID_ = 0;
  std::optional<core::UpdateManifest> manifest_;
  // The highest firmware catalog sequence accepted from source_: a mirror that
  // replays an older catalog cannot hide a newer release.
  std::optional<int64_t> seenSequence_;
  std::string appPage_;
  // Held for reading by downloads and for writing by a source change (not mu_).
  std::shared_mutex updateMu_;

  // The settings backup of the last install on this connection.
  std::optional<session::Snapshot> snapshot_;
  ModuleInstallTiming moduleTiming_;
  Journal journal_;
  std::optional<std::vector<json>> unfinished_;  // read at start, handed out once

  // Last member: its tasks are joined before any field they use goes away.
  core::TaskGroup tasks_{"nx7-panel-task"};
};

}  // namespace nx7::panel
