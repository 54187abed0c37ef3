// The Wi-Fi device: open, state polling and its meaning, control actions and the
// service operations carried by module jobs.
#include "wifi/device.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "nx7/settings_table.h"

namespace nx7::wifi {

namespace {

using core::Error;

// The panel answers identity and status in parentheses; the module passes them on.
std::string_view unwrap(std::string_view text) {
  // Takes off at most one parenthesis at each end, and each end by itself: "(a)" and "(a" both
  // give "a". The result points into the caller's text and must not outlive it.
  if (text.starts_with('(')) text.remove_prefix(1);
  if (text.ends_with(')')) text.remove_suffix(1);
  return text;
}

// What this connection offers; fixed but for calibration, which needs a motor.
core::Features featuresOf(const core::Caps& caps) {
  // Depends on the product alone, so apply must call it again whenever the reported product
  // changes.
  core::Features f;
  f.Control = true;
  f.Settings = true;
  f.Asiair = true;
  f.NamedPresets = true;
  f.Calibration = caps.Motor;
  f.Reasons = {
      {"firmware", "firmware updates over the network follow (CP5) — connect over USB"},
      {"console", "the network API has no raw command console"},
      {"recovery", "recovery needs a USB connection"},
      {"staging", "updates over the network follow (CP5)"},
      {"moduleBridge", "the USB mailbox is used over USB only"},
  };
  if (!caps.Motor) f.Reasons["calibration"] = caps.Name + " has no motor";
  return f;
}

// The product's model name, or "New device" for a panel not yet given a product.
std::string labelOf(int64_t product, const core::Caps& caps) { return product == 0 ? "New device" : caps.Name; }

// A value as written in a log line: texts bare, everything else as JSON.
std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "map[k:v k:v]" with the keys sorted.
std::string mapText(const Json& args) {
  // For log lines: {"value": 5, "mode": "x"} gives "map[mode:x value:5]". Anything that is not an
  // object gives "map[]".
  std::vector<std::string> parts;
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) parts.push_back(k + ":" + valueText(v));
  }
  std::sort(parts.begin(), parts.end());
  return "map[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

// " k=v" for every argument but the operation and the request id.
std::string describe(const Json& args) {
  std::vector<std::string> parts;
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) {
      // The operation's name already stands before this text in the log line.
      if (k == "operation" || k == "request_id") continue;
      parts.push_back(k + "=" + valueText(v));
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += " " + p;
  return out;
}

// The operations that store nothing on the panel. Any name not matched here counts as a write in
// op(), which makes a later Reboot wait for the panel to settle.
bool reads(std::string_view op) {
  return op == "settings.read" || op == "backup.read" || op == "motor.diagnostics" || op.starts_with("diagnostics.");
}

Json operation(std::string_view name) {
  Json j = Json::object();
  j["operation"] = name;
  return j;
}

}  // namespace

// Drops the lines that are bracketed from end to end and any line breaks left at the end.
// "[begin]\nA\n\nB\n[end]\n" becomes "A\n\nB": the blank line inside stays.
std::string Output(const Job& job) {
  std::vector<std::string_view> kept;
  std::string_view rest = job.Output;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!(line.starts_with('[') && line.ends_with(']'))) kept.push_back(line);
    // Tested after the line has been judged, so a last line without a line break is not lost.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out = fmt::format("{}", fmt::join(kept, "\n"));
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// The decoder SetReplyDecoder falls back to. It ignores the operation's name and asks only that
// the body be a JSON object.
core::Result<Json> RawReply(std::string_view, std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return core::fail(kInvalidReply);
  return std::move(*j);
}

// ---- life cycle ----

Device::Device(std::unique_ptr<Client> c, std::shared_ptr<core::Emitter> emit)
    : c_(std::move(c)), emit_(std::move(emit)) {}

// Reads the state, then the schema, both within the one kOpenLimit; a failure of either means no
// device is made. The state comes first because it shows whether this is the right kind of module
// at all.
core::Result<std::shared_ptr<Device>> Device::Open(const std::string& host, const std::string& cardID,
                                                   const std::string& userAgent,
                                                   std::shared_ptr<core::Emitter> emit,
                                                   std::shared_ptr<core::http::Transport> http) {
  const std::string h = NormalizeHost(host);
  auto c = std::make_unique<Client>(h, userAgent, kRequestLimit, std::move(http));
  const core::Context ctx = core::Context::background().withTimeout(kOpenLimit);
  // Taken before the request: the answer is known to be no older than this moment, whereas its
  // arrival time would make it look newer than it may be.
  const auto askedAt = core::Clock::now();
  auto state = c->State(ctx);
  if (!state) return std::unexpected(state.error());
  auto schema = c->Schema(ctx);
  if (!schema) return std::unexpected(schema.error());

  std::shared_ptr<Device> d(new Device(std::move(c), std::move(emit)));
  const PanelState& p = state->Panel;
  // An identity that does not parse does not stop the opening; board and firmware are then
  // whatever the parser leaves in its result.
  const nx7::Identity id = nx7::ParseIdentity(unwrap(core::TrimSpace(p.Identity)));
  core::DeviceInfo& dev = d->dev_;
  dev.ID = cardID;
  dev.Conn = "wifi";
  dev.Address = h;
  dev.Protocol = "v2";
  dev.Accessory = std::string(nx7::kAccessoryWiFi);
  dev.Product = p.Product;
  dev.Caps = nx7::CapsOf(p.Product);
  dev.Label = labelOf(p.Product, dev.Caps);
  dev.Board = id.Board;
  dev.Firmware = id.Version;
  dev.Serial = p.Serial;
  dev.PanelSerial = p.Serial;
  dev.Name = state->Settings.Name;
  // Stays empty when the panel's boot id is not known, and apply relies on that to tell learning
  // the id from a restart.
  if (p.BootID) dev.BootID = std::to_string(*p.BootID);
  dev.ModuleID = state->Identity;
  dev.ModuleVersion = state->Version;
  dev.ModuleBootID = std::to_string(state->BootID);
  dev.Features = featuresOf(dev.Caps);
  d->schema_ = std::move(*schema);
  d->st_ = core::initialStatus();

  // The opening state counts as read 1, so the first poll becomes read 2 and is taken as newer.
  d->reads_ = 1;
  // dev_ was just filled from this same state, so apply finds no change and no restart; it sets
  // st_ and emits the first status. It runs before the poller starts, so nothing competes with it.
  d->apply(*state, Read{1, askedAt});
  // A plain pointer, because a shared one held by the loop would keep the device from ever being
  // destroyed. Close joins the poller before the members go.
  Device* self = d.get();
  d->poller_.spawn([self] { self->pollLoop(); });
  return d;
}

Device::~Device() {
  // Close comes first: it cancels quit_, which wakes any follow-up read still sleeping, so the
  // join below does not sit out its wait.
  Close();
  tasks_.join();
}

// May be called repeatedly; the first call does the work and later ones return at once. The lock
// is released before the join because the poll loop takes mu_ itself, and holding it here would
// deadlock.
void Device::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  quit_.cancel();
  poller_.join();
}

// Ends the device from a separate task. Refresh can call this on the poller's own thread, and
// Close joins that thread, which it could not do from within. ending_ lets the first reason win,
// so "lost" is emitted at most once.
void Device::loseLater(std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (ending_ || closed_) return;
    ending_ = true;
  }
  // The task keeps the device alive: the emitter's "lost" may drop the last owner.
  auto self = weak_from_this().lock();
  tasks_.spawn([self, this, reason = std::move(reason)] {
    // Runs before the emitter is told, so the poll loop has stopped by the time "lost" goes out.
    Close();
    const auto emit = emit_;
    if (emit) emit->Lost(reason);
  });
}

void Device::pollLoop() {
  for (;;) {
    core::Duration wait;
    {
      std::lock_guard lk(mu_);
      // Fast while the cover moves or an operation is shown, idle otherwise. The wait starts after
      // the previous read has ended, so slow answers stretch the interval instead of piling up.
      wait = st_.Moving || !st_.Operation.empty() ? kPollFast : kPollIdle;
    }
    if (!quit_.sleepFor(wait)) return;
    Refresh();
  }
}

// Merges the follow-up reads of several actions: while a task runs, another call just sets
// refreshDue_. Three quick actions before its read lead to one read; an action during the read
// leads to one more.
void Device::refreshSoon() {
  {
    std::lock_guard lk(mu_);
    // Set before the test for a running task, so that task sees it when it decides whether to go
    // on.
    refreshDue_ = true;
    if (refreshTask_) return;
    refreshTask_ = true;
  }
  // Captures the bare pointer; this relies on the destructor joining tasks_ before the members are
  // gone.
  tasks_.spawn([this] {
    while (quit_.sleepFor(kRefreshAfter)) {
      {
        std::lock_guard lk(mu_);
        // Cleared before the read, not after it: clearing it afterwards would wipe out the mark of
        // an action made in the meantime.
        refreshDue_ = false;
      }
      Refresh();
      // An action made while that read ran may postdate what it saw: read once more.
      std::lock_guard lk(mu_);
      // The test and the clearing of refreshTask_ share one lock. A concurrent refreshSoon
      // therefore either leaves its mark in time for this test or finds no task and starts one.
      if (!refreshDue_) {
        refreshTask_ = false;
        return;
      }
    }
    // Reached when the device is closing: the flags are reset and no further read is made.
    std::lock_guard lk(mu_);
    refreshTask_ = false;
    refreshDue_ = false;
  });
}

void Device::log(std::string_view kind, std::string text) {
  if (emit_) emit_->Log(core::LogLine{core::clockStamp(), std::string(kind), std::move(text), false});
}

// ---- accessors ----

core::DeviceInfo Device::Info() {
  std::lock_guard lk(mu_);
  return dev_;
}

core::Status Device::Status() {
  std::lock_guard lk(mu_);
  return st_;
}

// The settings of the last successful read; empty before the first one and again after the panel
// has restarted.
std::optional<core::Settings> Device::Settings() {
  std::lock_guard lk(mu_);
  return settings_;
}

void Device::SetReplyDecoder(ReplyDecoder decode) {
  std::lock_guard lk(mu_);
  // An empty decoder is replaced, so the callers can invoke decode_ without testing it.
  decode_ = decode ? std::move(decode) : RawReply;
}

// ---- state ----

Device::Read Device::beginRead() {
  // Number and time are taken together, before the request goes out. Reads are thus ordered by
  // when they began, which is what apply compares.
  std::lock_guard lk(mu_);
  return Read{++reads_, core::Clock::now()};
}

// One state read, called by the poll loop, by follow-up tasks and by coverAfterLastAction,
// possibly at the same time. A success goes to apply; a failure marks the status unhealthy and, at
// kLostAfter in a row, gives the device up.
void Device::Refresh() {
  if (quit_.done()) return;
  const Read read = beginRead();
  auto s = c_->State(quit_.withTimeout(kRequestLimit));
  if (s) {
    apply(*s, read);
    return;
  }
  // Closing ends the read; that is no failure of the link.
  if (quit_.done()) return;
  core::Status copy;
  int fails = 0;
  {
    std::lock_guard lk(mu_);
    // A read that began later has already succeeded: this failure is old news.
    if (read.seq < shown_.seq) return;
    fails = ++fails_;
    // Cover, light and the other values keep what was last seen; a single failed read changes
    // nothing but the health.
    st_.Healthy = false;
    copy = st_;
  }
  // Emitted from a copy after the lock is released, so an emitter that asks the device for its
  // status does not wait for a lock this thread holds.
  if (emit_) emit_->Status(copy);
  // The first failure of a row is logged and the repeats are not. Both tests use equality, so a
  // count that runs past kLostAfter does not report the loss again.
  if (fails == 1) log("warn", s.error().message());
  if (fails == kLostAfter) loseLater(s.error().message());
}

// Compares an answer with what is known, updates the device and the status under one lock, then
// logs and emits from copies once it is released. Device changes go out before the status that
// belongs to them.
void Device::apply(const State& s, Read read) {
  const PanelState& p = s.Panel;
  bool changed = false, panelRestarted = false, moduleRestarted = false;
  core::DeviceInfo devCopy;
  core::Status next;
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    // Answers can overtake each other (a slow poll, a quick follow-up read): one that
    // began before the state shown would take the device back in time.
    if (read.seq <= shown_.seq) return;
    shown_ = read;
    // Compared when both serials are known; a panel that is briefly silent about its serial is not
    // taken for another one.
    if (!dev_.PanelSerial.empty() && !p.Serial.empty() && !core::SameSerial(dev_.PanelSerial, p.Serial)) {
      std::string reason =
          fmt::format("the WiFi module now reports panel {} instead of {}", p.Serial, dev_.PanelSerial);
      // loseLater locks mu_ itself, so it is released first; the reason was built before that
      // because it reads dev_.
      lk.unlock();
      loseLater(std::move(reason));
      return;
    }
    // Learns the serial of a panel that did not report one at opening. From then on a different
    // serial ends the connection.
    if (dev_.PanelSerial.empty() && !p.Serial.empty()) {
      dev_.PanelSerial = p.Serial;
      dev_.Serial = p.Serial;
      changed = true;
    }
    // An answer without a boot id leaves the known one in place, so a gap between two equal ids
    // does not look like a restart.
    if (p.BootID) {
      const std::string boot = std::to_string(*p.BootID);
      if (boot != dev_.BootID) {
        // The first id ever learnt is no restart; a change from a known one is.
        panelRestarted = !dev_.BootID.empty();
        dev_.BootID = boot;
        changed = true;
      }
    }
    const std::string moduleBoot = std::to_string(s.BootID);
    if (moduleBoot != dev_.ModuleBootID) {
      dev_.ModuleBootID = moduleBoot;
      // The module's version is taken over together with a new boot id, not on every read.
      dev_.ModuleVersion = s.Version;
      changed = true;
      moduleRestarted = true;
    }
    const nx7::Identity id = nx7::ParseIdentity(unwrap(core::TrimSpace(p.Identity)));
    // An identity that does not parse keeps the board and firmware already known.
    if (id.Ok && id.Version != dev_.Firmware) {
      dev_.Board = id.Board;
      dev_.Firmware = id.Version;
      changed = true;
    }

    // Built from nothing each time, so a value the new answer lacks is not carried over from the
    // old status.
    next = core::Status{};
    next.Connected = true;
    next.WiFiActive = true;
    next.Target = -1;
    // -1 stands for no heater value and stays unless the panel says the heater is available; a
    // plain 0 would be a mode.
    next.Heater = -1;
    next.Healthy = p.Healthy;
    next.Cover = p.CoverState;
    next.Position = p.Position;
    next.Moving = p.Moving == 1;
    next.Direction = p.MotionDirection;
    next.Endpoint = p.Endpoint;
    next.Light = p.Light == 1;
    next.Brightness = p.Brightness;
    next.Selected = p.SelectedBrightness;
    next.Ownership = p.OwnershipEpoch;
    next.General = nx7::ParseStatus(unwrap(p.Status));
    next.SampleMs = core::ToInteger<int64_t>(p.SampleMs).value_or(0);
    // All three tests are needed. Without Pending, the name of a finished operation would remain
    // in the status and keep pollLoop at its fast rate.
    if (p.Pending && !p.Operation.empty() && p.Operation != "Idle") next.Operation = p.Operation;
    if (p.HeaterAvailable) next.Heater = p.Heater;
    if (p.Temperature) {
      next.TempC = *p.Temperature;
      next.HasTemp = true;
    }
    if (s.Maintenance) next.Busy = std::string(kMaintenanceBusy);

    // Product 0 means not given and does not overwrite a known product. A panel opened as "New
    // device" gets its label, abilities and features here once it reports one.
    if (p.Product != 0 && p.Product != dev_.Product) {
      dev_.Product = p.Product;
      dev_.Caps = nx7::CapsOf(p.Product);
      dev_.Label = dev_.Caps.Name;
      // Calibration follows the motor of the product now reported.
      dev_.Features = featuresOf(dev_.Caps);
      changed = true;
    }
    st_ = next;
    fails_ = 0;
    // What was cached may no longer match the restarted panel. Dropping it makes the next
    // SaveSettings read the settings before it plans changes.
    if (panelRestarted) settings_.reset();
    devCopy = dev_;
  }
  if (panelRestarted) log("info", "the panel restarted (new panel boot id " + devCopy.BootID + ")");
  if (moduleRestarted) log("info", "the WiFi module restarted (new boot id " + devCopy.ModuleBootID + ")");
  if (!emit_) return;
  if (changed) emit_->Device(devCopy);
  emit_->Status(next);
}

// ---- control ----

void Device::acted() {
  // Marks when an action's call returned. Reads that began less than kRefreshAfter later are not
  // relied on for the cover.
  std::lock_guard lk(mu_);
  actedAt_ = core::Clock::now();
}

// The cover as seen by a read that began at least kRefreshAfter after the last action. It waits
// and reads if there is none yet, and returns nothing when closing, a failed read or a newer
// action prevents it.
std::optional<std::string> Device::coverAfterLastAction() {
  core::Clock::time_point settled;
  {
    std::lock_guard lk(mu_);
    // With no action so far, the state shown is good enough. shown_.at is when that read began,
    // not when it answered.
    if (!actedAt_ || shown_.at >= *actedAt_ + kRefreshAfter) return st_.Cover;
    settled = *actedAt_ + kRefreshAfter;
  }
  // The module needs as long as the follow-up read waits to show what the action did.
  const auto wait = settled - core::Clock::now();
  if (wait > core::Duration::zero() && !quit_.sleepFor(wait)) return std::nullopt;
  Refresh();
  std::lock_guard lk(mu_);
  // Checked again because Refresh reports no failure to its caller, and another action may have
  // moved actedAt_ on during the wait.
  if (!actedAt_ || shown_.at < *actedAt_ + kRefreshAfter) return std::nullopt;
  return st_.Cover;
}

// All panel actions pass through here: log, send, mark the time, then schedule the follow-up read.
// A failed action schedules none, but its time still counts for coverAfterLastAction.
Result<> Device::act(std::string_view action, Json args) {
  log("tx", fmt::format("POST /api/panel {} {}", action, mapText(args)));
  auto r = c_->Panel(quit_.withTimeout(kActLimit), action, args);
  // Even a failed action may have moved the cover.
  acted();
  if (!r) {
    log("error", r.error().message());
    return r;
  }
  refreshSoon();
  return {};
}

Result<> Device::OpenCover() { return act("open"); }
Result<> Device::CloseCover() { return act("close"); }
Result<> Device::Stop() { return act("stop"); }
Result<> Device::LightOff() { return act("off"); }

Result<> Device::LightOn(int64_t brightness, bool confirmClose) {
  bool motor = false;
  {
    std::lock_guard lk(mu_);
    motor = dev_.Caps.Motor;
  }
  // A cover not known to be closed is a question for the user, not a request the module refuses.
  if (brightness > 0 && motor && !confirmClose && coverAfterLastAction() != "Closed") {
    // A closing device also gives an unknown cover; without this test the user would be asked
    // about a cover on a connection that is gone.
    if (quit_.done()) return core::fail("not connected");
    return core::fail(core::kCoverOpen);
  }
  Json args = Json::object();
  // Clamped instead of refused: -5 is sent as 0, and anything above the maximum as the maximum.
  args["brightness"] = std::clamp<int64_t>(brightness, 0, nx7::kBrightnessMax);
  args["confirm_close"] = confirmClose;
  return act("on", std::move(args));
}

Result<> Device::SetBrightness(int64_t brightness) {
  Json args = Json::object();
  args["value"] = std::clamp<int64_t>(brightness, 0, nx7::kBrightnessMax);
  return act("brightness", std::move(args));
}

Result<> Device::SetHeater(int64_t mode) {
  // Other modes are turned down here, before anything is logged or sent.
  if (mode != nx7::kHeaterOff && mode != nx7::kHeaterAuto)
    return core::fail("the heater can be enabled (automatic) or disabled");
  Json args = Json::object();
  args["value"] = mode;
  return act("heater", std::move(args));
}

// ---- module operations ----

JobResult Device::op(Json args, core::Duration limit) {
  const std::string name = args.value("operation", std::string());
  log("tx", "operation " + name + describe(args));
  // Marked before sending and whatever the outcome, since an operation that fails or is lost may
  // still have written something.
  if (!reads(name)) {
    std::lock_guard lk(mu_);
    lastWrite_ = core::Clock::now();
  }
  // The context lasts kOpGrace longer than the limit. That leaves room for the POST itself, as the
  // limit starts to count at the acceptance.
  JobResult r = c_->Operation(quit_.withTimeout(limit + kOpGrace), args, limit);
  acted();
  if (!r) {
    log("error", name + ": " + r.err.error().message());
    return r;
  }
  log("rx", fmt::format("{}: {} (job {})", name, r.Job.State, r.Job.ID));
  refreshSoon();
  return r;
}

Result<std::string> Device::outputOf(Json args, core::Duration limit) {
  auto r = op(std::move(args), limit);
  if (!r) return std::unexpected(r.err.error());
  return Output(r.Job);
}

Result<core::Settings> Device::ReadSettings() {
  auto r = op(operation("settings.read"), kOpLimit);
  if (!r) return std::unexpected(r.err.error());
  // Info() returns a copy and releases the lock again; the abilities decide how the values are
  // read.
  const core::Caps caps = Info().Caps;
  core::Settings s = session::SettingsFromValues(r.Job.Values, caps);
  {
    std::lock_guard lk(mu_);
    settings_ = s;
  }
  return s;
}

// Sends the differences between the known and the wanted settings one by one, then reads
// everything back. A change that fails is noted under its key and the rest go on; an error for the
// whole call comes from one of the two reads.
core::Partial<core::SaveResult> Device::SaveSettings(const core::Settings& wanted) {
  std::optional<core::Settings> current = Settings();
  if (!current) {
    auto read = ReadSettings();
    if (!read) return std::unexpected(read.error());
    current = std::move(*read);
  }
  session::SettingsPlan plan = session::Plan(*current, wanted);
  core::SaveResult result;
  result.Errors = plan.Errors;
  // After a change whose outcome is unknown nothing more is sent, but every change
  // left over is named, so none goes missing silently.
  bool unknown = false;
  for (const auto& change : plan.Changes) {
    // Tested before the unknown outcome, so a setting that cannot be sent at all keeps its own
    // reason.
    if (!change.Op) {
      result.Errors[change.Key] = "not available over the network";
      continue;
    }
    if (unknown) {
      result.Errors[change.Key] = std::string(kNotSent);
      continue;
    }
    auto r = op(*change.Op, kOpLimit);
    if (!r) {
      result.Errors[change.Key] = r.err.error().message();
      // An example with three changes: if the second ends with an unknown outcome, the first is
      // listed as saved, the second has its error and the third has kNotSent. Had the second
      // plainly failed, the third would still be sent.
      if (r.err.error().is(kOutcomeUnknown)) unknown = true;
      continue;
    }
    result.Saved.push_back(change.Key);
  }
  // Done even after errors, because some changes may have been stored. When this read fails, the
  // result still says what was saved, together with the error.
  auto back = ReadSettings();
  if (!back) return session::Unverified(std::move(result), back.error());
  result.Settings = *back;
  session::Verify(result, wanted, *back);
  return result;
}

Result<core::Settings> Device::ResetDefaults() {
  Json args = operation("panel.reset");
  args["confirm"] = true;
  if (auto r = op(std::move(args), kOpLimit); !r) return std::unexpected(r.err.error());
  // Reads the settings back, which also replaces the cached ones from before the reset.
  return ReadSettings();
}

core::Partial<std::string> Device::Calibrate() {
  Json args = operation("calibration.auto");
  args["confirm"] = true;
  auto r = op(std::move(args), kCalibrateLimit);
  if (r) return Output(r.Job);
  // A failed calibration's report says why: it comes back with the error.
  if (r.Job.ID != 0) return {Output(r.Job), r.err.error()};
  return std::unexpected(r.err.error());
}

Result<> Device::CalibrateManual(int64_t open, int64_t closed) {
  Json args = operation("calibration.manual");
  args["confirm"] = true;
  args["open"] = open;
  args["closed"] = closed;
  if (auto r = op(std::move(args), kOpLimit); !r) return std::unexpected(r.err.error());
  return {};
}

Result<> Device::Reboot() {
  std::optional<core::Clock::time_point> last;
  {
    std::lock_guard lk(mu_);
    last = lastWrite_;
  }
  // The panel may still be storing what was just written.
  if (last) {
    // The time still missing since the last write. If kWriteSettle were 3 s and the write 1 s ago,
    // this would wait 2 s; after a longer pause the value is negative and the restart goes out at
    // once.
    const auto wait = *last + kWriteSettle - core::Clock::now();
    if (wait > core::Duration::zero() && !quit_.sleepFor(wait)) return core::fail("not connected");
  }
  Json args = operation("panel.restart");
  args["confirm"] = true;
  if (auto r = op(std::move(args), kRebootLimit); !r) return std::unexpected(r.err.error());
  return {};
}

Result<std::string> Device::Debug() { return outputOf(operation("diagnostics.read"), kOpLimit); }
Result<std::string> Device::MotorDebug() { return outputOf(operation("motor.diagnostics"), kOpLimit); }
Result<std::string> Device::ReadBackup() { return outputOf(operation("backup.read"), kOpLimit); }

Result<> Device::SaveBackup() {
  if (auto r = op(operation("backup.save"), kOpLimit); !r) return std::unexpected(r.err.error());
  return {};
}

// ---- presets ----

Result<core::Presets> Device::ReadPresets() {
  const core::Caps caps = Info().Caps;
  core::Presets out;
  // Answered without a request. Like an unavailable record below, this is a result with a reason
  // and not an error.
  if (!caps.Light) {
    out.Reason = caps.Name + " has no flat light";
    return out;
  }
  auto list = c_->PresetList(quit_.withTimeout(kPresetListLimit));
  if (!list) return std::unexpected(list.error());
  out.Named = true;
  out.Available = list->Available;
  out.Revision = list->Revision;
  if (!out.Available) {
    out.Reason = "the panel's preset record is unavailable";
    return out;
  }
  // Checked after availability, so an unavailable record may come with any number of entries. An
  // available one must be complete.
  if (list->Entries.size() != static_cast<size_t>(nx7::kButtonPresetCount))
    return core::fail(fmt::format("the WiFi module returned {} presets", list->Entries.size()));
  for (const auto& e : list->Entries) out.Entries.push_back(core::Preset{e.Slot, e.Active, e.Name, e.Value});
  return out;
}

// Checks the edit, sends it, then reads the presets back whether or not it was stored, so the
// caller gets the present list in both cases. A failed save is told in the result; an error of the
// call means a bad edit or a failed read.
Result<core::PresetResult> Device::SavePreset(const core::PresetEdit& input) {
  core::PresetEdit edit = input;
  // Trimmed before the check and the sending, so the comparison with what the panel stored uses
  // the same name.
  edit.Name = std::string(core::TrimSpace(edit.Name));
  if (auto c = session::CheckPresetEdit(edit); !c) return std::unexpected(c.error());
  Json args = operation("presets.set");
  args["revision"] = edit.Revision;
  args["slot"] = edit.Slot;
  args["active"] = edit.Active;
  args["value"] = edit.Value;
  args["name"] = edit.Name;
  auto saved = op(std::move(args), kOpLimit);
  auto fresh = ReadPresets();
  if (!fresh) return std::unexpected(fresh.error());

  core::PresetResult r;
  r.Presets = *fresh;
  if (!saved) {
    const std::string text = saved.err.error().message();
    // A conflict is recognised by that word in the error's text, in any case; if the wording
    // changes, it becomes an ordinary error.
    if (core::ToLower(text).find("conflict") != std::string::npos) {
      r.Conflict = true;
      r.Error = "the presets were changed elsewhere — review them and edit again";
    } else {
      r.Error = text;
    }
    return r;
  }
  if (!fresh->Available) return r;
  for (const auto& e : fresh->Entries) {
    if (e.Slot != edit.Slot) continue;
    // For a slot switched off the flag alone is compared; its value and name may differ from the
    // edit.
    if (e.Active != edit.Active || (edit.Active && (e.Value != edit.Value || e.Name != edit.Name)))
      r.Error = "the panel stored a different preset";
    break;
  }
  return r;
}

// ---- module calls and the module update ----

Result<Json> Device::ModuleCall(const std::string& operation, Json args, core::Duration limit) {
  // Callers may pass null for no arguments; the module then receives an empty object.
  if (args.is_null()) args = Json::object();
  log("tx", "module " + operation);
  Json body = Json::object();
  body["operation"] = operation;
  body["args"] = std::move(args);
  // The module answers when the operation is done (a Wi-Fi scan takes seconds): the
  // request has the operation's limit, not the 4 s of a state read.
  auto reply = c_->Post(limit > core::Duration::zero() ? quit_.withTimeout(limit) : quit_, "/api/v2/module", body,
                        limit);
  if (!reply) {
    log("error", "module " + operation + ": " + reply.error().message());
    return std::unexpected(reply.error());
  }
  // Copied under the lock and called after it is released, so a decoder may use the device and a
  // slow one holds nobody up.
  ReplyDecoder decode;
  {
    std::lock_guard lk(mu_);
    decode = decode_;
  }
  return decode(operation, *reply);
}

Result<Json> Device::Update(std::string image, const std::string& format, const std::string& reinstall,
                            core::Duration limit) {
  // An unknown format is refused before any part of the image is sent.
  if (format != "components-v1" && format != "components-v2") return core::fail("unknown update format " + format);
  // Logged before the call below moves the image away, since its size is read here.
  log("tx", fmt::format("POST /api/update {} ({} bytes)", format, image.size()));
  std::map<std::string, std::string> headers{{"X-NX7-Format", format}};
  // Left out altogether when empty, rather than sent as an empty header.
  if (!reinstall.empty()) headers["X-NX7-Reinstall"] = reinstall;
  // Above zero the limit spans the token read and the upload together; otherwise the upload runs
  // until it is answered or the device closes.
  auto reply = c_->PostRaw(limit > core::Duration::zero() ? quit_.withTimeout(limit) : quit_, "/api/update",
                           std::move(image), headers);
  if (!reply) return std::unexpected(reply.error());
  ReplyDecoder decode;
  {
    std::lock_guard lk(mu_);
    decode = decode_;
  }
  // The upload has no operation name of its own, so the decoder gets this fixed one to tell its
  // reply from those of ModuleCall.
  return decode("update.upload", *reply);
}

}  // namespace nx7::wifi
