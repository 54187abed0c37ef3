// The simulated module's module calls: settings with the module's own rules, the
// ASIAIR search and connection, the diagnostics recording and its export, and the
// switches that spoil the answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/module.h"
#include "sim/panel.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

// SetUp gives each test a new panel and module, so settings, scans and recordings left by one test
// cannot reach the next.
class ModuleCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = std::make_shared<Panel>(PanelOptions{});
    auto m = Module::Start(panel);
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
  }
  // Sends the operation and its arguments as one JSON text and parses the reply. The parse throws
  // on a reply that is not JSON, so a test that expects such a reply has to use module->Call
  // itself.
  json call(const std::string& op, json args = json::object()) {
    return json::parse(module->Call(json{{"operation", op}, {"args", std::move(args)}}.dump()));
  }
  // Declared before the module, so it is destroyed after it: the fixture still holds the panel
  // while the module shuts down.
  std::shared_ptr<Panel> panel;
  std::unique_ptr<Module> module;
};

TEST_F(ModuleCalls, StateSectionsTheTabsRead) {
  auto st = call("state.read");
  ASSERT_EQ(st["ok"], true);
  for (const char* s : {"settings", "network", "panel", "presets", "service", "asiair", "update", "diagnostics", "debug",
                        "status_led", "accessory_diagnostics"})
    EXPECT_TRUE(st.contains(s)) << s;
  EXPECT_EQ(st["maintenance"], false);
  // These values depend on the state of the link, so the test fixes their types and leaves the
  // values open.
  const auto& link = st["diagnostics"]["accessory_link"];
  EXPECT_TRUE(link["connected"].is_boolean());
  EXPECT_TRUE(link["fault"].is_string());
  EXPECT_TRUE(link["successes"].is_number());
  for (const char* m : {"ssid", "connected", "rssi", "bssid", "assignment", "ip", "station_ip", "ap_active", "ap_ssid"})
    EXPECT_TRUE(st["network"].contains(m)) << m;
  for (const char* m : {"connection", "scanning", "scan_id", "devices", "deep_scan_allowed", "filter"})
    EXPECT_TRUE(st["asiair"].contains(m)) << m;
  // An unknown section fails the whole call; it is not silently left out of the answer.
  EXPECT_EQ(call("state.read", {{"sections", {"weather"}}})["ok"], false);
}

TEST_F(ModuleCalls, SettingsFollowTheModulesRulesAndValidateWritesNothing) {
  // Each entry pairs the arguments with the expected verdict. Zero idle minutes are refused and
  // 1440 pass, a host name of 64 characters is too long, and a write without members is refused.
  // An ASIAIR address is refused here, while the empty text, which clears it, passes.
  const std::pair<json, bool> cases[] = {
      {{{"idle_minutes", 0}}, false},
      {{{"idle_minutes", 1440}}, true},
      {{{"ap_password", "short"}}, false},
      {{{"air_host", "127.0.0.41"}}, false},
      {{{"air_host", ""}}, true},
      {{{"air_wheel_size", 6}}, false},
      {{{"hostname", std::string(64, 'h')}}, false},
      {{{"alpaca", "on"}}, false},
      {{{"colour", "red"}}, false},
      {json::object(), false},
  };
  // Both operations must give the same verdict for the same arguments. The accepted sets add up,
  // so idle_minutes stays at 1440 for the check after the loop.
  for (const auto& [settings, ok] : cases) {
    EXPECT_EQ(call("settings.validate", settings)["ok"], ok) << settings.dump();
    EXPECT_EQ(call("settings.set", settings)["ok"], ok) << settings.dump();
  }
  EXPECT_EQ(call("settings.validate", {{"name", "Validated"}, {"expected_module", "nx7w-3c71bf0a12e4"}})["ok"], true);
  auto read = call("settings.read");
  EXPECT_EQ(read["identity"], "nx7w-3c71bf0a12e4");
  EXPECT_TRUE(read["station_password_required"].is_boolean());
  EXPECT_EQ(read["settings"]["name"], "NX7 Flat Panel");  // validate wrote nothing
  EXPECT_EQ(read["settings"]["idle_minutes"], 1440);
  // Passwords are left out of the settings. The direct one has its own read operation, which is
  // how the write below is confirmed.
  EXPECT_FALSE(read["settings"].contains("password"));
  EXPECT_FALSE(read["settings"].contains("ap_password"));
  ASSERT_EQ(call("settings.set", {{"ap_password", "new-direct-1"}})["ok"], true);
  EXPECT_EQ(call("ap_password.read")["ap_password"], "new-direct-1");
}

TEST_F(ModuleCalls, AnAsiairIsFoundSelectedAndConnected) {
  auto scan = call("asiair.action", {{"action", "scan"}});
  ASSERT_EQ(scan["ok"], true);
  EXPECT_EQ(call("state.read", {{"sections", {"asiair"}}})["asiair"]["scanning"], true);
  json air;
  // The lambda stores each poll in air, so the device list and the scan_id used below come from
  // the same finished snapshot.
  ASSERT_TRUE(eventually(
      [&] {
        air = call("state.read", {{"sections", {"asiair"}}})["asiair"];
        return air["scan_finished"] == true;
      },
      5s));
  ASSERT_EQ(air["devices"].size(), 2u);
  const auto id = air["scan_id"];
  // A busy ASIAIR is refused; a verified one is saved and connected.
  auto busy = call("asiair.action", {{"action", "select"}, {"scan_id", id}, {"ip", "127.0.0.42"}, {"mac", "a4:cf:12:07:11:c0"}});
  EXPECT_EQ(busy["ok"], false);
  auto chosen =
      call("asiair.action", {{"action", "select"}, {"scan_id", id}, {"ip", "127.0.0.41"}, {"mac", "a4:cf:12:03:9e:51"}});
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  // A good answer to select does not yet mean a connection, so the state is polled for up to five
  // seconds.
  ASSERT_TRUE(eventually(
      [&] { return call("state.read", {{"sections", {"asiair"}}})["asiair"]["connection"] == "Connected"; }, 5s));
  auto s = call("settings.read")["settings"];
  // Select stored the very address that a plain settings.set refuses in the settings test above.
  EXPECT_EQ(s["air_host"], "127.0.0.41");
  EXPECT_EQ(s["air_mac"], "a4:cf:12:03:9e:51");
  EXPECT_EQ(call("asiair.action", {{"action", "disconnect"}})["ok"], true);
  EXPECT_EQ(call("state.read", {{"sections", {"asiair"}}})["asiair"]["connection"], "Disconnected");
  // A scan can be cancelled, and a deep scan finds one more (unverified) device.
  ASSERT_EQ(call("asiair.action", {{"action", "scan"}})["ok"], true);
  // Sent straight after the start, while the scan should still be running. The cancelled phase
  // must show in the next read, without polling.
  ASSERT_EQ(call("asiair.action", {{"action", "cancel_scan"}})["ok"], true);
  EXPECT_EQ(call("state.read", {{"sections", {"asiair"}}})["asiair"]["scan_phase"], "Scan cancelled");
  ASSERT_EQ(call("asiair.action", {{"action", "deep_scan"}})["ok"], true);
  // The wait looks for scan_finished again, so a deep scan must not start with that flag still
  // true from an earlier scan.
  ASSERT_TRUE(eventually(
      [&] {
        air = call("state.read", {{"sections", {"asiair"}}})["asiair"];
        return air["scan_finished"] == true;
      },
      5s));
  EXPECT_EQ(air["devices"].size(), 3u);
  EXPECT_EQ(call("asiair.action", {{"action", "dance"}})["ok"], false);
}

TEST_F(ModuleCalls, TheRecordingIsExportedPageByPage) {
  ASSERT_EQ(call("debug.set", {{"enabled", true}})["ok"], true);
  // Twenty calls give the recording at least twenty events. The count is checked as a lower bound
  // because other calls may be recorded too.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call("wifi.scan")["ok"], true);
  auto debug = call("debug.read")["debug"];
  EXPECT_EQ(debug["recording"], true);
  auto begin = call("debug.export", {{"action", "begin"}});
  ASSERT_EQ(begin["ok"], true);
  const auto id = begin["export_id"];
  // The count announced at the start is compared with the sum of the page sizes, which shows that
  // no event is lost or sent twice in number.
  const auto count = begin["capture"]["event_count"].get<size_t>();
  EXPECT_GE(count, 20u);
  size_t offset = 0, got = 0;
  int pages = 0;
  // The cursor is an event offset, not a page number: if the first page held 8 items, next would
  // have to be 8, and the second page would start there. A refused page ends the test through the
  // assertion, so the loop does not spin on errors.
  for (;; ++pages) {
    auto page = call("debug.export", {{"action", "page"}, {"export_id", id}, {"kind", "events"}, {"offset", offset}});
    ASSERT_EQ(page["ok"], true);
    got += page["items"].size();
    EXPECT_EQ(page["next"], offset + page["items"].size());
    offset = page["next"];
    if (page["done"] == true) break;
  }
  EXPECT_EQ(got, count);
  // The break skips the increment, so pages leaves out the last page. A value above zero therefore
  // proves that the export needed at least two pages.
  EXPECT_GT(pages, 0);
  EXPECT_TRUE(module->ExportOpen());
  EXPECT_EQ(call("debug.export", {{"action", "end"}, {"export_id", id}})["ok"], true);
  EXPECT_FALSE(module->ExportOpen());
  EXPECT_EQ(module->ExportsEnded(), 1);
  // Pages of an ended export are refused.
  EXPECT_EQ(call("debug.export", {{"action", "page"}, {"export_id", id}, {"kind", "events"}, {"offset", 0}})["ok"], false);
  // Stopping keeps the recording; starting again replaces it.
  ASSERT_EQ(call("debug.set", {{"enabled", false}})["ok"], true);
  EXPECT_EQ(call("debug.read")["debug"]["available"], true);
  ASSERT_EQ(call("debug.set", {{"enabled", true}})["ok"], true);
  // Few calls were made since the restart of the recording, so a smaller count shows that the old
  // events are gone.
  EXPECT_LT(call("debug.read")["debug"]["event_count"].get<size_t>(), count);
}

TEST_F(ModuleCalls, SwitchesSpoilTheAnswers) {
  module->SetRefusal("");
  // Whole objects are compared, so a stray member would fail too. The two refusals differ in
  // whether an error text comes along.
  EXPECT_EQ(call("wifi.scan"), json({{"ok", false}}));
  module->SetRefusal("busy");
  EXPECT_EQ(call("wifi.scan"), json({{"ok", false}, {"error", "busy"}}));
  // An absent value ends the refusals; the malformed replies below need calls that otherwise
  // succeed.
  module->SetRefusal(std::nullopt);
  module->SetMalformedReplies(Module::Malformed::NoOk);
  auto noOk = call("wifi.scan");
  EXPECT_FALSE(noOk.contains("ok"));
  EXPECT_TRUE(noOk.contains("networks"));
  module->SetMalformedReplies(Module::Malformed::NotJson);
  // Goes around call(), whose parse would throw here.
  EXPECT_FALSE(json::accept(module->Call(R"({"operation":"wifi.scan"})")));
  module->SetMalformedReplies(Module::Malformed::None);

  // Shows that replies are normal again before the export faults are tried, so those are seen on
  // their own.
  ASSERT_EQ(call("wifi.scan")["ok"], true);
  module->SetExportFault(Module::ExportFault::BadCursor);
  auto begin = call("debug.export", {{"action", "begin"}});
  auto page = call("debug.export", {{"action", "page"}, {"export_id", begin["export_id"]}, {"kind", "events"}, {"offset", 0}});
  // The page starts at offset 0, so a true cursor would equal the number of items; the fault puts
  // it one too far.
  EXPECT_EQ(page["next"], page["items"].size() + 1);
  module->SetExportFault(Module::ExportFault::TooManyEvents);
  EXPECT_GT(call("debug.export", {{"action", "begin"}})["capture"]["event_count"].get<int>(), 1000);
  module->SetExportFault(Module::ExportFault::NoExportId);
  // The member stays in the answer but holds 0.
  EXPECT_EQ(call("debug.export", {{"action", "begin"}})["export_id"], 0);
}

TEST_F(ModuleCalls, ResetsForgetTheNetworkOrEverything) {
  ASSERT_EQ(call("settings.set", {{"name", "Dome"}})["ok"], true);
  ASSERT_EQ(call("network.reset")["ok"], true);
  auto s = call("settings.read")["settings"];
  EXPECT_EQ(s["ssid"], "");
  EXPECT_EQ(s["name"], "Dome");
  EXPECT_EQ(call("settings.read")["station_password_required"], false);
  // Read before the reset, because the reset replaces it.
  const auto boot = module->bootId();
  ASSERT_EQ(call("module.reset")["ok"], true);
  EXPECT_EQ(call("settings.read")["settings"]["name"], "NX7 Flat Panel");
  EXPECT_NE(module->bootId(), boot);
}

}  // namespace
}  // namespace nx7::sim
