/*
 * Connects the page, the panel service and the window: call() finds a named method in one table
 * and runs it on the App, the Panel or the Backend, while service events come back through
 * App::Events to the activity log and emit(). startup() has to run before calls can work, because
 * it settles the data folder and creates the Panel that nearly everything here uses. shutdown()
 * closes the Panel before the Alpaca server and then drops the window. Files the user picks pass
 * through readChosen() and saveChosen(), which treat a cancelled dialog as an empty result and not
 * as an error. emitMu_ guards the event targets, and restoreMu_ guards the configuration text kept
 * between its check and its restore.
 */
#include "app/app.h"

#include <sys/wait.h>

#include <cstdlib>
#include <tuple>

#include "app/binder.h"
#include "app/coordinator.h"
#include "app/platform.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "panel/backup.h"
#include "panel/panel.h"
#include "sysbundle/signature.h"

namespace nx7::app {

namespace fs = std::filesystem;
using core::fail;

namespace {

constexpr size_t kMaxUiNote = 2000;
// 8 MiB, applied both to packages chosen in the dialog and to those named as program arguments.
constexpr size_t kPackageLimit = 8388608;

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Expects bare line feeds: each one gets a carriage return in front, whatever character came
// before it. The extra sixteenth in reserve() is only a guess at the number of lines; more lines
// just make the string grow.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What bound methods run on; each picks its own by type.
using Targets = std::tuple<App&, panel::Panel&, backend::Backend&>;

// Fixes the target tuple, so that a table entry needs to name only a member function or a lambda.
template <class F>
Bound<Targets> on(F f) {
  return bindMethod<Targets>(std::move(f));
}

}  // namespace

// ---- events sink ----

class App::Events final : public panel::Events {
 public:
  explicit Events(App& a) : a_(a) {}
  void Device(const core::DeviceInfo& d) override { a_.emit("device", d); }
  // The page gets each event, the log only some: "active" with Percent 40 is not logged, while
  // "active" with Percent -1 or another state is.
  void Flash(const core::FlashEvent& e) override {
    // Plain progress ticks are not worth a log line.
    if (!(e.State == "active" && e.Percent >= 0)) {
      a_.log_.record("FLASH " + e.Stage + " " + e.State + " " + e.Message);
    }
    a_.emit("flash", e);
  }
  void Log(const core::LogLine& l) override {
    // Lines marked Poll reach the page but stay out of the activity log, which they would
    // otherwise fill.
    if (!l.Poll) a_.log_.record(core::ToUpper(l.Kind) + " " + l.Text);
    a_.emit("log", l);
  }
  void Lost(const std::string& reason) override {
    a_.log_.record("ERROR connection lost: " + reason);
    a_.emit("lost", reason);
  }
  void Status(const core::Status& s) override {
    a_.alpacaObserve(s);
    a_.emit("status", s);
  }

 private:
  App& a_;
};

// ---- bound methods ----

struct App::Method {
  // The exact, case-sensitive text a caller passes to call().
  const char* name;
  Bound<Targets> run;  // empty: its feature is not built yet
};

const std::vector<App::Method>& App::methods() {
  using backend::Backend;
  using panel::Panel;
  // Built once, on the first call, and shared from then on. Lambdas stand where the call's
  // arguments differ from the Panel method's, as in ConnectDevice, which supplies an empty second
  // argument.
  static const std::vector<Method> table = {
      {"Info", on(&App::info)},
      {"Quit", on(&App::quit)},
      {"Devices", on(&Panel::Devices)},
      {"ConnectDevice", on([](Panel& p, const std::string& id) { return p.ConnectRoute(id, ""); })},
      {"ConnectRoute", on(&Panel::ConnectRoute)},
      {"Forget", on(&Panel::Forget)},
      {"SearchNetwork", on(&Panel::SearchNetwork)},
      {"CancelSearch", on(&Panel::CancelSearch)},
      {"NetSearchState", on(&Panel::NetSearchState)},
      {"AddHost", on(&Panel::AddHost)},
      {"Disconnect", on(&Panel::Disconnect)},
      {"Device", on(&Panel::Device)},
      {"GetStatus", on(&Panel::Status)},
      {"Refresh", on(&Panel::Refresh)},
      {"OpenCover", on(&Panel::OpenCover)},
      {"CloseCover", on(&Panel::CloseCover)},
      {"Stop", on(&Panel::Stop)},
      {"LightOn", on(&Panel::LightOn)},
      {"LightOff", on(&Panel::LightOff)},
      {"SetBrightness", on(&Panel::SetBrightness)},
      {"SetHeater", on(&Panel::SetHeater)},
      {"Calibrate", on(&Panel::Calibrate)},
      {"CalibrateManual", on(&Panel::CalibrateManual)},
      {"Reboot", on(&Panel::Reboot)},
      {"Command", on(&Panel::Command)},
      {"Debug", on(&Panel::Debug)},
      {"MotorDebug", on(&Panel::MotorDebug)},
      {"ReadSettings", on(&Panel::ReadSettings)},
      {"SaveSettings", on(&Panel::SaveSettings)},
      {"ResetDefaults", on(&Panel::ResetDefaults)},
      {"ReadPresets", on(&Panel::ReadPresets)},
      {"SavePreset", on(&Panel::SavePreset)},
      {"SaveBackup", on(&Panel::SaveBackup)},
      {"ReadPanelBackup", on(&Panel::ReadPanelBackup)},
      {"ExportBackup", on(&App::exportBackup)},
      {"RestoreBackup", on(&App::restoreBackup)},
      {"ExportConfiguration", on(&App::exportConfiguration)},
      {"PreflightConfiguration", on(&App::preflightConfiguration)},
      {"RestoreConfiguration", on(&App::restoreConfiguration)},
      {"CancelRestore", on(&App::cancelRestore)},
      {"ModuleState", on([](Panel& p, const json& sections) -> Result<json> {
         std::vector<std::string> names;
         if (!sections.is_null() && !sections.is_array()) return fail("ModuleState: argument 1 must be a list of texts");
         // A null argument passes the check above and has no elements to loop over, so it asks for
         // an empty list of names. One element that is not text fails the whole call.
         for (const auto& s : sections) {
           if (!s.is_string()) return fail("ModuleState: argument 1 must be a list of texts");
           names.push_back(s.get<std::string>());
         }
         return p.ModuleState(names);
       })},
      {"ModuleOp", on(&Panel::ModuleOp)},
      {"ModuleSettings", on(&Panel::ModuleSettings)},
      {"RevealAPPassword", on(&Panel::RevealAPPassword)},
      {"SaveModuleRecording", on(&App::saveModuleRecording)},
      {"Package", on(&Panel::Package)},
      {"ChoosePackage", on(&App::choosePackage)},
      {"RecoveryImage", on(&Panel::RecoveryImage)},
      {"Target", on(&Panel::Target)},
      {"Plan", on(&Panel::Plan)},
      {"Flash", on(&Panel::Flash)},
      {"FlashSystem", on(&Panel::FlashSystem)},
      {"RestoreSettings", on(&Panel::RestoreSettings)},
      {"ModulePorts", on(&Panel::ModulePorts)},
      {"RecoverModule", on(&Panel::RecoverModule)},
      {"Recover", on(&Panel::Recover)},
      {"UpdateSource", on(&Panel::UpdateSource)},
      {"SetUpdateSource", on(&Panel::SetUpdateSource)},
      {"CheckUpdates", on(&App::checkUpdates)},
      {"DownloadUpdate", on(&App::downloadUpdate)},
      {"CheckAppUpdate", on(&App::checkAppUpdate)},
      {"OpenAppInstaller", on(&App::openAppInstaller)},
      {"OpenDownloadPage", on(&App::openDownloadPage)},
      {"SaveLog", on(&App::saveLog)},
      {"SaveSupport", on(&App::saveSupport)},
      {"UILog", on(&App::uiLog)},
      {"OpenLogsFolder", on(&App::openLogsFolder)},
      {"SaveText", on(&App::saveText)},
      {"AlpacaState", on(&App::alpacaState)},
      {"SetAlpaca", on(&App::setAlpaca)},
      {"SimControls", on(&Backend::SimControls)},
      {"SetSim", on(&Backend::SetSim)},
  };
  return table;
}

std::vector<std::string> App::methodNames() {
  std::vector<std::string> out;
  for (const auto& m : methods()) out.emplace_back(m.name);
  return out;
}

// Lists the entries whose run is empty, the same ones call() answers with "not available yet".
std::vector<std::string> App::unavailableMethods() {
  std::vector<std::string> out;
  for (const auto& m : methods()) {
    if (!m.run) out.emplace_back(m.name);
  }
  return out;
}

CallResult App::call(const std::string& method, const json& args) {
  for (const auto& m : methods()) {
    if (method != m.name) continue;
    if (!m.run) return fail("not available yet: " + method);
    // p_ exists only once startup() has created it, and the targets below dereference it. An
    // unknown name or an unbuilt method is reported as such even before that.
    if (!p_) return fail("the program is still starting");
    // A caller without arguments may send null; it is handled like an empty list.
    const json list = args.is_null() ? json::array() : args;
    return m.run(Targets{*this, *p_, *be_}, Args(method, list));
  }
  return fail("unknown method: " + method);
}

// ---- life cycle ----

App::App(std::unique_ptr<backend::Backend> be, Dialogs& dialogs)
    : be_(std::move(be)),
      backendName_(be_->Name()),
      dialog_(dialogs),
      events_(std::make_unique<Events>(*this)),
      log_([this](const std::string& text) { emit("notice", text); }) {}

App::~App() {
  shutdown();
  // Collects the coordinator's exit status if it has already ended, so no zombie is left. WNOHANG
  // keeps the destructor from waiting for one that is still running.
  if (pid_t c = coordinator_.load(); c > 0) {
    int status = 0;
    (void)::waitpid(c, &status, WNOHANG);
  }
  // The service's tasks (a reconnect round, a device closing) still log and emit
  // until they are joined; end them while the log and the emitter exist.
  p_.reset();
}

// May run after beforeClose() has done the same closing, and the destructor calls it again, so
// each step has to bear repeating. Once shell_ is null, events go to the emit function if one is
// set and are otherwise dropped.
void App::shutdown() {
  // The panel closes first: a client's light-on still waiting for the cover to
  // close then ends at once instead of holding up the stop.
  if (p_) p_->Close();
  stopAlpaca();
  std::lock_guard lk(emitMu_);
  shell_ = nullptr;
}

std::string App::title(const std::string& backendName) {
  std::string t = std::string("Velmora · NX7 Control Panel v") + kVersion;
  if (backendName == "sim") t += " (mockup)";
  return t;
}

// The order matters. The shell is set first so that notices have somewhere to go, the data folder
// is settled before anything reads or writes in it, and the Panel is created before the Alpaca
// setting is loaded and packages are opened, since both need it.
void App::startup(Shell* shell, const std::vector<std::string>& args, std::optional<fs::path> dataDir) {
  {
    std::lock_guard lk(emitMu_);
    shell_ = shell;
  }
  dataDir_ = dataDir ? *dataDir : platform::dataFolder(backendName_);
  std::string refused;
  if (!dataDir_.empty()) {
    if (auto safe = core::checkDataFolder(dataDir_); !safe) {
      // Another user could plant or swap its files: run without one.
      refused = "The data folder is not used, so nothing is saved this run (remembered devices, activity log, "
                "update settings): " +
                safe.error().message() + ". Make the folder yours and closed to other users (chmod 700), then start again.";
      // From here on an empty dataDir_ means "save nothing": the Alpaca setting is neither read
      // nor written, and openLogsFolder() refuses.
      dataDir_.clear();
    }
  }
  if (!dataDir_.empty()) {
    // Folders and files made by older versions, or by hand, may be open to others.
    core::tightenTree(dataDir_);
    ActivityLog::prune(dataDir_ / "logs", std::chrono::system_clock::now());
    log_.setDataFolder(dataDir_);
  }
  // This run is the new image's first: the one it replaced is no longer needed.
  if (auto image = ReplaceableImage(kSelfUpdate, std::getenv("APPIMAGE"))) RemoveReplacedImage(*image);
  p_ = std::make_unique<panel::Panel>(*be_, *events_, dataDir_.string(), kUserAgent);
  log_.record(std::string("INFO NX7 Control Panel ") + kVersion + " started (" + backendName_ + " backend)");
  // Reported only now, so that the refusal follows the start line in the log.
  if (!refused.empty()) {
    log_.record("ERROR " + refused);
    emit("notice", refused);
  }
  reportUnfinishedInstalls();
  loadAlpacaSetting();
  for (const auto& a : args) openPackageArg(a);
}

void App::reportUnfinishedInstalls() {
  // Notices wait for the page (both hosts keep what comes before it connects); a
  // journal of many broken installs still gives a handful, the log keeps them all.
  constexpr size_t kMaxNotices = 5;
  const auto records = p_->UnfinishedInstalls();
  std::vector<std::string> texts;
  for (const auto& r : records) {
    texts.push_back(panel::unfinishedInstallNotice(r));
    log_.record("WARN " + texts.back());
  }
  size_t from = 0;
  // With 7 records, from becomes 3: one notice stands for the 3 older installs and 4 more show the
  // newest, which makes 5 in all. Up to 5 records are shown one by one.
  if (texts.size() > kMaxNotices) {
    // The newest installs matter most; they come last.
    from = texts.size() - (kMaxNotices - 1);
    emit("notice", std::to_string(from) + " older installs did not finish either; the activity log lists them.");
  }
  for (size_t i = from; i < texts.size(); ++i) emit("notice", texts[i]);
}

// Returning false keeps the program open. Only firmware, recovery, module recovery and calibration
// work hold it back; other work is ended by closing the Panel. Busy() also supplies the wording of
// the notice.
bool App::beforeClose() {
  std::string busy = p_ ? p_->Busy() : "";
  if (busy == panel::kBusyFirmware || busy == panel::kBusyRecovery || busy == panel::kBusyModuleRecovery ||
      busy == panel::kBusyCalibration) {
    emit("notice", "Wait until the " + busy + " has finished before closing.");
    return false;
  }
  if (p_) p_->Close();
  stopAlpaca();
  return true;
}

// Handles the arguments of another start of the program, passed on to this running one.
void App::secondInstance(const std::vector<std::string>& args, const std::string& cwd) {
  {
    std::lock_guard lk(emitMu_);
    if (shell_ != nullptr) shell_->show();
  }
  for (const auto& a : args) {
    fs::path p(a);
    // A relative path belongs to the other start's working directory, not to this process's:
    // "fw.vlm" with cwd "/home/u" becomes "/home/u/fw.vlm". With an empty cwd the path is used as
    // given.
    openPackageArg(p.is_relative() && !cwd.empty() ? (fs::path(cwd) / p).string() : a);
  }
}

// Arguments that do not end in .vlm, in either letter case, are ignored without a notice, since a
// command line may hold other things. Needs p_ to exist.
void App::openPackageArg(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot before the last separator belongs to a folder name: in "/a.b/file" the dot is at 2 and
  // the separator at 4, so the file has no extension.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return;
  if (core::ToLower(path.substr(dot)) != ".vlm") return;
  std::string name = baseName(path);
  // Gathering the steps in a lambda lets every failure come out as one Result, which is logged and
  // shown in a single place below.
  auto load = [&]() -> Result<json> {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail("cannot read " + path + ": " + ec.message());
    // Checked before reading, so an oversized file is not pulled into memory.
    if (size > kPackageLimit) return fail(name + " is too large");
    auto bytes = core::readFile(path);
    if (!bytes) return fail(bytes.error());
    auto view = p_->LoadPackage(name, std::move(*bytes));
    if (!view) return fail(view.error());
    return json(*view);
  };
  auto r = load();
  if (!r) {
    log_.record("ERROR opening " + path + ": " + r.error().message());
    emit("notice", "Could not open " + name + ": " + r.error().message());
    return;
  }
  emit("package", *r);
}

void App::setEmitFn(EmitFn fn) {
  std::lock_guard lk(emitMu_);
  emitFn_ = std::move(fn);
}

// Sends an event to the emit function if one is set, otherwise to the window. The targets are
// copied under the lock but called outside it, so a receiver that emits again or calls setEmitFn()
// does not block on emitMu_. With neither target the event is lost.
void App::emit(const std::string& name, const json& payload) {
  EmitFn fn;
  Shell* shell = nullptr;
  {
    std::lock_guard lk(emitMu_);
    fn = emitFn_;
    shell = shell_;
  }
  if (fn) {
    fn(name, payload);
  } else if (shell != nullptr) {
    shell->emit(name, payload);
  }
}

json App::info() {
  return json{{"version", kVersion},
              {"backend", backendName_},
              {"sim", backendName_ == "sim"},
              {"dataDir", dataDir_.string()},
              {"os", "linux"},
              {"defaultRepository", be_->DefaultRepository()},
              {"trust", sysbundle::TrustRing(backend::Keys(*be_))},
              {"edition", ""},
              {"appUpdate", appUpdateMode()}};
}

// How this copy is updated: it replaces its own AppImage, the user gets the new version
// from the download page (a .deb or a build from source), or the system's packages do.
std::string App::appUpdateMode() {
  if (!kSelfUpdate) return "packaged";
  return ReplaceableImage(kSelfUpdate, std::getenv("APPIMAGE")) ? "replace" : "download";
}

void App::quit() {
  std::lock_guard lk(emitMu_);
  if (shell_ != nullptr) shell_->quit();
}

// Forgets the text preflightConfiguration() kept, so restoreConfiguration() will ask for the file
// again.
void App::cancelRestore() {
  std::lock_guard lk(restoreMu_);
  restoreText_.clear();
}

// ---- activity log ----

void App::uiLog(const std::string& text) { log_.record("UI " + core::Utf8Prefix(text, kMaxUiNote)); }

// Adds the SUPPORT and DEBG lines to the activity log first and then saves the log, so the saved
// file includes them. A cancelled save dialog counts as success.
Result<> App::saveLog() {
  if (auto dev = p_->Device()) {
    log_.record("SUPPORT " + dev->Label + " over " + dev->Conn + " (" + dev->Address + "), firmware " + dev->Firmware +
                ", serial " + dev->Serial + ", accessory " + dev->Accessory);
    // The debug text is asked for only over USB. If that fails, the failure becomes a log line and
    // the save goes on.
    if (dev->Conn == "usb") {
      auto out = p_->Debug();
      if (!out) {
        log_.record("SUPPORT [DEBG] failed: " + out.error().message());
      } else {
        for (const auto& line : core::TrimmedLines(*out)) log_.record("DEBG " + line);
      }
    }
  } else {
    log_.record("SUPPORT no panel connected");
  }
  if (auto pkg = p_->Package()) log_.record("SUPPORT package " + pkg->Name + " " + pkg->Version + " sha256 " + pkg->SHA256);
  std::string text;
  // Line ends are added here as CRLF, so the text goes to saveAs() directly; passing it through
  // crlf() would double the carriage returns.
  for (const auto& l : log_.lines()) text += l + "\r\n";
  auto saved = saveAs("NX7-ControlPanel-" + core::fileStamp() + ".log", text);
  if (!saved) return fail(saved.error());
  return {};
}

Result<> App::saveText(const std::string& defaultName, const std::string& text) {
  auto saved = saveAs(defaultName, crlf(text));
  if (!saved) return fail(saved.error());
  return {};
}

Result<bool> App::saveModuleRecording() {
  auto doc = p_->ModuleRecording();
  if (!doc) return fail(doc.error());
  // The replace handler swaps invalid UTF-8 for a substitute character; with the default handler
  // dump() would throw on it.
  return saveAs("nx7-module-recording-" + core::fileStamp() + ".json",
                doc->dump(2, ' ', false, json::error_handler_t::replace));
}

// True means the file was written, false that the user cancelled; an error means that the dialog
// or the write failed.
Result<bool> App::saveAs(const std::string& defaultName, const std::string& bytes) {
  auto path = saveChosen(defaultName, bytes);
  if (!path) return fail(path.error());
  return !path->empty();
}

// Returns the chosen path, or an empty string after a cancelled dialog. The dialog object hears of
// the file through saved() only once the write has succeeded.
Result<std::string> App::saveChosen(const std::string& defaultName, const std::string& bytes) {
  auto path = dialog_.save(defaultName);
  if (!path) return fail(path.error());
  if (path->empty()) return std::string();
  // Beside the chosen file and renamed over it: a failed write leaves the old file whole.
  if (auto w = core::writeFileAtomic(*path, bytes); !w) return fail(w.error());
  dialog_.saved(*path);
  return *path;
}

// ---- backups and configuration ----

Result<bool> App::exportBackup() {
  auto file = p_->ExportBackup(kVersion);
  if (!file) return fail(file.error());
  // The pair holds the contents first and the suggested name second, the reverse of saveAs()'s
  // parameters.
  return saveAs(file->second, file->first);
}

// Has three kinds of outcome: an empty optional when the user cancels, a full result, or an error.
// An error may carry the part that was done, so the page can show what was written before the
// failure.
core::Partial<std::optional<core::SaveResult>> App::restoreBackup() {
  auto chosen = readChosen("Restore panel settings", "Settings backup (*.json)", "*.json", panel::kPanelFileLimit);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<core::SaveResult>();
  auto r = p_->RestoreBackup((*chosen)->second);
  if (r) return std::optional(std::move(*r));
  if (!r.hasResult()) return fail(r.error());
  // The outer optional says that a result comes with the error, the inner one that a file was
  // chosen.
  return {std::optional<std::optional<core::SaveResult>>(std::move(*r)), r.error()};
}

Result<core::ExportResult> App::exportConfiguration(bool panelOnly) {
  auto file = panelOnly ? p_->ExportBackup(kVersion) : p_->ExportSystem();
  if (!file) return fail(file.error());
  auto path = saveChosen(file->second, file->first);
  if (!path) return fail(path.error());
  core::ExportResult out;
  // After a cancelled dialog the result goes back without Saved, Name or Note being set here.
  if (path->empty()) return out;
  out.Saved = true;
  out.Name = baseName(*path);
  const auto dev = p_->Device();
  // No panel connected at this point gives product 0.
  out.Note = panel::RestoreNote(dev ? dev->Product : 0);
  return out;
}

// First of two steps: checks the chosen file and returns a plan. The text itself is kept for
// restoreConfiguration(), so what gets restored is what was checked, even if the file changes on
// disk meanwhile.
Result<std::optional<core::RestorePlan>> App::preflightConfiguration() {
  auto chosen = readChosen("Restore configuration", "Configuration (*.json)", "*.json", panel::kSystemFileLimit);
  if (!chosen) {
    cancelRestore();
    return fail(chosen.error());
  }
  // Cancelling leaves the text of an earlier check in place, so that plan can still be restored. A
  // file that cannot be read or planned clears it.
  if (!*chosen) return std::nullopt;
  std::string text = std::move((*chosen)->second);
  auto plan = p_->PreflightRestore(text);
  // Locked only after planning, so cancelRestore() need not wait for the Panel's work.
  std::lock_guard lk(restoreMu_);
  if (!plan) {
    restoreText_.clear();
    return fail(plan.error());
  }
  restoreText_ = std::move(text);
  return *plan;
}

core::Partial<core::SaveResult> App::restoreConfiguration(const std::string& apPassword, const std::string& wifiPassword) {
  std::string text;
  {
    std::lock_guard lk(restoreMu_);
    // Takes the text out while holding the lock, so each check allows one restore. A second call,
    // or a retry after a failure, finds it empty and must begin with the file again.
    text = std::exchange(restoreText_, std::string());
  }
  if (text.empty()) return fail("choose the configuration file again");
  // A stopped restore's result says what it wrote: it goes to the page with the error.
  return p_->RestoreSystem(text, apPassword, wifiPassword);
}

Result<> App::openLogsFolder() {
  if (dataDir_.empty()) return fail("no data folder");
  // The logs folder may not exist yet, so it is made before it is opened.
  if (auto r = core::makeDataDir(dataDir_, "logs"); !r) return r;
  return platform::openExternally((dataDir_ / "logs").string());
}

// ---- firmware packages and updates ----

Result<std::optional<core::PackageView>> App::choosePackage() {
  auto chosen = readChosen("Choose an NX7 firmware package", "VLM firmware (*.vlm)", "*.vlm", kPackageLimit);
  if (!chosen) return fail(chosen.error());
  // A cancelled dialog gives an empty optional; the Panel is not asked to load anything.
  if (!*chosen) return std::nullopt;
  auto view = p_->LoadPackage((*chosen)->first, std::move((*chosen)->second));
  if (!view) return fail(view.error());
  return *view;
}

Result<core::UpdateCheck> App::checkUpdates() { return p_->CheckUpdates(kVersion); }

Result<core::PackageView> App::downloadUpdate() {
  // Progress reaches the page as "download" events while the call is still running; the result
  // follows when it returns.
  return p_->DownloadUpdate([this](int64_t done, int64_t total) { emit("download", json{{"done", done}, {"total", total}}); });
}

// ---- the program's own update ----

bool IsMakerPage(const std::string& address) {
  for (const char* site : {NX7_MAKER_SITE, NX7_MAKER_SITE_ALT, NX7_MAKER_DOWNLOADS}) {
    // A plain prefix comparison, case-sensitive, against addresses fixed at build time.
    if (address.starts_with(site)) return true;
  }
  return false;
}

Result<core::UpdateCheck> App::checkAppUpdate() {
  if (!kSelfUpdate) return fail(kPackagedUpdates);
  return p_->CheckAppUpdate(kVersion);
}

// Only works where ReplaceableImage() finds an image this copy may replace; otherwise its error is
// returned before the Panel is asked for anything.
Result<> App::openAppInstaller(const std::string& address) {
  auto image = ReplaceableImage(kSelfUpdate, std::getenv("APPIMAGE"));
  if (!image) return fail(image.error());
  return p_->OpenAppInstaller(kVersion, address, [this, program = *image](const std::string& path) -> Result<> {
    // The coordinator runs from the image file, not from this run's mount of it,
    // which goes away with this run.
    pid_t pid = 0;
    // quit() comes only after the coordinator has started, so a failed start leaves the program
    // running and returns the error. The process id is kept for the destructor, which collects the
    // exit status.
    if (auto r = StartCoordinator(program, path, std::chrono::seconds(20), &pid); !r) return r;
    coordinator_ = pid;
    quit();
    return {};
  });
}

Result<> App::openDownloadPage(const std::string& address) {
  // Only an address the Panel itself offered or one on the maker's pages goes to the system's
  // opener.
  if (!p_->IsOfferedInstaller(address) && !IsMakerPage(address)) return fail("refusing to open " + address);
  return platform::openExternally(address);
}

// Returns the file's name without its folder, then its contents; an empty optional means the user
// cancelled.
Result<std::optional<std::pair<std::string, std::string>>> App::readChosen(const std::string& title,
                                                                            const std::string& filterName,
                                                                            const std::string& pattern,
                                                                            size_t limit) {
  auto path = dialog_.open(title, filterName, pattern, limit);
  if (!path) return fail(path.error());
  if (path->empty()) return std::nullopt;
  // Whatever happens below, the chosen file has been dealt with.
  struct Consumed {
    // The destructor reports the file as consumed on each way out below, errors included. It is
    // declared after the cancel check, so a cancelled dialog reports nothing, and after path, so
    // the reference it holds is still valid when it runs.
    Dialogs& dialogs;
    const std::string& path;
    ~Consumed() { dialogs.consumed(path); }
  } consumed{dialog_, *path};
  std::string name = baseName(*path);
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  if (ec) return fail("cannot read " + *path + ": " + ec.message());
  // The dialog is given the limit too, but the size is checked here before the file is read.
  if (size > limit) return fail(name + " is too large");
  auto bytes = core::readFile(*path);
  if (!bytes) return fail(bytes.error());
  return std::pair{name, std::move(*bytes)};
}

}  // namespace nx7::app
