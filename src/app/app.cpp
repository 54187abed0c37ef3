#include "app/app.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/files.h"
#include "core/timefmt.h"
#include "panel/panel.h"

namespace nx7::app {

namespace fs = std::filesystem;
using core::fail;

namespace {

constexpr size_t kMaxLogLines = 5000;
constexpr size_t kMaxUiNote = 2000;
constexpr size_t kPackageLimit = 8388608;

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parses "YYYY-MM-DD" strictly as a local date at midnight.
std::optional<std::time_t> parseLocalDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(8, 2));
  tm.tm_isdst = -1;
  std::tm check = tm;
  std::time_t t = std::mktime(&tm);
  if (t == -1 || tm.tm_year != check.tm_year || tm.tm_mon != check.tm_mon || tm.tm_mday != check.tm_mday) {
    return std::nullopt;
  }
  return t;
}

std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Starts a program on an argument vector (never a shell) without waiting for it.
Result<> spawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));
  if (child == 0) {
    // The grandchild is re-parented so nobody has to reap it.
    ::setsid();
    pid_t grand = ::fork();
    if (grand == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grand < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(std::string("cannot start ") + argv[0]);
  return {};
}

// ---- bound-method arguments ----

// Every number the page sends stands for a 64-bit integer (no record of the page
// holds a fraction). Checked before any conversion: converting a double outside
// the target's range is undefined behaviour.
struct Whole {
  int64_t value = 0;
  const char* fault = nullptr;  // why it is not one
};

Whole wholeNumber(const json& v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, "is out of range"};
    return {static_cast<int64_t>(u)};
  }
  if (v.is_number_integer()) return {v.get<int64_t>()};
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return {0, "must be an integer"};
    if (d < -kTwo63 || d >= kTwo63) return {0, "is out of range"};
    if (d != std::trunc(d)) return {0, "must be an integer"};
    return {static_cast<int64_t>(d)};
  }
  return {0, "must be an integer"};
}

std::string memberPath(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string itemPath(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Turns every number inside v into a checked 64-bit integer; the first that is
// not one, as "path fault".
std::optional<std::string> wholeNumbers(json& v, const std::string& path) {
  if (v.is_number()) {
    Whole w = wholeNumber(v);
    if (w.fault) return path + " " + w.fault;
    v = w.value;
  } else if (v.is_object()) {
    for (auto& [k, m] : v.items()) {
      if (auto e = wholeNumbers(m, memberPath(path, k))) return e;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = wholeNumbers(v[i], itemPath(path, i))) return e;
    }
  }
  return std::nullopt;
}

// A number the record could not hold (a narrower member type wrapped it): the
// path of the first input number that did not come back unchanged.
std::optional<std::string> changedNumber(const json& in, const json& back, const std::string& path) {
  if (in.is_number()) {
    if (back.is_number() && back != in) return path;
  } else if (in.is_object() && back.is_object()) {
    for (auto& [k, m] : in.items()) {
      auto it = back.find(k);
      if (it == back.end()) continue;
      if (auto e = changedNumber(m, *it, memberPath(path, k))) return e;
    }
  } else if (in.is_array() && back.is_array()) {
    for (size_t i = 0; i < in.size() && i < back.size(); ++i) {
      if (auto e = changedNumber(in[i], back[i], itemPath(path, i))) return e;
    }
  }
  return std::nullopt;
}

class Args {
 public:
  Args(const std::string& method, const json& a) : method_(method), a_(a) {}

  Result<const json*> at(size_t i) const {
    if (!a_.is_array() || i >= a_.size()) return fail(method_ + ": missing argument " + std::to_string(i + 1));
    return &a_[i];
  }
  Result<int64_t> integer(size_t i) const {
    auto v = at(i);
    if (!v) return fail(v.error());
    // JavaScript numbers may arrive as floats; whole values within range are fine.
    Whole w = wholeNumber(**v);
    if (w.fault) return fail(argument(i) + " " + w.fault);
    return w.value;
  }
  Result<bool> boolean(size_t i) const {
    auto v = at(i);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return bad(i, "true or false");
    return (*v)->get<bool>();
  }
  Result<std::string> text(size_t i) const {
    auto v = at(i);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return bad(i, "a text");
    return (*v)->get<std::string>();
  }
  template <class T>
  Result<T> record(size_t i) const {
    auto v = at(i);
    if (!v) return fail(v.error());
    if (!(*v)->is_object()) return bad(i, "an object");
    json in = **v;
    if (auto e = wholeNumbers(in, "")) return fail(argument(i) + ": " + *e);
    T out;
    try {
      out = in.get<T>();
    } catch (const json::exception& e) {
      return fail(argument(i) + " is malformed");
    }
    if (auto e = changedNumber(in, json(out), "")) return fail(argument(i) + ": " + *e + " is out of range");
    return out;
  }

 private:
  std::string argument(size_t i) const { return method_ + ": argument " + std::to_string(i + 1); }
  std::unexpected<core::Error> bad(size_t i, const char* what) const {
    return fail(argument(i) + " must be " + what);
  }
  const std::string& method_;
  const json& a_;
};

template <class T>
Result<json> toJson(Result<T> r) {
  if (!r) return fail(r.error());
  return json(*r);
}

Result<json> toJson(Result<> r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

template <class T>
Result<json> toJson(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// ---- events sink ----

class App::Events final : public panel::Events {
 public:
  explicit Events(App& a) : a_(a) {}
  void Device(const core::DeviceInfo& d) override { a_.emit("device", d); }
  void Flash(const core::FlashEvent& e) override {
    // Plain progress ticks are not worth a log line.
    if (!(e.State == "active" && e.Percent >= 0)) {
      a_.record("FLASH " + e.Stage + " " + e.State + " " + e.Message);
    }
    a_.emit("flash", e);
  }
  void Log(const core::LogLine& l) override {
    if (!l.Poll) a_.record(core::ToUpper(l.Kind) + " " + l.Text);
    a_.emit("log", l);
  }
  void Lost(const std::string& reason) override {
    a_.record("ERROR connection lost: " + reason);
    a_.emit("lost", reason);
  }
  void Status(const core::Status& s) override { a_.emit("status", s); }

 private:
  App& a_;
};

// ---- bound methods ----

struct App::Method {
  const char* name;
  std::function<Result<json>(App&, const Args&)> run;  // null: its feature is not built yet
};

const std::vector<App::Method>& App::methods() {
  using A = const Args&;
  static const std::vector<Method> table = {
      {"Info", [](App& a, A) -> Result<json> { return a.info(); }},
      {"Quit",
       [](App& a, A) -> Result<json> {
         std::lock_guard lk(a.emitMu_);
         if (a.shell_ != nullptr) a.shell_->quit();
         return nullptr;
       }},
      {"Devices", [](App& a, A) { return toJson(a.p_->Devices()); }},
      {"ConnectDevice",
       [](App& a, A args) -> Result<json> {
         auto id = args.text(0);
         if (!id) return fail(id.error());
         auto d = a.p_->ConnectRoute(*id, "");
         if (!d) return fail(d.error());
         return toJson(*d);
       }},
      {"ConnectRoute",
       [](App& a, A args) -> Result<json> {
         auto id = args.text(0);
         if (!id) return fail(id.error());
         auto route = args.text(1);
         if (!route) return fail(route.error());
         auto d = a.p_->ConnectRoute(*id, *route);
         if (!d) return fail(d.error());
         return toJson(*d);
       }},
      {"Forget",
       [](App& a, A args) -> Result<json> {
         auto id = args.text(0);
         if (!id) return fail(id.error());
         a.p_->Forget(*id);
         return nullptr;
       }},
      {"SearchNetwork", nullptr},
      {"CancelSearch", nullptr},
      {"NetSearchState", nullptr},
      {"AddHost", nullptr},
      {"Disconnect",
       [](App& a, A) -> Result<json> {
         a.p_->Disconnect();
         return nullptr;
       }},
      {"Device", [](App& a, A) { return toJson(a.p_->Device()); }},
      {"GetStatus", [](App& a, A) -> Result<json> { return a.p_->Status(); }},
      {"Refresh",
       [](App& a, A) -> Result<json> {
         a.p_->Refresh();
         return nullptr;
       }},
      {"OpenCover", [](App& a, A) { return toJson(a.p_->OpenCover()); }},
      {"CloseCover", [](App& a, A) { return toJson(a.p_->CloseCover()); }},
      {"Stop", [](App& a, A) { return toJson(a.p_->Stop()); }},
      {"LightOn",
       [](App& a, A args) -> Result<json> {
         auto b = args.integer(0);
         if (!b) return fail(b.error());
         auto close = args.boolean(1);
         if (!close) return fail(close.error());
         return toJson(a.p_->LightOn(*b, *close));
       }},
      {"LightOff", [](App& a, A) { return toJson(a.p_->LightOff()); }},
      {"SetBrightness",
       [](App& a, A args) -> Result<json> {
         auto b = args.integer(0);
         if (!b) return fail(b.error());
         return toJson(a.p_->SetBrightness(*b));
       }},
      {"SetHeater",
       [](App& a, A args) -> Result<json> {
         auto m = args.integer(0);
         if (!m) return fail(m.error());
         return toJson(a.p_->SetHeater(*m));
       }},
      {"Calibrate", [](App& a, A) { return toJson(a.p_->Calibrate()); }},
      {"CalibrateManual",
       [](App& a, A args) -> Result<json> {
         auto o = args.integer(0);
         if (!o) return fail(o.error());
         auto c = args.integer(1);
         if (!c) return fail(c.error());
         return toJson(a.p_->CalibrateManual(*o, *c));
       }},
      {"Reboot", [](App& a, A) { return toJson(a.p_->Reboot()); }},
      {"Command",
       [](App& a, A args) -> Result<json> {
         auto line = args.text(0);
         if (!line) return fail(line.error());
         return toJson(a.p_->Command(*line));
       }},
      {"Debug", [](App& a, A) { return toJson(a.p_->Debug()); }},
      {"MotorDebug", [](App& a, A) { return toJson(a.p_->MotorDebug()); }},
      {"ReadSettings", [](App& a, A) { return toJson(a.p_->ReadSettings()); }},
      {"SaveSettings",
       [](App& a, A args) -> Result<json> {
         auto s = args.record<core::Settings>(0);
         if (!s) return fail(s.error());
         return toJson(a.p_->SaveSettings(*s));
       }},
      {"ResetDefaults", [](App& a, A) { return toJson(a.p_->ResetDefaults()); }},
      {"ReadPresets", [](App& a, A) { return toJson(a.p_->ReadPresets()); }},
      {"SavePreset",
       [](App& a, A args) -> Result<json> {
         auto e = args.record<core::PresetEdit>(0);
         if (!e) return fail(e.error());
         return toJson(a.p_->SavePreset(*e));
       }},
      {"SaveBackup", [](App& a, A) { return toJson(a.p_->SaveBackup()); }},
      {"ReadPanelBackup", nullptr},
      {"ExportBackup", nullptr},
      {"RestoreBackup", nullptr},
      {"ExportConfiguration", nullptr},
      {"PreflightConfiguration", nullptr},
      {"RestoreConfiguration", nullptr},
      {"CancelRestore",
       [](App& a, A) -> Result<json> {
         std::lock_guard lk(a.restoreMu_);
         a.restoreText_.clear();
         return nullptr;
       }},
      {"ModuleState", nullptr},
      {"ModuleOp", nullptr},
      {"ModuleSettings", nullptr},
      {"RevealAPPassword", nullptr},
      {"SaveModuleRecording", nullptr},
      {"Package", nullptr},
      {"ChoosePackage", nullptr},
      {"RecoveryImage", nullptr},
      {"Target", nullptr},
      {"Plan", nullptr},
      {"Flash", nullptr},
      {"FlashSystem", nullptr},
      {"RestoreSettings", nullptr},
      {"ModulePorts", nullptr},
      {"RecoverModule", nullptr},
      {"Recover", nullptr},
      {"UpdateSource", nullptr},
      {"SetUpdateSource", nullptr},
      {"CheckUpdates", nullptr},
      {"DownloadUpdate", nullptr},
      {"CheckAppUpdate", nullptr},
      {"OpenAppInstaller", nullptr},
      {"OpenDownloadPage", nullptr},
      {"SaveLog", [](App& a, A) { return toJson(a.saveLog()); }},
      {"SaveSupport", nullptr},
      {"UILog",
       [](App& a, A args) -> Result<json> {
         auto t = args.text(0);
         if (!t) return fail(t.error());
         a.uiLog(*t);
         return nullptr;
       }},
      {"OpenLogsFolder", [](App& a, A) { return toJson(a.openLogsFolder()); }},
      {"SaveText",
       [](App& a, A args) -> Result<json> {
         auto name = args.text(0);
         if (!name) return fail(name.error());
         auto text = args.text(1);
         if (!text) return fail(text.error());
         auto r = a.saveText(*name, *text);
         if (!r) return fail(r.error());
         return nullptr;
       }},
      {"SimControls", [](App& a, A) -> Result<json> { return json(a.be_->SimControls()); }},
      {"SetSim",
       [](App& a, A args) -> Result<json> {
         auto key = args.text(0);
         if (!key) return fail(key.error());
         auto on = args.boolean(1);
         if (!on) return fail(on.error());
         a.be_->SetSim(*key, *on);
         return nullptr;
       }},
  };
  return table;
}

std::vector<std::string> App::methodNames() {
  std::vector<std::string> out;
  for (const auto& m : methods()) out.emplace_back(m.name);
  return out;
}

std::vector<std::string> App::unavailableMethods() {
  std::vector<std::string> out;
  for (const auto& m : methods()) {
    if (!m.run) out.emplace_back(m.name);
  }
  return out;
}

Result<json> App::call(const std::string& method, const json& args) {
  for (const auto& m : methods()) {
    if (method != m.name) continue;
    if (!m.run) return fail("not available yet: " + method);
    if (!p_) return fail("the program is still starting");
    const json list = args.is_null() ? json::array() : args;
    return m.run(*this, Args(method, list));
  }
  return fail("unknown method: " + method);
}

// ---- life cycle ----

App::App(std::unique_ptr<backend::Backend> be, Dialogs& dialogs)
    : be_(std::move(be)), backendName_(be_->Name()), dialog_(dialogs), events_(std::make_unique<Events>(*this)) {}

App::~App() {
  shutdown();
  // The service's tasks (a reconnect round, a device closing) still log and emit
  // until they are joined; end them while the log and the emitter exist.
  p_.reset();
}

void App::shutdown() {
  if (p_) p_->Close();
  std::lock_guard lk(emitMu_);
  shell_ = nullptr;
}

fs::path App::dataFolder(const std::string& backendName) {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".config";
  } else {
    return {};
  }
  std::string name = "NX7-ControlPanel";
  if (backendName == "sim") name += "-mockup";
  return base / "Velmora" / name;
}

std::string App::title(const std::string& backendName) {
  std::string t = std::string("Velmora · NX7 Control Panel v") + kVersion;
  if (backendName == "sim") t += " (mockup)";
  return t;
}

void App::startup(Shell* shell, const std::vector<std::string>& args, std::optional<fs::path> dataDir) {
  {
    std::lock_guard lk(emitMu_);
    shell_ = shell;
  }
  dataDir_ = dataDir ? *dataDir : dataFolder(backendName_);
  if (!dataDir_.empty()) {
    // Folders and files made by older versions, or by hand, may be open to others.
    core::tightenTree(dataDir_);
    pruneLogs(dataDir_ / "logs", std::chrono::system_clock::now());
  }
  p_ = std::make_unique<panel::Panel>(*be_, *events_, dataDir_.string(), kUserAgent);
  record(std::string("INFO NX7 Control Panel ") + kVersion + " started (" + backendName_ + " backend)");
  for (const auto& a : args) openPackageArg(a);
}

bool App::beforeClose() {
  std::string busy = p_ ? p_->Busy() : "";
  if (busy == panel::kBusyFirmware || busy == panel::kBusyRecovery || busy == panel::kBusyCalibration) {
    emit("notice", "Wait until the " + busy + " has finished before closing.");
    return false;
  }
  if (p_) p_->Close();
  return true;
}

void App::secondInstance(const std::vector<std::string>& args, const std::string& cwd) {
  {
    std::lock_guard lk(emitMu_);
    if (shell_ != nullptr) shell_->show();
  }
  for (const auto& a : args) {
    fs::path p(a);
    openPackageArg(p.is_relative() && !cwd.empty() ? (fs::path(cwd) / p).string() : a);
  }
}

void App::openPackageArg(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return;
  if (core::ToLower(path.substr(dot)) != ".vlm") return;
  std::string name = baseName(path);
  auto load = [&]() -> Result<json> {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail("cannot read " + path + ": " + ec.message());
    if (size > kPackageLimit) return fail(name + " is too large");
    auto bytes = core::readFile(path);
    if (!bytes) return fail(bytes.error());
    // Loading firmware packages is not built yet.
    return fail("not available yet: package loading");
  };
  auto r = load();
  if (!r) {
    record("ERROR opening " + path + ": " + r.error().message());
    emit("notice", "Could not open " + name + ": " + r.error().message());
    return;
  }
  emit("package", *r);
}

void App::setEmitFn(EmitFn fn) {
  std::lock_guard lk(emitMu_);
  emitFn_ = std::move(fn);
}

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
              {"defaultRepository", NX7_DEFAULT_REPOSITORY},
              // Signature checking is not built yet, so there is no trust ring to report.
              {"trust", nullptr},
              {"edition", ""}};
}

// ---- activity log ----

void App::record(const std::string& text) {
  std::string line = core::logStamp() + " " + text;
  std::lock_guard lk(logMu_);
  logs_.push_back(line);
  while (logs_.size() > kMaxLogLines) logs_.pop_front();
  if (dataDir_.empty()) return;
  // The file is opened per line so logs survive crashes and may be moved meanwhile.
  auto write = [&]() -> Result<> {
    fs::path dir = dataDir_ / "logs";
    if (auto r = core::makeOwnerDir(dir); !r) return r;
    fs::path file = dir / (core::dateStamp() + ".log");
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open " + file.string() + ": " + std::strerror(errno));
    std::string out = line + "\n";
    ssize_t n = ::write(fd, out.data(), out.size());
    int werr = errno;
    bool closed = ::close(fd) == 0;
    if (n != static_cast<ssize_t>(out.size())) {
      return fail("write " + file.string() + ": " + (n < 0 ? std::strerror(werr) : "short write"));
    }
    if (!closed) return fail("close " + file.string() + ": " + std::strerror(errno));
    return {};
  };
  auto r = write();
  if (!r && !logWarned_) {
    logWarned_ = true;
    // From its own task: record() must never call into the event path under logMu.
    std::string msg = "The log file could not be written (" + r.error().message() +
                      "). The panel keeps working; Save support log still works.";
    noticeTask_ = std::jthread([this, msg] { emit("notice", msg); });
  }
}

std::vector<std::string> App::logLines() {
  std::lock_guard lk(logMu_);
  return {logs_.begin(), logs_.end()};
}

void App::pruneLogs(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  std::tm limit{};
  localtime_r(&nowT, &limit);
  limit.tm_mday -= 60;
  limit.tm_isdst = -1;
  std::time_t cutoff = std::mktime(&limit);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    auto date = parseLocalDate(name.substr(0, name.size() - 4));
    if (!date) continue;
    std::error_code dirErr;
    if (it->is_directory(dirErr)) continue;
    if (*date < cutoff) fs::remove(it->path(), dirErr);
  }
}

void App::uiLog(const std::string& text) { record("UI " + core::Utf8Prefix(text, kMaxUiNote)); }

Result<> App::saveLog() {
  if (auto dev = p_->Device()) {
    record("SUPPORT " + dev->Label + " over " + dev->Conn + " (" + dev->Address + "), firmware " + dev->Firmware +
           ", serial " + dev->Serial + ", accessory " + dev->Accessory);
    if (dev->Conn == "usb") {
      auto out = p_->Debug();
      if (!out) {
        record("SUPPORT [DEBG] failed: " + out.error().message());
      } else {
        for (const auto& line : core::TrimmedLines(*out)) record("DEBG " + line);
      }
    }
  } else {
    record("SUPPORT no panel connected");
  }
  std::string text;
  {
    std::lock_guard lk(logMu_);
    for (const auto& l : logs_) text += l + "\r\n";
  }
  auto path = dialog_.save("NX7-ControlPanel-" + core::fileStamp() + ".log");
  if (!path) return fail(path.error());
  if (path->empty()) return {};
  if (auto w = core::writeOwnerFile(*path, text); !w) return w;
  dialog_.saved(*path);
  return {};
}

Result<bool> App::saveText(const std::string& defaultName, const std::string& text) {
  auto path = dialog_.save(defaultName);
  if (!path) return fail(path.error());
  if (path->empty()) return false;
  if (auto w = core::writeOwnerFile(*path, crlf(text)); !w) return fail(w.error());
  dialog_.saved(*path);
  return true;
}

Result<> App::openLogsFolder() {
  if (dataDir_.empty()) return fail("no data folder");
  fs::path dir = dataDir_ / "logs";
  if (auto r = core::makeOwnerDir(dir); !r) return r;
  return spawnDetached({"xdg-open", dir.string()});
}

Result<std::optional<std::pair<std::string, std::string>>> App::readChosen(const std::string& title,
                                                                            const std::string& filterName,
                                                                            const std::string& pattern,
                                                                            size_t limit) {
  auto path = dialog_.open(title, filterName, pattern, limit);
  if (!path) return fail(path.error());
  if (path->empty()) return std::nullopt;
  // Whatever happens below, the chosen file has been dealt with.
  struct Consumed {
    Dialogs& dialogs;
    const std::string& path;
    ~Consumed() { dialogs.consumed(path); }
  } consumed{dialog_, *path};
  std::string name = baseName(*path);
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  if (ec) return fail("cannot read " + *path + ": " + ec.message());
  if (size > limit) return fail(name + " is too large");
  auto bytes = core::readFile(*path);
  if (!bytes) return fail(bytes.error());
  return std::pair{name, std::move(*bytes)};
}

}  // namespace nx7::app
