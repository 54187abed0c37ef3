// The Wi-Fi module's operations against the simulated module, once over the network
// (the Wi-Fi device) and once through the panel's mailbox over USB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/encoding.h"
#include "module_rig.h"
#include "panel/module_calls.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEvents;

constexpr const char* kNoBridge = "this panel firmware cannot reach the Wi-Fi module over USB (needs protocol v2)";

// Takes its argument by value to lower it in place, then matches parts of it, so AP_Password and
// write_token both count as secret.
bool secretKey(std::string k) {
  std::transform(k.begin(), k.end(), k.begin(), ::tolower);
  return k.find("password") != std::string::npos || k.find("token") != std::string::npos ||
         k.find("secret") != std::string::npos;
}

// hasLog compares whole lines, kind included, with everything logged so far in the test. A line
// left by an earlier step still matches later, which the table loops below have to allow for.
class ModuleOps : public DualRouteTest {
 protected:
  std::vector<std::string> logs() { return ev.of("log"); }
  bool hasLog(const std::string& text) {
    auto l = logs();
    return std::find(l.begin(), l.end(), text) != l.end();
  }
};

// Runs each TEST_P below once per route. The route also becomes the suffix of the test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, ModuleOps, ::testing::Values("wifi", "usb"),
                         [](const auto& info) { return info.param; });

// Follows one ModuleState call to each place where it leaves a trace: the reply, the timing line,
// the remembered card, the file on disk and, over USB, the session's device.
TEST_P(ModuleOps, StateReadIsRedactedTimedAndTeachesTheModule) {
  const std::string via = GetParam() == "usb" ? "usb" : "http";
  auto st = p->ModuleState({"settings", "network", "service", "diagnostics", "asiair"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["identity"], "nx7w-3c71bf0a12e4");
  EXPECT_EQ((*st)["settings"]["name"], "NX7 Flat Panel");
  EXPECT_TRUE((*st)["diagnostics"]["accessory_link"].contains("successes"));
  EXPECT_TRUE((*st)["network"]["saved"].is_array());
  EXPECT_FALSE(st->contains("panel"));
  std::vector<std::string> keys;
  keysOf(*st, keys);
  for (const auto& k : keys) EXPECT_FALSE(secretKey(k)) << k;

  // The whole line must match: the sections in the order they were asked for, then the route,
  // where Wi-Fi reads as http, then time and size as open digits.
  const std::regex timing("info timing: module state\\.read \\[settings,network,service,diagnostics,asiair\\] " + via +
                          " [0-9]+ ms [0-9]+ B");
  auto l = logs();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string& s) { return std::regex_match(s, timing); }));

  // The remembered card now expects this module, on disk too.
  auto known = p->known();
  // Asserted first, since known[kCard] would quietly add an empty entry for a missing card.
  ASSERT_TRUE(known.count(kCard));
  EXPECT_EQ(known[kCard].Module, "expected");
  EXPECT_EQ(known[kCard].ModuleID, "nx7w-3c71bf0a12e4");
  // Read without any waiting, so the save has to be finished by the time ModuleState returns.
  std::ifstream file(dir / "devices.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("nx7w-3c71bf0a12e4"), std::string::npos);

  if (GetParam() == "usb") {
    // Over USB the session learns the module it reached through the mailbox.
    auto d = p->Device();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ModuleID, "nx7w-3c71bf0a12e4");
    EXPECT_EQ(d->ModuleVersion, "2.4.1");
    // The boot id is kept the way ValueText writes a double, so a large id such as 3735928559
    // would read 3.735928559e+09.
    EXPECT_EQ(d->ModuleBootID, ValueText(json(double(be.module->bootId()))));
  }

  // The full state says so in its timing line.
  ASSERT_TRUE(p->ModuleState({}));
  const std::regex full("info timing: module state\\.read full " + via + " [0-9]+ ms [0-9]+ B");
  l = logs();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string& s) { return std::regex_match(s, full); }));
}

// Names are matched exactly, case included, and a repeat is found even when another section stands
// in between. The message names the offending section and escapes quotes in it: a"b appears as
// "a\"b", while the valid debug before it is not mentioned.
TEST_P(ModuleOps, SectionsMustBeKnownAndAskedOnce) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"network", "network"}, "unknown or repeated state section \"network\""},
      {{"settings", "network", "settings"}, "unknown or repeated state section \"settings\""},
      {{"weather"}, "unknown or repeated state section \"weather\""},
      {{"Network"}, "unknown or repeated state section \"Network\""},
      {{"debug", "a\"b"}, "unknown or repeated state section \"a\\\"b\""},
  };
  for (const auto& [sections, error] : cases) {
    auto r = p->ModuleState(sections);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
  auto ok = p->ModuleState({"accessory_diagnostics", "status_led", "update", "presets", "panel", "debug"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)["debug"].contains("event_count"));
}

// Each fault is set on the simulated module and met through three entry points, which must all
// give the same text: how a reply is judged does not depend on who asked.
TEST_P(ModuleOps, RefusalsAndMalformedAnswers) {
  struct Case {
    const char* name;
    std::function<void(sim::Module&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"refused without text", [](sim::Module& m) { m.SetRefusal(""); }, "the Wi-Fi module refused the operation"},
      {"refused with text", [](sim::Module& m) { m.SetRefusal("busy"); }, "busy"},
      {"no ok member", [](sim::Module& m) { m.SetMalformedReplies(sim::Module::Malformed::NoOk); }, kInvalid},
      {"not JSON", [](sim::Module& m) { m.SetMalformedReplies(sim::Module::Malformed::NotJson); }, kInvalid},
      {"not an object", [](sim::Module& m) { m.SetMalformedReplies(sim::Module::Malformed::NotObject); }, kInvalid},
  };
  for (const auto& c : cases) {
    c.fault(*be.module);
    auto st = p->ModuleState({"network"});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    auto op = p->ModuleOp("wifi.scan", json::object());
    ASSERT_FALSE(op) << c.name;
    EXPECT_EQ(op.error().message(), c.error) << c.name;
    auto pw = p->RevealAPPassword();
    ASSERT_FALSE(pw) << c.name;
    EXPECT_EQ(pw.error().message(), c.error) << c.name;
    // Both faults are cleared whichever was set, or one would carry over into the next row.
    // nullopt turns refusals off, whereas an empty text would still refuse.
    be.module->SetRefusal(std::nullopt);
    be.module->SetMalformedReplies(sim::Module::Malformed::None);
  }
  EXPECT_TRUE(p->ModuleState({"network"}));
}

// Accepted and refused changes take turns on one module, so the state read at the end also shows
// that refusals changed nothing: idle_minutes goes to 1, then 1440, then 1440.5 is refused and
// 1440 remains.
TEST_P(ModuleOps, SettingsAreCheckedBeforeTheyAreSent) {
  struct Case {
    json settings;
    std::string error;  // "": sent, and the saved line names the keys
  };
  const std::vector<Case> cases = {
      {{{"air_host", "x"}}, "air_host is set by selecting an ASIAIR; it can only be cleared here"},
      {{{"air_host", ""}}, ""},
      {{{"idle_minutes", 0}}, "idle_minutes must be 1–1440"},
      {{{"idle_minutes", 1}}, ""},
      {{{"idle_minutes", 1440}}, ""},
      {{{"idle_minutes", 1440.5}}, "idle_minutes must be 1–1440"},
      {{{"ap_password", "1234567"}}, "the direct-access password needs 8–63 characters"},
      {{{"led_auto_hide", true}}, ""},
      {json::object(), "nothing to change"},
  };
  for (const auto& c : cases) {
    // Marks where this row's log lines start. Earlier rows have left saved lines of their own, so
    // a refused row may look only at what came after.
    const auto before = logs().size();
    auto r = p->ModuleSettings(c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.settings.dump() << ": " << r.error().message();
      // Accepted rows hold a single key, so the first key is the whole list in the saved line.
      EXPECT_TRUE(hasLog("info Wi-Fi module settings saved: " + c.settings.begin().key())) << c.settings.dump();
    } else {
      ASSERT_FALSE(r) << c.settings.dump();
      EXPECT_EQ(r.error().message(), c.error);
      // A refused change sends nothing, so nothing is logged.
      auto l = logs();
      for (size_t i = before; i < l.size(); ++i) EXPECT_EQ(l[i].find("Wi-Fi module settings saved"), std::string::npos);
    }
  }
  auto st = p->ModuleState({"settings"});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["settings"]["idle_minutes"], 1440);
  EXPECT_EQ((*st)["settings"]["led_auto_hide"], true);
  EXPECT_EQ((*st)["settings"]["air_host"], "");
}

// ModuleOp offers a limited set: state.read is refused here although ModuleState uses it. The
// resets and the restart also need confirm to be the boolean true; "yes", false, an empty object
// and null arguments are all refused.
TEST_P(ModuleOps, OperationsOfThePageWithTheirConfirmations) {
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  // The order matters: the refused network.reset has to come before the confirmed one, because the
  // check that no done line exists searches the whole log. The confirmed one clears the saved
  // network, so put rows that need a network above it.
  const std::vector<Case> cases = {
      {"update.begin", json::object(), "module operation update.begin is not available here"},
      {"state.read", json::object(), "module operation state.read is not available here"},
      {"ap_password.read", json::object(), "module operation ap_password.read is not available here"},
      {"network.reset", json::object(), "confirmation required"},
      {"module.reset", {{"confirm", "yes"}}, "confirmation required"},
      {"module.restart", {{"confirm", false}}, "confirmation required"},
      {"module.restart", nullptr, "confirmation required"},
      {"wifi.scan", nullptr, ""},
      {"asiair.action", {{"action", "scan"}}, ""},
      {"debug.set", {{"enabled", true}}, ""},
      {"debug.read", json::object(), ""},
      {"network.reset", {{"confirm", true}}, ""},
  };
  for (const auto& c : cases) {
    auto r = p->ModuleOp(c.op, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.op << ": " << r.error().message();
      EXPECT_TRUE(hasLog("info Wi-Fi module: " + c.op + " done")) << c.op;
    } else {
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error().message(), c.error) << c.op;
      EXPECT_FALSE(hasLog("info Wi-Fi module: " + c.op + " done")) << c.op;
    }
  }
  auto scan = p->ModuleOp("wifi.scan", nullptr);
  ASSERT_TRUE(scan);
  EXPECT_EQ((*scan)["networks"].size(), 2u);
  // The network reset went through: the module forgot its network.
  auto st = p->ModuleState({"settings"});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["settings"]["ssid"], "");
}

// The passwords go in through ModuleSettings, one comes back through RevealAPPassword, then the
// full state and the recording are read. The events are collected only after all that, so the
// lines of each step are searched.
TEST_P(ModuleOps, PasswordsReachNoLogLineAndNoEvent) {
  const std::string station = "Zq7-station-pw";
  const std::string direct = "Xk9-direct-pw";
  ASSERT_TRUE(p->ModuleSettings({{"password", station}, {"ap_password", direct}}));
  auto revealed = p->RevealAPPassword();
  ASSERT_TRUE(revealed) << revealed.error().message();
  EXPECT_EQ(*revealed, direct);
  auto st = p->ModuleState({});
  ASSERT_TRUE(st);
  auto rec = p->ModuleRecording();
  ASSERT_TRUE(rec) << rec.error().message();
  // The revealed password is left out here, since that answer has to contain it.
  const std::string replies = st->dump() + rec->dump();
  const std::string events = eventText();
  for (const auto& secret : {station, direct}) {
    // Looks for both hex forms as well, in which a dump of raw bytes would show the password.
    for (const auto& form : {secret, core::hexEncode(secret, false), core::hexEncode(secret, true)}) {
      EXPECT_EQ(events.find(form), std::string::npos) << form;
      EXPECT_EQ(replies.find(form), std::string::npos) << form;
    }
  }
  // Shows that the searched text does cover the settings change; with an empty text the checks
  // above would pass and prove nothing.
  EXPECT_NE(events.find("Wi-Fi module settings saved"), std::string::npos);
}

// The number of events is held against the module's own count, and the export must be ended
// exactly once: a forgotten end would give 0, a repeated one 2.
TEST_P(ModuleOps, TheRecordingIsReadWholeAndTheExportEnded) {
  ASSERT_TRUE(p->ModuleOp("wifi.scan", nullptr));  // something recorded
  auto rec = p->ModuleRecording();
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ((*rec)["format"], "nx7-module-recording-v1");
  ASSERT_TRUE((*rec)["capture"].is_object());
  EXPECT_GT((*rec)["events"].size(), 0u);
  EXPECT_EQ((*rec)["events"].size(), (*rec)["capture"]["event_count"].get<size_t>());
  EXPECT_TRUE((*rec)["summaries"].is_array());
  EXPECT_TRUE(std::regex_match((*rec)["exported"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_EQ(be.module->ExportsEnded(), 1);
  EXPECT_FALSE(be.module->ExportOpen());
}

// Ends are counted over the whole test: 1 after the first fault, 2 after the second, and still 2
// when no id was given.
TEST_P(ModuleOps, ABadExportIsStillEnded) {
  ASSERT_TRUE(p->ModuleOp("wifi.scan", nullptr));
  const std::pair<sim::Module::ExportFault, std::string> cases[] = {
      {sim::Module::ExportFault::TooManyEvents, "the Wi-Fi module reported an invalid event_count"},
      {sim::Module::ExportFault::BadCursor, "incomplete recording: the events cursor did not advance correctly at 0"},
  };
  int ended = 0;
  for (const auto& [fault, error] : cases) {
    be.module->SetExportFault(fault);
    auto rec = p->ModuleRecording();
    ASSERT_FALSE(rec) << error;
    EXPECT_EQ(rec.error().message(), error);
    EXPECT_EQ(be.module->ExportsEnded(), ++ended) << error;
    EXPECT_FALSE(be.module->ExportOpen()) << error;
  }
  // Without a valid id there is nothing to end.
  be.module->SetExportFault(sim::Module::ExportFault::NoExportId);
  auto rec = p->ModuleRecording();
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "the Wi-Fi module started an export without a valid export id");
  EXPECT_EQ(be.module->ExportsEnded(), ended);
}

// Takes the five module operations through two states. The firmware claim is released before
// Disconnect, so the second round meets the missing connection and not the wait. alpaca true is a
// valid change, so it passes the settings rules and reaches the device check; idle_minutes 0 does
// not get that far.
TEST_P(ModuleOps, TheDeviceRuleComesFirst) {
  ASSERT_TRUE(p->acquire(kBusyFirmware));
  const std::string wait = "wait — firmware update in progress";
  EXPECT_EQ(p->ModuleState({}).error().message(), wait);
  EXPECT_EQ(p->ModuleOp("wifi.scan", nullptr).error().message(), wait);
  EXPECT_EQ(p->ModuleSettings({{"alpaca", true}}).error().message(), wait);
  EXPECT_EQ(p->RevealAPPassword().error().message(), wait);
  EXPECT_EQ(p->ModuleRecording().error().message(), wait);
  p->release(kBusyFirmware);
  p->Disconnect();
  EXPECT_EQ(p->ModuleState({}).error().message(), "not connected");
  EXPECT_EQ(p->ModuleOp("wifi.scan", nullptr).error().message(), "not connected");
  EXPECT_EQ(p->ModuleSettings({{"alpaca", true}}).error().message(), "not connected");
  EXPECT_EQ(p->RevealAPPassword().error().message(), "not connected");
  EXPECT_EQ(p->ModuleRecording().error().message(), "not connected");
  // The settings rules come before the device.
  EXPECT_EQ(p->ModuleSettings({{"idle_minutes", 0}}).error().message(), "idle_minutes must be 1–1440");
}

// A USB panel whose firmware has no module bridge.
class NoBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_unique<Panel>(be, ev, "", "test");
    auto d = p->ConnectRoute(kCard, "usb");
    ASSERT_TRUE(d) << d.error().message();
  }
  void TearDown() override { p.reset(); }
  // be and ev are declared before p because the panel is built on them; members are destroyed in
  // reverse order, so p would go first even without TearDown.
  DualBackend be{false};
  RecordingEvents ev;
  std::unique_ptr<Panel> p;
};

// The arguments are valid and the restart is confirmed, so no earlier check can answer in place of
// the missing bridge.
TEST_F(NoBridge, EveryModuleOperationNamesProtocolV2) {
  EXPECT_EQ(p->ModuleState({}).error().message(), kNoBridge);
  EXPECT_EQ(p->ModuleState({"network"}).error().message(), kNoBridge);
  EXPECT_EQ(p->ModuleOp("wifi.scan", nullptr).error().message(), kNoBridge);
  EXPECT_EQ(p->ModuleOp("module.restart", {{"confirm", true}}).error().message(), kNoBridge);
  EXPECT_EQ(p->ModuleSettings({{"alpaca", false}}).error().message(), kNoBridge);
  EXPECT_EQ(p->RevealAPPassword().error().message(), kNoBridge);
  EXPECT_EQ(p->ModuleRecording().error().message(), kNoBridge);
}

// FakeDevice is a Device and a Service but has no module access. A connection named usb is not
// enough for callerOf, which answers with an error and not with an empty caller.
TEST(ModuleCallerOf, ADeviceWithoutModuleAccess) {
  auto r = callerOf(std::make_shared<testing::FakeDevice>("usb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not available over this connection");
}

}  // namespace
}  // namespace nx7::panel
