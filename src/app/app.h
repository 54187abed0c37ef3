#pragma once
// The one object the page talks to: bound methods by name, events out.
#include <filesystem>
#include <atomic>
#include <functional>
#include <sys/types.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/shell_iface.h"
#include "backend/backend.h"
#include "httpd/listen.h"

namespace nx7::panel {
class Panel;
}
namespace nx7::alpaca {
class Server;
}

namespace nx7::app {

inline constexpr const char* kVersion = "2.0.0";
inline constexpr const char* kUserAgent = "VLM-NX7-ControlPanel/2.0.0";
// The update server's default address is a setting of the build.
#ifndef NX7_DEFAULT_REPOSITORY
#define NX7_DEFAULT_REPOSITORY "https://updates.velmora.com"
#endif

// The program replaces itself with a verified newer AppImage unless the build turns
// that off (distribution packages are updated by the system's package manager).
#ifndef NX7_SELF_UPDATE
#define NX7_SELF_UPDATE 1
#endif
inline constexpr bool kSelfUpdate = NX7_SELF_UPDATE != 0;
// The maker's own web addresses that OpenDownloadPage may open (settings of the build).
#ifndef NX7_MAKER_SITE
#define NX7_MAKER_SITE "https://www.velmora.com/"
#endif
#ifndef NX7_MAKER_SITE_ALT
#define NX7_MAKER_SITE_ALT "https://velmora.com/"
#endif
#ifndef NX7_MAKER_DOWNLOADS
#define NX7_MAKER_DOWNLOADS "https://downloads.velmora.com/"
#endif

// True when address may be opened as one of the maker's pages: it begins with one of
// the maker's addresses of the build.
bool IsMakerPage(const std::string& address);

using EmitFn = std::function<void(const std::string& name, const json& payload)>;

class App {
 public:
  App(std::unique_ptr<backend::Backend> be, Dialogs& dialogs);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window title for the backend.
  static std::string title(const std::string& backendName);

  // Called once by the host before the page runs. args are the command-line
  // arguments after the program path. dataDir overrides the data folder (tests).
  void startup(Shell* shell, const std::vector<std::string>& args,
               std::optional<std::filesystem::path> dataDir = std::nullopt);
  // Runs one bound method; the error text is what the page shows.
  CallResult call(const std::string& method, const json& args);
  // False keeps the window open.
  bool beforeClose();
  // A second start of the program handed over its arguments and working folder.
  void secondInstance(const std::vector<std::string>& args, const std::string& cwd);
  // Closes the panel service (also done by the destructor, which then also waits
  // for the service's own tasks).
  void shutdown();

  // Open dialog, then the file's base name and bytes; none when cancelled; a file
  // above limit fails with "<name> is too large".
  Result<std::optional<std::pair<std::string, std::string>>> readChosen(const std::string& title,
                                                                         const std::string& filterName,
                                                                         const std::string& pattern, size_t limit);

  // Replaces the shell's emitter (tests).
  void setEmitFn(EmitFn fn);
  void emit(const std::string& name, const json& payload);

  ActivityLog& log() { return log_; }

  // The bound methods, and those whose feature is not built yet.
  static std::vector<std::string> methodNames();
  static std::vector<std::string> unavailableMethods();
  static std::string appUpdateMode();

  const std::string& backendName() const { return backendName_; }
  // Empty when the run has none (set by startup).
  const std::filesystem::path& dataDir() const { return dataDir_; }
  panel::Panel* panel() { return p_.get(); }

  // --alpaca: serves the open panel to Alpaca clients at this address for this run
  // (after startup); the App setting is left as it is.
  Result<> serveAlpaca(const httpd::Listen& l);
  // The Alpaca server's state and setting, as the page reads them.
  json alpacaState();

 private:
  class Events;
  struct Method;
  static const std::vector<Method>& methods();

  // Bound methods of the shell's own.
  json info();
  void quit();
  void cancelRestore();
  Result<> saveLog();
  // The support file through the save dialog: {"saved", "name", "unavailable"}.
  core::Partial<json> saveSupport();
  Result<> saveText(const std::string& defaultName, const std::string& text);
  // The module's recording, redacted, through the save dialog; false when cancelled.
  Result<bool> saveModuleRecording();
  void uiLog(const std::string& text);
  Result<> openLogsFolder();

  void openPackageArg(const std::string& path);
  // Installs an earlier run never saw end: a warning line and a notice each, once.
  void reportUnfinishedInstalls();
  Result<std::optional<core::PackageView>> choosePackage();
  Result<core::UpdateCheck> checkUpdates();
  Result<core::PackageView> downloadUpdate();
  // The program's own update.
  Result<core::UpdateCheck> checkAppUpdate();
  Result<> openAppInstaller(const std::string& address);
  Result<> openDownloadPage(const std::string& address);
  // Save dialog, then the bytes written whole; false when cancelled.
  Result<bool> saveAs(const std::string& defaultName, const std::string& bytes);
  // The same, answering the chosen path ("" when cancelled).
  Result<std::string> saveChosen(const std::string& defaultName, const std::string& bytes);

  // Backups and configuration: files through the dialogs, the work in the panel service.
  Result<bool> exportBackup();
  core::Partial<std::optional<core::SaveResult>> restoreBackup();
  Result<core::ExportResult> exportConfiguration(bool panelOnly);
  // The chosen file is kept for the restore only when its check passed.
  Result<std::optional<core::RestorePlan>> preflightConfiguration();
  core::Partial<core::SaveResult> restoreConfiguration(const std::string& apPassword, const std::string& wifiPassword);

  // The local Alpaca server (alpaca.cpp): its setting file, start and stop.
  struct AlpacaSetting {
    bool enabled = false;
    bool network = false;  // every interface, not loopback only
    int port = 11111;
    std::string uniqueID;
  };
  void loadAlpacaSetting();
  Result<> saveAlpacaSetting(const AlpacaSetting& s);
  Result<json> setAlpaca(bool enabled, bool network);
  // Starts (or restarts) the server at l; none stops it. alpacaMu_ held.
  Result<> runAlpacaLocked(std::optional<httpd::Listen> l);
  void stopAlpaca();
  void alpacaObserve(const core::Status& s);

  std::unique_ptr<backend::Backend> be_;
  std::string backendName_;
  Dialogs& dialog_;
  std::unique_ptr<Events> events_;
  std::filesystem::path dataDir_;

  std::mutex emitMu_;
  Shell* shell_ = nullptr;
  EmitFn emitFn_;

  // After the emitter: its notice task emits until the log goes.
  ActivityLog log_;

  std::mutex restoreMu_;
  std::string restoreText_;

  // The coordinator that said READY (reaped when the program ends, should it be first).
  std::atomic<pid_t> coordinator_{0};

  // Last, so it goes first: the service's tasks log and emit through the members
  // above until they are joined (the destructor also ends it explicitly).
  std::unique_ptr<panel::Panel> p_;

  // Guards the setting, the run's address and its last error, and serialises start and stop.
  std::mutex alpacaMu_;
  AlpacaSetting alpacaSetting_;
  std::optional<httpd::Listen> alpacaListen_;  // where it serves, or should have
  bool alpacaOverride_ = false;               // --alpaca chose the address
  std::string alpacaError_;
  // The running server; copied out under its own lock, since statuses reach it from
  // the service's threads while a stop waits for its calls into the service.
  std::mutex alpacaPtrMu_;
  std::shared_ptr<alpaca::Server> alpaca_;
};

}  // namespace nx7::app
