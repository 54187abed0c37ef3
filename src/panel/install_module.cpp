// The Wi-Fi module's install: component envelopes through the panel or over the network.
#include <fmt/format.h>

#include <chrono>

#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "nx7/settings_table.h"
#include "panel/panel.h"
#include "session/mailbox.h"
#include "session/session.h"
#include "wifi/device.h"

namespace nx7::panel {

using core::fail;

namespace {

// Installs the Wi-Fi module's firmware, and over the network the panel's as well, from one
// envelope in a format the module says it accepts. The USB way sends it through the panel and
// leads the module through begin, transfer, finish, validation and commit. The network way backs
// up the settings, uploads the envelope in one call and reopens the device until the boards have
// restarted. Both note versions and boot ids before sending and compare them with a later reading,
// so success rests on what the boards report and not on the transfer. A journal record opens just
// before sending and closes on each way out after that.
constexpr core::Duration kAbortLimit = std::chrono::seconds(10);
constexpr core::Duration kUpdateLimit = std::chrono::seconds(360);
// flashNetwork compares results with this exact text to choose between an "ok" and a "fail" event,
// and failedResult must not match its opening words.
constexpr const char* kInstalled = "Installed and verified";
// The one boot_result text accepted as proof; another text, or none, makes the result "Unknown".
constexpr const char* kBootRunning = "Installed version running";
// Once data may have reached the module, the user checks before trying again.
constexpr const char* kCheckModule = " — check the Wi-Fi module's version before trying again";

// A missing key, a value that does not decode and a state that is no object all read as false, so
// a capability counts only when the module states it.
bool flagOf(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  auto b = core::JsonBoolean(*it, core::JsonForms::Tolerant);
  return b && *b;
}

// A value of another type reads as "", which the callers treat as unknown.
std::string textOf(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "update" member of a module state; null when there is none.
json updateOf(const json& state) {
  if (!state.is_object()) return nullptr;
  auto it = state.find("update");
  return it != state.end() && it->is_object() ? *it : json(nullptr);
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// For identities and serials only; versions are compared exactly.
bool sameFold(const std::string& a, const std::string& b) { return core::ToLower(a) == core::ToLower(b); }

// Ends a journal record on every way out of the install that began it.
class JournalEnd {
 public:
  // Journal::begin gives an empty id when it cannot write. The install then goes on without a
  // record and the destructor does nothing.
  JournalEnd(Journal& j, std::string id) : j_(j), id_(std::move(id)) {}
  JournalEnd(const JournalEnd&) = delete;
  JournalEnd& operator=(const JournalEnd&) = delete;
  ~JournalEnd() {
    if (!id_.empty()) j_.end(id_, ok_, outcome_.empty() ? "ended without a result" : outcome_);
  }
  void set(bool ok, std::string outcome) {
    ok_ = ok;
    outcome_ = std::move(outcome);
  }

 private:
  Journal& j_;
  std::string id_;
  // Starts as false, so a way out that sets no outcome is recorded as a failure.
  bool ok_ = false;
  std::string outcome_;
};

}  // namespace

// Boot ids are compared as text, so equal numbers must give equal text: 7 and 7.0 both become "7",
// while 7.5, -1 and 4294967296 become "".
std::string bootOf(const json& state) {
  if (!state.is_object()) return "";
  auto it = state.find("boot_id");
  if (it == state.end() || !it->is_number()) return "";
  // A whole number only: a fraction is no boot id.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The range test comes before the casts because converting a double outside the target's range
    // is undefined. Written as a negation, it also rejects NaN.
    if (!(d >= 0 && d <= 4294967295.0) || d != static_cast<double>(static_cast<uint64_t>(d))) return "";
    return std::to_string(static_cast<uint64_t>(d));
  }
  auto v = core::JsonInteger<uint32_t>(*it, core::JsonForms::Exact);
  return v ? std::to_string(*v) : std::string();
}

// Returns the envelope bytes and the format name that goes to the module with them. The signed
// stream is tried first, so a module offering both kinds gets "components-v2".
Result<std::pair<std::string, std::string>> componentEnvelope(const json& update, const sysbundle::Bundle& b,
                                                              unsigned flags) {
  if (!update.is_object()) return fail("the Wi-Fi module did not report its update capabilities");
  if (flagOf(update, "signed_component_stream")) {
    auto e = sysbundle::EnvelopeV2(b, flags);
    if (!e) return fail(e.error());
    return std::pair{std::move(*e), std::string("components-v2")};
  }
  // Has to come before the plain stream: a module that requires signed updates and also lists
  // component_stream is refused here instead of being sent "components-v1".
  if (flagOf(update, "signed_updates_required"))
    return fail("the Wi-Fi module requires signed updates but offers no signed transport");
  if (flagOf(update, "component_stream")) {
    auto e = sysbundle::Envelope(b, flags);
    if (!e) return fail(e.error());
    return std::pair{std::move(*e), std::string("components-v1")};
  }
  return fail("this Wi-Fi module firmware does not accept component updates");
}

// Gives "" both when the query fails and when the accessory is not in WIFI mode, so the wait in
// moduleUSB treats either as not connected yet.
std::string accessorySession(session::Session& sess) {
  auto a = sess.Quiet("GACC");
  if (!a || nx7::Field(*a, "mode") != "WIFI") return "";
  return nx7::Field(*a, "session");
}

void Panel::setModuleInstallTiming(const ModuleInstallTiming& t) {
  std::lock_guard lk(mu_);
  moduleTiming_ = t;
}

// Returns a copy, so an install already running keeps the waits it started with.
ModuleInstallTiming Panel::moduleInstallTiming() {
  std::lock_guard lk(mu_);
  return moduleTiming_;
}

// Reads the update state from the current device, but only if its module is the one info
// describes; otherwise the state of another module could be taken for this one's.
Result<json> Panel::moduleStateOf(const core::DeviceInfo& info) {
  std::shared_ptr<core::Device> dev;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
  }
  if (!dev || dev->Info().ModuleID != info.ModuleID) return fail(kNotConnected);
  // The device's own caller: the install holds the busy state, which would refuse a read here.
  auto route = callerOf(dev);
  if (!route) return fail(route.error());
  return route->caller.ModuleCall("state.read", json{{"sections", json::array({"update"})}}, kModuleCallLimit);
}

// Returns the module's result text, whose opening words failedResult understands. "Not installed"
// is used where the module refused or cannot have taken the image, "Unknown" where it may have.
// Before the journal record exists failures leave through failed; after that they go through
// fault, which also records the outcome.
std::string Panel::moduleUSB(const std::shared_ptr<session::Session>& sess, const sysbundle::Bundle& bundle,
                             bool reinstall, const InstallContext& c) {
  auto failed = [&](std::string text) {
    flashEvent("module", "fail", -1, text);
    return text;
  };
  const auto timing = moduleInstallTiming();
  const auto dev = sess->Info();
  if (!dev.DevCaps || !nx7::UsbBulkV2(*dev.DevCaps))
    return failed("Not installed: this panel firmware cannot forward module updates");
  auto route = callerOf(sess);
  if (!route) return failed("Not installed: this panel firmware cannot forward module updates");
  const Caller& mod = route->caller;

  // The reading to measure against: identity, version, boot id and slot are compared with a second
  // reading after the restart, so it must be taken before anything is sent.
  auto before = mod.ModuleCall("state.read", json{{"sections", json::array({"update"})}}, kModuleCallLimit);
  if (!before) return failed("Unknown: the Wi-Fi module did not answer (" + before.error().message() + ")");
  const std::string idBefore = textOf(*before, "identity");
  const std::string versionBefore = textOf(*before, "version");
  const std::string bootBefore = bootOf(*before);
  const json update = updateOf(*before);
  const std::string slotBefore = textOf(update, "slot");
  if (!flagOf(update, "bulk_supported") || !flagOf(update, "component_stream"))
    return failed("Not installed: this module firmware does not accept USB component updates");
  auto env = componentEnvelope(update, bundle, sysbundle::kEnvelopeModule);
  if (!env) return failed("Not installed: " + env.error().message());
  const auto& [bytes, format] = *env;

  // Taken before the update because the wait after the commit looks for a session that differs
  // from this one. If it is empty, the first session seen ends that wait.
  const std::string accBefore = accessorySession(*sess);
  flashEvent("module", "active", 0, "Starting the module update session…");
  // Opened after the checks that send nothing and before update.begin, so an install refused above
  // leaves no record.
  JournalEnd journal(journal_, journal_.begin({.package = c.pkg ? c.pkg->Name : "",
                                               .board = "module",
                                               .panelBefore = dev.Firmware,
                                               .moduleBefore = versionBefore,
                                               .route = "usb",
                                               .card = c.cardID,
                                               .serial = dev.PanelSerial}));
  // Only notes the outcome; the record itself is written when journal goes out of scope.
  auto done = [&](std::string text, bool ok = false) {
    journal.set(ok, text);
    return text;
  };
  auto fault = [&](std::string text) { return done(failed(std::move(text))); };

  auto begun = mod.ModuleCall("update.begin",
                              json{{"size", bytes.size()},
                                   {"format", format},
                                   {"transport", "usb-bulk-v2"},
                                   {"baud", 921600},
                                   {"reinstall_esp", reinstall}},
                              kModuleCallLimit);
  if (!begun) {
    // The module may have opened a session it never told us about.
    if (begun.error().is(session::kMailboxUnknown) || begun.error().is(wifi::kInvalidReply))
      return fault("Unknown: " + begun.error().message() + kCheckModule);
    return fault("Not installed: " + begun.error().message());
  }
  // Session 0 counts as no session, the same as a missing or undecodable one. All later calls name
  // this number.
  auto sid = begun->is_object() && begun->contains("session")
                 ? core::JsonInteger<uint32_t>((*begun)["session"], core::JsonForms::Tolerant)
                 : std::nullopt;
  if (!sid || *sid == 0) return fault("Not installed: the Wi-Fi module opened no update session");

  const auto t0 = core::Clock::now();
  // Progress is in whole percent: 262144 of 1048576 bytes shows 25 and "256 of 1024 KiB". An empty
  // total shows 0 instead of dividing by zero.
  auto sent = sess->BulkSend(*sid, bytes, [&](size_t n, size_t total) {
    flashEvent("module", "active", total ? int64_t(n * 100 / total) : 0,
               fmt::format("Receiving: {} of {} KiB", n / 1024, total / 1024));
  });
  if (!sent.Err) {
    (void)mod.ModuleCall("update.abort", json{{"session", *sid}}, kAbortLimit);
    const auto& e = sent.Err.error();
    // Once the module has stored some bytes, even a definite transfer error no longer shows that
    // it is untouched.
    if (e.is(session::kTransferUnknown) || sent.State.Stored > 0)
      return fault("Unknown: " + e.message() + kCheckModule);
    return fault("Not installed: " + e.message());
  }
  info("info", fmt::format("Module image transferred in {:.1f} s",
                           std::chrono::duration<double>(core::Clock::now() - t0).count()));

  auto finished = mod.ModuleCall("update.finish", json{{"session", *sid}}, kModuleCallLimit);
  if (!finished) {
    // Every byte is with the module: only its own refusal proves nothing was taken.
    const auto& e = finished.error();
    if (e.is(session::kMailboxUnknown) || e.is(wifi::kInvalidReply) || e.is(core::kCancelled) ||
        e.message() == kRefused)
      return fault("Unknown: " + e.message() + kCheckModule);
    return fault("Not installed: " + e.message());
  }

  flashEvent("module", "active", -1, "Verifying…");
  // The limit is tested after a status call, so the module is asked at least once and a validation
  // that ends in the last round still counts.
  const auto verifyEnd = core::Clock::now() + timing.validate;
  for (;;) {
    auto st = mod.ModuleCall("update.status", nullptr, kModuleCallLimit);
    if (!st) return fault("Unknown: " + st.error().message() + kCheckModule);
    const std::string phase = textOf(*st, "phase");
    // Tested before the error and active members: this phase is the only way on to the commit.
    if (phase == "Validated; awaiting commit") break;
    if (auto err = textOf(*st, "error"); !err.empty()) return fault("Not installed: " + err);
    // The module ended the session without waiting for a commit. Its own esp_result, or the phase
    // when that is empty, becomes the result, and failedResult decides how it is journaled.
    if (!flagOf(*st, "active")) {
      std::string result = textOf(*st, "esp_result");
      if (result.empty()) result = phase;
      flashEvent("module", "ok", -1, "Wi-Fi module: " + result);
      return done(result, !failedResult(result));
    }
    if (core::Clock::now() >= verifyEnd) return fault("Unknown: validation did not finish" + std::string(kCheckModule));
    if (!ctx_.sleepFor(timing.statusPoll)) return fault("Unknown: cancelled" + std::string(kCheckModule));
  }

  auto committed = mod.ModuleCall("update.commit", json{{"session", *sid}, {"confirm", true}}, kModuleCallLimit);
  // Always "Unknown": the module may have acted on the commit although its reply was lost.
  if (!committed) return fault("Unknown: " + committed.error().message() + kCheckModule);
  flashEvent("module", "active", -1, "Restarting the Wi-Fi module…");

  const auto reconnectEnd = core::Clock::now() + timing.reconnectPanel;
  // Sleeps before the first look, then waits for a session that is neither empty nor the old one.
  // This shows only that the module is connected to the panel again; the boot ids below must prove
  // the restart.
  for (;;) {
    if (!ctx_.sleepFor(timing.accessoryPoll)) return fault("Unknown: cancelled" + std::string(kCheckModule));
    auto now = accessorySession(*sess);
    if (!now.empty() && now != accBefore) break;
    if (core::Clock::now() >= reconnectEnd)
      return fault("Unknown: the Wi-Fi module did not reconnect to the panel");
  }

  flashEvent("module", "active", -1, "Checking version…");
  auto after = mod.ModuleCall("state.read", json{{"sections", json::array({"update"})}}, kModuleCallLimit);
  if (!after) return fault("Unknown: " + after.error().message() + kCheckModule);
  const std::string idAfter = textOf(*after, "identity");
  const std::string versionAfter = textOf(*after, "version");
  const std::string bootAfter = bootOf(*after);
  const json updateAfter = updateOf(*after);
  const std::string slotAfter = textOf(updateAfter, "slot");
  const std::string wanted = bundle.Version;

  // These checks build on each other: a boot id means something only from the same module, and a
  // version only after a proven restart. An identity that was empty before the update cannot be
  // matched, so it also ends as "Unknown".
  if (idBefore.empty() || !sameFold(idBefore, idAfter))
    return fault("Unknown: a different Wi-Fi module (or none) answered after the update");
  if (bootBefore.empty() || bootAfter.empty())
    return fault("Unknown: a module restart cannot be proven (boot id before " + orUnknown(bootBefore) + ", after " +
                 orUnknown(bootAfter) + ")");
  // Both ids are known at this point, so equal text, such as "41" before and after, means the same
  // boot is still running.
  if (bootBefore == bootAfter)
    return fault("Unknown: the Wi-Fi module did not restart (a new accessory session alone is not a restart)");
  // With the restart proven, another version shows that the module did not start the new image, so
  // this is a definite "Not installed".
  if (versionAfter != wanted) return fault("Not installed: the module runs " + versionAfter);
  // When the version was already the wanted one it cannot tell the new image from the old, so the
  // slot has to change as well. A real version change skips this test.
  if (versionBefore == wanted && (slotBefore.empty() || slotAfter.empty() || slotBefore == slotAfter))
    return fault("Unknown: the reinstall cannot be confirmed (firmware slot before " + orUnknown(slotBefore) +
                 ", after " + orUnknown(slotAfter) + ")");
  {
    // The fresh state is passed on before the boot result is judged, so it is noted even when the
    // outcome below is "Unknown". The lock is released before moduleSeen is called.
    std::shared_ptr<core::Device> noted;
    {
      std::lock_guard lk(mu_);
      noted = dev_;
    }
    moduleSeen(*after, sess, noted, c.cardID);
  }
  const std::string bootResult = textOf(updateAfter, "boot_result");
  // Version, restart and slot are not enough on their own; the module must also report the new
  // image as running.
  if (bootResult == kBootRunning) {
    flashEvent("module", "ok", -1, "Wi-Fi module " + versionAfter + " is running");
    return done(kInstalled, true);
  }
  return fault("Unknown: " + (bootResult.empty() ? std::string("the module reported no boot result") : bootResult));
}

// Installs the selected boards with one upload to the module. A returned error means the install
// could not start; later stops return a FlashResult whose Message tells how far it got.
Result<core::FlashResult> Panel::flashNetwork(const core::FirmwareTarget& t, bool withoutBackup, bool reinstallPanel,
                                              bool reinstallModule, const InstallContext& c) {
  auto wdev = std::dynamic_pointer_cast<wifi::Device>(c.dev);
  // The context was taken earlier, so stillPinned checks that its device is still the current one.
  // The host is needed to reopen the panel after the restart.
  if (!wdev || !c.pkg || c.host.empty() || !stillPinned(c)) return fail("the panel is no longer connected over the network");
  const auto timing = moduleInstallTiming();
  const bool panelSel = t.Panel.Selected, moduleSel = t.Module.Selected;
  const auto& pkg = *c.pkg;
  core::FlashResult r;
  // A board that is not selected keeps this text to the end, and as it does not open like a
  // failure it leaves OK alone.
  r.PanelResult = t.Panel.Reason.empty() ? "Not selected" : t.Panel.Reason;
  r.ModuleResult = t.Module.Reason.empty() ? "Not selected" : t.Module.Reason;

  // Backup of the panel's settings, read through the module.
  std::optional<session::Snapshot> snap;
  flashEvent("backup", "active", -1, "Reading settings…");
  auto settings = wdev->ReadSettings();
  // Starts as a failure carrying the read error and is replaced once the settings were read, so
  // one test of saved covers both a failed read and a failed write.
  Result<std::string> saved = fail(settings ? std::string() : settings.error().message());
  if (settings) {
    session::Snapshot s;
    s.Time = core::rfc3339();
    s.ID = c.cardID;
    s.Serial = c.before.PanelSerial;
    s.Product = c.before.Product;
    s.Firmware = c.before.Firmware;
    s.Settings = *settings;
    saved = saveSnapshot(s);
    if (saved) {
      r.Snapshot = *saved;
      // Set only once the file is written, so the comparison at the end always has a backup on
      // disk behind it.
      snap = std::move(s);
    }
  }
  if (!saved) {
    const std::string e = saved.error().message();
    if (!withoutBackup) {
      flashEvent("backup", "fail", -1, "No settings backup: " + e);
      // Tells the caller that only the missing backup stopped the install; a run with
      // withoutBackup set goes on past this point.
      r.BackupConsent = true;
      r.Message = "Update stopped — the settings could not be backed up (" + e + "). Nothing was written.";
      return r;
    }
    flashEvent("backup", "ok", -1, "Continuing without a settings backup (confirmed)");
  } else {
    flashEvent("backup", "ok", -1, "Settings backed up");
  }

  // What the module runs now; a failure leaves its update state empty.
  json stateBefore = nullptr;
  if (auto s = moduleStateOf(c.before)) stateBefore = std::move(*s);
  // If the state could not be read, this is null and componentEnvelope refuses it, so the install
  // stops before anything is sent.
  const json updateBefore = updateOf(stateBefore);
  const std::string slotBefore = textOf(updateBefore, "slot");
  std::string moduleBootBefore = bootOf(stateBefore);
  // The id known when the install started stands in when the state carries none; without either,
  // no module restart can be proven.
  if (moduleBootBefore.empty()) moduleBootBefore = c.before.ModuleBootID;

  // Both boards travel in one envelope. Events about the shared upload go to the panel's stage
  // when the panel is part of it, otherwise to the module's.
  const unsigned flags = (panelSel ? sysbundle::kEnvelopePanel : 0u) | (moduleSel ? sysbundle::kEnvelopeModule : 0u);
  const std::string stage = panelSel ? "panel" : "module";
  auto env = flags == 0 ? Result<std::pair<std::string, std::string>>(fail("nothing selected"))
                        : componentEnvelope(updateBefore, pkg.Sys, flags);
  if (!env) {
    const std::string e = env.error().message();
    flashEvent(stage, "fail", -1, "Not installed: " + e);
    // Nothing was sent: neither board was touched.
    r.PanelResult = "Not installed: " + e;
    r.ModuleResult = "Not installed: " + e;
    r.OK = false;
    r.Message = "Nothing was sent: " + e;
    return r;
  }
  auto& [bytes, format] = *env;

  // Both boards give "true", the panel alone "nx7", the module alone "esp", and neither leaves it
  // empty.
  std::string reinstall;
  if (reinstallPanel && reinstallModule)
    reinstall = "true";
  else if (reinstallPanel)
    reinstall = "nx7";
  else if (reinstallModule)
    reinstall = "esp";

  if (!panelSel) flashEvent("panel", "ok", -1, "Panel: " + r.PanelResult);
  flashEvent(stage, "active", -1,
             fmt::format("Sending {} KiB to the Wi-Fi module (receiving, verifying, installing)…", bytes.size() / 1024));

  // The returns above sent nothing and leave no record. From here each return passes through
  // finishWith, which sets the outcome.
  JournalEnd journal(journal_, journal_.begin({.package = pkg.Name,
                                               .board = panelSel && moduleSel ? "panel+module" : stage,
                                               .panelBefore = c.before.Firmware,
                                               .moduleBefore = c.before.ModuleVersion,
                                               .route = "wifi",
                                               .card = c.cardID,
                                               .serial = c.before.PanelSerial}));
  std::string nx7Result, espResult;
  // Kept because bytes is moved into Update and the log line below still needs its size.
  const auto size = bytes.size();
  auto answer = wdev->Update(std::move(bytes), format, reinstall, kUpdateLimit);
  // The device's decoding only insists on an object; the module reply rule comes here.
  if (answer) answer = DecodeReply("update.upload", std::move(*answer));
  // No answer is not a failure here: the upload may have arrived, so the versions and boot ids
  // read later decide.
  if (!answer) {
    flashEvent(stage, "active", -1,
               "No final answer from the module (" + answer.error().message() + ") — checking what both boards run…");
  } else {
    const json up = answer->is_object() && answer->contains("update") ? (*answer)["update"] : json(nullptr);
    // The module's own results are shown and added to failure texts, but do not count as proof of
    // an install.
    nx7Result = textOf(up, "nx7_result");
    espResult = textOf(up, "esp_result");
    if (panelSel) flashEvent("panel", "active", -1, "Panel: " + nx7Result);
    if (moduleSel) flashEvent("module", "active", -1, "Wi-Fi module: " + espResult + " — waiting for it to restart…");
  }
  info("info", fmt::format("Update sent to the Wi-Fi module: {} KiB ({})", size / 1024, format));

  // Both boards restart: reopen at the card's host until each selected board proves it.
  flashEvent("verify", "active", -1, "Checking versions and restarts…");
  closeCurrent();
  // Only ids known before the install are compared, so a serial or module id that was empty then
  // cannot make the panel look like another one.
  auto other = [&](const core::DeviceInfo& d) {
    return (!c.before.PanelSerial.empty() && !sameFold(c.before.PanelSerial, d.PanelSerial)) ||
           (!c.before.ModuleID.empty() && !sameFold(c.before.ModuleID, d.ModuleID));
  };
  // True when reading again would add nothing: another panel answered, or each selected board
  // shows the new version and a changed boot id. If a selected board's earlier boot id was empty
  // this stays false for the same panel, and the loop runs to its time limit.
  auto final = [&](const core::DeviceInfo& d) {
    // A module that answers before its panel is back reports no panel yet: read again.
    if ((!c.before.PanelSerial.empty() && d.PanelSerial.empty()) || (!c.before.ModuleID.empty() && d.ModuleID.empty()))
      return false;
    if (other(d)) return true;
    const bool panelDone = !panelSel || (d.Firmware == pkg.Version && !c.before.BootID.empty() &&
                                         !d.BootID.empty() && d.BootID != c.before.BootID);
    const bool moduleDone = !moduleSel || (d.ModuleVersion == pkg.ESPVersion && !moduleBootBefore.empty() &&
                                           !d.ModuleBootID.empty() && d.ModuleBootID != moduleBootBefore);
    return panelDone && moduleDone;
  };
  // Unbound: another panel answering at the host is reported, not refused at every opening.
  auto open = [&] { return openWiFi(c.cardID, c.host, OpenBy::User, 0, false); };
  std::optional<core::DeviceInfo> reading;
  bool openedOnce = false;
  const auto end = core::Clock::now() + timing.reconnectNet;
  // Each round opens the device afresh and closes it unless the reading is final. A cancelled wait
  // leaves reading empty, which is reported below as the module not coming back.
  while (!ctx_.done()) {
    if (core::Clock::now() >= end) {
      // Time is up, but the panel did answer at some point: one last reading is accepted as it is,
      // so the result can name what the boards run instead of saying that nothing came back.
      if (openedOnce) {
        if (auto d = open()) reading = *d;
      }
      break;
    }
    if (auto d = open()) {
      openedOnce = true;
      if (final(*d)) {
        reading = *d;
        break;
      }
      closeCurrent();
    }
    if (!ctx_.sleepFor(timing.netRound)) break;
  }

  // Copies OK and Message into the journal, so both must be set before it is called.
  auto finishWith = [&](core::FlashResult& res) {
    journal.set(res.OK, res.Message);
    return res;
  };
  if (!reading) {
    flashEvent("verify", "fail", -1, "The Wi-Fi module did not come back");
    r.PanelResult = "Unknown: the module did not come back";
    r.ModuleResult = "Unknown: the module did not come back";
    r.OK = false;
    r.Message = "The update was sent but the Wi-Fi module did not come back. Check both versions before trying again.";
    return finishWith(r);
  }
  const core::DeviceInfo d = *reading;
  if (other(d)) {
    // Not the panel the user chose: it is not left open in its place.
    closeCurrent();
    r.PanelResult = "Unknown: a different panel answered";
    r.ModuleResult = "Unknown: a different panel answered";
    r.OK = false;
    r.Message = "A different panel answered at " + c.host + " after the update. Check both versions before trying again.";
    return finishWith(r);
  }

  if (panelSel) {
    const std::string suffix = nx7Result.empty() ? "" : " (" + nx7Result + ")";
    const bool fresh = d.Firmware == pkg.Version;
    // With boot id "41" before, the new version with "42" is installed, with "41" did not restart,
    // and with none cannot be proven. Any other version is "Not installed", whatever the boot id.
    if (fresh && !c.before.BootID.empty() && !d.BootID.empty() && d.BootID != c.before.BootID)
      r.PanelResult = kInstalled;
    else if (fresh && (c.before.BootID.empty() || d.BootID.empty()))
      r.PanelResult = "Unknown: a panel restart cannot be proven (boot id unknown)" + suffix;
    else if (fresh)
      r.PanelResult = "Unknown: the panel runs " + d.Firmware + " but did not restart" + suffix;
    else
      r.PanelResult = "Not installed: the panel runs " + d.Firmware + suffix;
    flashEvent("panel", r.PanelResult == kInstalled ? "ok" : "fail", -1, "Panel: " + r.PanelResult);
  }

  if (moduleSel) {
    // Slot and boot result come only from this reading, while the version and the boot id behind
    // restarted come from the opening, so both must agree before the install counts.
    auto state = moduleStateOf(d);
    const json upd = state ? updateOf(*state) : json(nullptr);
    const std::string bootAfter = state ? bootOf(*state) : "";
    const std::string slotAfter = textOf(upd, "slot");
    const std::string bootResult = textOf(upd, "boot_result");
    const std::string suffix = espResult.empty() ? "" : " (" + espResult + ")";
    const bool fresh = d.ModuleVersion == pkg.ESPVersion;
    const bool restarted = !moduleBootBefore.empty() && !d.ModuleBootID.empty() && d.ModuleBootID != moduleBootBefore;
    // The plan had equal versions, so this is a reinstall and needs a changed slot as proof, as
    // over USB.
    const bool sameVersion = !t.Module.Installed.empty() && t.Module.Installed == t.Module.Offered;
    // The first rule that fits wins. Those naming a missing proof stand before kInstalled, so
    // reaching it means new version, restart, running boot result and, for a reinstall, a changed
    // slot.
    if (fresh && restarted && !state)
      r.ModuleResult = "Unknown: the module boot result could not be read (" + state.error().message() + ")";
    else if (fresh && (moduleBootBefore.empty() || bootAfter.empty()))
      r.ModuleResult = "Unknown: a module restart cannot be proven (boot id before " + orUnknown(moduleBootBefore) +
                       ", after " + orUnknown(bootAfter) + ")";
    else if (fresh && bootAfter == moduleBootBefore)
      r.ModuleResult = "Unknown: the module runs " + d.ModuleVersion + " but did not restart" + suffix;
    else if (fresh && restarted && bootResult != kBootRunning)
      r.ModuleResult =
          "Unknown: " + (bootResult.empty() ? std::string("the module reported no boot result") : bootResult);
    else if (fresh && restarted && sameVersion && (slotBefore.empty() || slotAfter.empty() || slotBefore == slotAfter))
      r.ModuleResult = "Unknown: the reinstall cannot be confirmed (firmware slot before " + orUnknown(slotBefore) +
                       ", after " + orUnknown(slotAfter) + ")";
    else if (fresh && restarted)
      r.ModuleResult = kInstalled;
    else if (fresh)
      r.ModuleResult = "Unknown: the module runs " + d.ModuleVersion + " but did not restart" + suffix;
    else
      r.ModuleResult = "Not installed: the module runs " + d.ModuleVersion + suffix;
    flashEvent("module", r.ModuleResult == kInstalled ? "ok" : "fail", -1, "Wi-Fi module: " + r.ModuleResult);
  }

  // The settings, read back through the module.
  std::shared_ptr<wifi::Device> now;
  {
    // The device and the stored snapshot are handled under the lock; the settings are read after
    // it is released.
    std::lock_guard lk(mu_);
    now = std::dynamic_pointer_cast<wifi::Device>(dev_);
    if (snap) snapshot_ = snap;
  }
  if (!snap) {
    r.SettingsCheck = "No settings backup to compare";
  } else if (!now) {
    r.SettingsCheck = "Not compared: the panel is not connected";
  } else if (auto back = now->ReadSettings(); !back) {
    r.SettingsCheck = "Not compared: " + back.error().message();
  } else if (auto diff = session::Diff(*snap->Settings, *back); !diff.empty()) {
    r.SettingsCheck = "Settings differ from the backup";
    r.SettingsDiffer = true;
    r.Differences = std::move(diff);
  } else {
    r.SettingsCheck = "Settings unchanged (read back)";
  }
  flashEvent("verify", "ok", -1, r.SettingsCheck);

  r.Version = d.Firmware;
  // Must come before finishWith, which journals the OK and Message set here.
  finishResult(r);
  return finishWith(r);
}

}  // namespace nx7::panel
