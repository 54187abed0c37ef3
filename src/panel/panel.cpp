/*
 * Carries user actions to the open device and passes that device's events on to the application.
 * Both sides meet at mu_, which guards the open device, its relay and the busy name. Actions such
 * as OpenCover take a shared pointer under the lock and use it after unlocking, so a loss in the
 * meantime cannot destroy the device. Exclusive operations claim the busy name through acquire or
 * hold, and device() refuses other work until it is released. Lost devices are closed by tasks,
 * which the destructor joins.
 */
#include "panel/panel.h"

#include <algorithm>

#include "core/text.h"
#include "core/timefmt.h"
#include "session/session.h"

namespace nx7::panel {

using core::fail;

namespace {


std::string waitMessage(const std::string& busy) { return "wait — " + busy + " in progress"; }

// Only these two names make Lost leave the reconnect to the running operation.
bool installing(const std::string& busy) { return busy == kBusyFirmware || busy == kBusyRecovery; }

}  // namespace

// ---- relay ----

bool Relay::currentLocked() const { return dev_ == nullptr || dev_ == p_.dev_.get(); }

void Relay::Status(const core::Status& s) {
  core::Status out = s;
  {
    std::lock_guard lk(p_.mu_);
    // A late status from a device that has been replaced is dropped.
    if (!currentLocked()) return;
    // The service's own operation names the busy state; else the device's (a module in
    // maintenance) stays.
    if (!p_.busy_.empty()) out.Busy = p_.busy_;
  }
  // Sent after unlocking: mu_ is not recursive, so a sink that calls back into the panel would
  // otherwise deadlock.
  p_.ev_.Status(out);
}

// Not filtered by the current device, so lines from an attempt that is failing or a device being
// closed still arrive.
void Relay::Log(const core::LogLine& l) { p_.ev_.Log(l); }

void Relay::Device(const core::DeviceInfo& d) {
  core::DeviceInfo out = d;
  {
    std::lock_guard lk(p_.mu_);
    // The attempt is still opening and the panel does not hold this device yet, so only the card
    // id can be filled in.
    if (dev_ == nullptr) {
      out.CardID = id_;
    } else if (dev_ == p_.dev_.get()) {
      out = p_.enrichLocked(std::move(out));
    } else {
      return;
    }
  }
  p_.ev_.Device(out);
}

void Relay::Lost(const std::string& reason) {
  std::shared_ptr<core::Device> lost;
  std::shared_ptr<Relay> relay;
  bool installs = false;
  bool allowNetwork = false;
  uint64_t token = 0;
  {
    std::lock_guard lk(p_.mu_);
    // Acts once, and only for the open device. A repeated report finds the slot empty or filled by
    // another device and ends here.
    if (!p_.dev_ || dev_ == nullptr || dev_ != p_.dev_.get()) return;
    // Takes over the references, so clearing the slot does not destroy the device under the lock.
    lost = std::move(p_.dev_);
    relay = std::move(p_.relay_);
    p_.dev_.reset();
    p_.relay_.reset();
    p_.sess_.reset();
    // The settings backup belongs to the connection that just ended.
    p_.snapshot_.reset();
    // The installation handles a vanished port itself.
    installs = installing(p_.busy_);
    // Has to be read before the busy name is set to reconnecting below, or it would always be
    // false for a USB loss.
    allowNetwork = p_.busy_.empty();
    if (!installs && route_ == "usb") {
      // The reconnect's attempt starts here, with the device cleared: a connect or
      // disconnect from now on ends exactly this attempt.
      token = ++p_.reconnectSeq_;
      // The counter is raised before use, so the first token is 1 and 0 can mean that no attempt
      // runs.
      p_.reconnectToken_ = token;
      p_.reconnect_ = id_;
      // Another operation that is still running keeps its own name.
      if (p_.busy_.empty()) p_.busy_ = kBusyReconnecting;
    }
  }
  // A status read only: the session is closed but keeps its last status.
  allowNetwork = allowNetwork && !lost->Status().Moving;
  // This runs on the lost device's own thread, which must not close it. The local
  // copy keeps this relay alive until Lost returns, whenever the close ends.
  p_.closeLater(std::move(lost), relay);
  if (installs) return;
  if (token != 0) {
    // Captures copies and the panel, not this relay, which may be gone when the task runs. The
    // loss is not reported here; the task receives the reason.
    p_.spawn([p = &p_, token, id = id_, reason, allowNetwork] { p->autoReconnect(token, id, reason, allowNetwork); });
    return;
  }
  p_.ev_.Lost(reason);
  p_.pushStatus();
}

// ---- service ----

Panel::Panel(backend::Backend& be, Events& ev, std::string dataDir, std::string userAgent)
    : be_(be), ev_(ev), dataDir_(std::move(dataDir)), ua_(std::move(userAgent)),
      ctx_(core::Context::background().withCancel()), journal_(dataDir_) {
  // The stored data is loaded before the discovery task starts, because from then on another
  // thread runs alongside.
  loadKnown();
  // Without a data directory there is no journal to read, and unfinished_ stays unset.
  if (!dataDir_.empty()) unfinished_ = journal_.unfinished();
  loadUpdateSource();
  spawn([this] { discoveryLoop(); });
}

Panel::~Panel() {
  Close();
  // Waits for the tasks while every member still exists; they hold a plain pointer to this panel.
  tasks_.join();
  // A task may have opened a device after Close; never leave one behind.
  closeCurrent();
}

void Panel::closeLater(std::shared_ptr<core::Device> dev, std::shared_ptr<Relay> relay) {
  if (!dev) return;
  // The task takes its own references, so the device lives until Close has returned, whatever the
  // caller does with its copies.
  spawn([dev = std::move(dev), relay = std::move(relay)]() mutable {
    dev->Close();
    dev.reset();  // before the relay the device may still hold
    relay.reset();
  });
}

void Panel::Close() {
  // Cancelled before the waiters are woken, so that they find the context ended when they look.
  // The destructor runs Close again, so each step must bear repetition.
  ctx_.cancel();
  {
    // With the lock held, a waiter that tests its condition under mu_ is either already waiting or
    // will see the cancellation; the wake-up cannot fall in between.
    std::lock_guard lk(mu_);
    searchCv_.notify_all();  // searches waiting for the token end with the service
  }
  Disconnect();
}

core::Status Panel::Status() {
  std::shared_ptr<core::Device> dev;
  std::string busy;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
    busy = busy_;
  }
  core::Status s;
  if (dev) {
    s = dev->Status();
  } else {
    // Without a device, -1 and "Unknown" stand in for readings, so that 0 is not taken for a real
    // position or heater mode.
    s.Position = -1;
    s.Heater = -1;
    s.Cover = "Unknown";
  }
  s.Busy = busy;
  return s;
}

std::string Panel::Busy() {
  std::lock_guard lk(mu_);
  return busy_;
}

void Panel::info(const std::string& kind, const std::string& text) {
  ev_.Log(core::LogLine{core::clockStamp(), kind, text, false});
}

void Panel::pushStatus() { ev_.Status(Status()); }

// Replaces the name without the test acquire makes, so it suits only code that already owns the
// busy state. The inner scope must end before pushStatus, whose Status() locks mu_ again.
void Panel::setBusy(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    busy_ = name;
  }
  pushStatus();
}

Result<> Panel::acquire(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // Test and claim happen under one lock, so two operations cannot both succeed. The loser is
    // refused at once and does not wait.
    if (!busy_.empty()) return fail(waitMessage(busy_));
    busy_ = name;
  }
  pushStatus();
  return {};
}

Result<Panel::BusyHold> Panel::hold(const std::string& name) {
  // A refused claim creates no BusyHold, so nothing is released on behalf of the operation that
  // has the name.
  if (auto a = acquire(name); !a) return fail(a.error());
  return BusyHold(this, name);
}

void Panel::release(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // If the name has changed meanwhile, nothing is cleared and no status goes out.
    if (busy_ != name) return;
    busy_.clear();
  }
  pushStatus();
}

Result<std::shared_ptr<core::Device>> Panel::device() {
  std::lock_guard lk(mu_);
  // A running reconnect is let through: the caller then gets "not connected", or the device if it
  // is already back. The busy name is tested here, not claimed.
  if (!busy_.empty() && busy_ != kBusyReconnecting) return fail(waitMessage(busy_));
  if (!dev_) return fail(kNotConnected);
  return dev_;
}

Result<std::shared_ptr<session::Session>> Panel::usb() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  std::lock_guard lk(mu_);
  if (!sess_) return fail("this needs a USB connection (" + (*dev)->Info().Conn + ")");
  return sess_;
}

Result<std::pair<std::shared_ptr<core::Device>, core::Service*>> Panel::service() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  core::Service* svc = (*dev)->service();
  // A null pointer means this connection lacks the service functions; it is an ordinary answer,
  // not a lost device.
  if (svc == nullptr) return fail("not available over this connection");
  return std::pair{*dev, svc};
}

template <class F>
auto Panel::withService(F&& f) -> decltype(f(std::declval<core::Service&>())) {
  // svc keeps the device alive until f has returned. f must return a type that an error converts
  // to, as both Result and Partial do here.
  auto svc = service();
  if (!svc) return fail(svc.error());
  return f(*svc->second);
}

namespace {

// A stopped or replaced move is not a failure for the user.
Result<> ignoreCancelled(Result<> r) {
  if (!r && r.error().is(core::kCancelled)) return {};
  return r;
}

}  // namespace

Result<> Panel::OpenCover() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return ignoreCancelled((*dev)->OpenCover());
}

Result<> Panel::CloseCover() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return ignoreCancelled((*dev)->CloseCover());
}

// Bypasses device() on purpose of its result: the busy test is not applied, so a stop gets through
// during a calibration.
Result<> Panel::Stop() {
  std::shared_ptr<core::Device> dev;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
  }
  if (!dev) return fail(kNotConnected);
  return dev->Stop();
}

// The boolean is a question, not a success flag: an open cover returns true, while a lit panel and
// a cancelled request both return false. Other errors are passed on.
Result<bool> Panel::LightOn(int64_t brightness, bool closeFirst) {
  auto dev = device();
  if (!dev) return fail(dev.error());
  auto r = (*dev)->LightOn(brightness, closeFirst);
  if (r) return false;
  if (r.error().is(core::kCoverOpen)) return true;
  if (r.error().is(core::kCancelled)) return false;
  return fail(r.error());
}

Result<> Panel::LightOff() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return (*dev)->LightOff();
}

Result<> Panel::SetBrightness(int64_t brightness) {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return (*dev)->SetBrightness(brightness);
}

Result<> Panel::SetHeater(int64_t mode) {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return (*dev)->SetHeater(mode);
}

void Panel::Refresh() {
  // While busy or not connected this does nothing and reports nothing.
  if (auto dev = device()) (*dev)->Refresh();
}

core::Partial<std::string> Panel::Calibrate() {
  // Must precede the hold below: device() refuses any busy name except reconnecting, so it would
  // refuse this calibration's own.
  auto svc = service();
  if (!svc) return fail(svc.error());
  // The lambda limits the hold to the run itself; the busy name is released before the report is
  // logged.
  auto report = [&]() -> core::Partial<std::string> {
    auto busy = hold(kBusyCalibration);
    if (!busy) return fail(busy.error());
    return svc->second->Calibrate();
  }();
  // The report is logged whatever the outcome; a failed run may still explain itself.
  for (const auto& line : core::TrimmedLines(report.hasResult() ? *report : std::string())) info("info", "CAL " + line);
  return report;
}

Result<> Panel::CalibrateManual(int64_t open, int64_t closed) {
  return withService([&](core::Service& s) { return s.CalibrateManual(open, closed); });
}

Result<> Panel::Reboot() {
  return withService([](core::Service& s) { return s.Reboot(); });
}

Result<std::string> Panel::Debug() {
  return withService([](core::Service& s) { return s.Debug(); });
}

Result<std::string> Panel::MotorDebug() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  // A capability of its own, apart from the service functions, so it is looked up on the device
  // directly.
  core::MotorDebugger* md = (*dev)->motorDebugger();
  if (md == nullptr) return fail("not available over this connection");
  return md->MotorDebug();
}

Result<core::Settings> Panel::ReadSettings() {
  return withService([](core::Service& s) { return s.ReadSettings(); });
}

core::Partial<core::SaveResult> Panel::SaveSettings(const core::Settings& in) {
  return withService([&](core::Service& s) { return s.SaveSettings(in); });
}

Result<core::Settings> Panel::ResetDefaults() {
  return withService([](core::Service& s) { return s.ResetDefaults(); });
}

Result<core::Presets> Panel::ReadPresets() {
  return withService([](core::Service& s) { return s.ReadPresets(); });
}

Result<core::PresetResult> Panel::SavePreset(const core::PresetEdit& e) {
  return withService([&](core::Service& s) { return s.SavePreset(e); });
}

Result<> Panel::SaveBackup() {
  return withService([](core::Service& s) { return s.SaveBackup(); });
}

Result<std::string> Panel::ReadPanelBackup() {
  return withService([](core::Service& s) { return s.ReadBackup(); });
}

Result<std::string> Panel::Command(const std::string& line) {
  // Goes through usb(), so a raw line is refused while an exclusive operation runs, and on a
  // connection without a USB session.
  auto sess = usb();
  if (!sess) return fail(sess.error());
  return (*sess)->Raw(line);
}

}  // namespace nx7::panel
