// The simulated module as a configuration restore meets it: its whole configuration in
// "settings.read", configuration writes bound to the module and its panel, the restart
// right after a validation, and factory resets that undo a restore.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "sim/module.h"
#include "sim/panel.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

// The identity that settings.read reports and that expected_module must match for a configuration
// to be accepted.
constexpr const char* kIdentity = "nx7w-3c71bf0a12e4";

// Builds a module with its panel and the helpers that put together a restore's write. A test that
// needs other module options calls start again, which replaces both objects.
class ModuleConfiguration : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(ModuleOptions o) {
    // The old module goes first, while its panel still exists, and before a new one is started.
    module.reset();
    // The serial contains letters, which the test of upper and lower case relies on.
    panel = std::make_shared<Panel>(PanelOptions{.product = 4, .serial = "E6614C311B7A6C03"});
    auto m = Module::Start(panel, o);
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
    module->InstallMailbox();
  }
  // An unanswered call gives an empty text, which becomes a null value here. Looking up "ok" in it
  // then yields null, so the expectation fails in the normal way instead of the parse throwing.
  json call(const std::string& op, json args = json::object()) {
    auto text = module->Call(json{{"operation", op}, {"args", std::move(args)}}.dump());
    return text.empty() ? json() : json::parse(text);
  }
  json settings() { return call("settings.read")["settings"]; }
  // The binding as the program reads it from the module's panel section.
  json binding() {
    // Read anew on each call, because boot_id changes when the panel restarts and ownership_epoch
    // when its owner changes. A binding kept from earlier can therefore go stale, which some tests
    // use on purpose.
    auto p = call("state.read", {{"sections", {"panel"}}})["panel"];
    return {{"serial", p["serial"]}, {"boot_id", p["boot_id"]}, {"ownership_epoch", p["ownership_epoch"]}};
  }
  // A configuration write as the restore sends it: every member, both passwords and the pair.
  json configuration(json changes = json::object()) {
    // Starts from the current settings and lays the changes over them. The settings carry no
    // passwords, so defaults fill in those the changes leave out; a password given as an empty
    // text is kept, which lets a test ask for an open network. The pair is written last and
    // replaces any pair in the changes, so a test that wants a wrong one must set it on the
    // result.
    json c = settings();
    c.update(changes);
    c["ap_password"] = c.value("ap_password", std::string("restored-ap"));
    c["password"] = c.value("password", std::string("restored-wifi"));
    c["expected_module"] = kIdentity;
    c["expected_panel"] = binding();
    return c;
  }

  std::shared_ptr<Panel> panel;
  std::unique_ptr<Module> module;
};

TEST_F(ModuleConfiguration, SettingsReadHoldsTheWholeConfigurationWithoutPasswords) {
  auto read = call("settings.read");
  ASSERT_EQ(read["ok"], true);
  EXPECT_EQ(read["identity"], kIdentity);
  EXPECT_EQ(read["station_password_required"], true);
  const auto& s = read["settings"];
  // The check for presence comes first because s is const: indexing a const JSON object with a
  // missing key is not allowed.
  for (const char* m : {"name", "hostname", "ssid", "ip", "mask", "gateway", "dns", "air_host", "air_mac", "air_name",
                        "air_mdns", "air_firmware"})
    EXPECT_TRUE(s.contains(m) && s[m].is_string()) << m;
  for (const char* m : {"manual_ip", "alpaca", "led_auto_hide", "air_enabled", "air_reconnect", "idle_enabled",
                        "air_filter_enabled", "air_close_bias", "air_close_dark"})
    EXPECT_TRUE(s.contains(m) && s[m].is_boolean()) << m;
  for (const char* m : {"air_brightness", "idle_minutes", "air_wheel_size"})
    EXPECT_TRUE(s.contains(m) && s[m].is_number_integer()) << m;
  // Stops the test if the member is missing, since the next line indexes the const object.
  ASSERT_TRUE(s.contains("air_slot_brightness"));
  EXPECT_EQ(s["air_slot_brightness"].size(), 8u);
  EXPECT_FALSE(s.contains("password"));
  EXPECT_FALSE(s.contains("ap_password"));
}

TEST_F(ModuleConfiguration, ValidateWritesNothingAndSetWritesAllButTheExpectedPair) {
  const json before = settings();
  // Built once and sent to both operations, so what was validated is exactly what is written. The
  // last slot uses 4096, the highest brightness the module takes.
  const json config = configuration({{"name", "Restored NX7"},
                                     {"hostname", "restored"},
                                     {"ssid", "Backyard"},
                                     {"password", "backyard-wifi"},
                                     {"ap_password", "direct-again"},
                                     {"manual_ip", true},
                                     {"ip", "192.168.7.20"},
                                     {"mask", "255.255.255.0"},
                                     {"gateway", "192.168.7.1"},
                                     {"dns", "192.168.7.1"},
                                     {"air_host", "127.0.0.41"},
                                     {"air_mac", "a4:cf:12:03:9e:51"},
                                     {"air_name", "ASIAIR Plus"},
                                     {"air_mdns", "asiair.local"},
                                     {"air_firmware", "2.3.1"},
                                     {"air_slot_brightness", {1, 2, 3, 4, 5, 6, 7, 4096}}});
  auto validated = call("settings.validate", config);
  ASSERT_EQ(validated["ok"], true) << validated.dump();
  EXPECT_EQ(settings(), before);
  // The settings do not show passwords, so the direct one is checked separately to prove that
  // validation left it alone.
  EXPECT_EQ(call("ap_password.read")["ap_password"], "nx7-direct");

  auto set = call("settings.set", config);
  ASSERT_EQ(set["ok"], true) << set.dump();
  // What remains after removing the pair and the passwords must equal the stored settings as a
  // whole, so a lost, altered or extra member fails.
  json want = config;
  for (const char* k : {"expected_module", "expected_panel", "password", "ap_password"}) want.erase(k);
  EXPECT_EQ(settings(), want);
  EXPECT_EQ(call("ap_password.read")["ap_password"], "direct-again");
  EXPECT_EQ(call("settings.read")["station_password_required"], true);
  // The full state carries no trace of the pair either.
  auto full = call("state.read", {{"sections", {"settings"}}})["settings"];
  EXPECT_FALSE(full.contains("expected_module"));
  EXPECT_FALSE(full.contains("expected_panel"));

  // An empty Wi-Fi password is an open network.
  ASSERT_EQ(call("settings.set", configuration({{"password", ""}}))["ok"], true);
  EXPECT_EQ(call("settings.read")["station_password_required"], false);
}

TEST_F(ModuleConfiguration, AConfigurationForAnotherPairIsRefusedAndWritesNothing) {
  const json before = settings();
  const json good = binding();
  // The table below does arithmetic on both numbers, so the test stops here if the module does not
  // know its panel yet.
  ASSERT_TRUE(good["boot_id"].is_number()) << good.dump();
  ASSERT_TRUE(good["ownership_epoch"].is_number()) << good.dump();
  // Copies the good binding and replaces one member, so a refusal can be traced to that member
  // alone.
  auto with = [&](const char* key, json value) {
    json p = good;
    p[key] = std::move(value);
    return p;
  };
  struct Case {
    const char* what;
    json module, panel;
    const char* error;  // nullptr: accepted
  };
  // The numbers must match by value, not by JSON form: a boot id of 5 would match 5.0 but not the
  // text "5". The serial is compared without regard to case, and a binding that lacks the
  // ownership epoch counts as a mismatch.
  const Case cases[] = {
      {"another module", "nx7w-3c71bf0a77c0", good, "expected module mismatch"},
      {"module not a text", 12, good, "expected module mismatch"},
      {"another panel", kIdentity, with("serial", "E6614C311B7A8F2D"), "expected panel mismatch"},
      {"serial in lower case", kIdentity, with("serial", "e6614c311b7a6c03"), nullptr},
      {"another boot", kIdentity, with("boot_id", good["boot_id"].get<int64_t>() + 1), "expected panel mismatch"},
      {"boot as text", kIdentity, with("boot_id", good["boot_id"].dump()), "expected panel mismatch"},
      {"boot as a whole float", kIdentity, with("boot_id", good["boot_id"].get<double>()), nullptr},
      {"another owner", kIdentity, with("ownership_epoch", good["ownership_epoch"].get<int64_t>() + 1),
       "expected panel mismatch"},
      {"no ownership", kIdentity, json{{"serial", good["serial"]}, {"boot_id", good["boot_id"]}},
       "expected panel mismatch"},
      {"panel not an object", kIdentity, json::array(), "expected panel mismatch"},
  };
  for (const auto& c : cases) {
    // Starts from a configuration that would be accepted, then swaps in the pair under test.
    json config = configuration({{"name", "Wrong pair"}});
    config["expected_module"] = c.module;
    config["expected_panel"] = c.panel;
    for (const char* op : {"settings.validate", "settings.set"}) {
      auto r = call(op, config);
      if (c.error) {
        // The exact reply is compared, which also fixes the error text. A wrong module and a wrong
        // panel have different texts.
        EXPECT_EQ(r, json({{"ok", false}, {"error", c.error}})) << c.what << " " << op;
        EXPECT_EQ(settings(), before) << c.what << " " << op;
      } else {
        EXPECT_EQ(r["ok"], true) << c.what << " " << op << " " << r.dump();
      }
    }
    // The accepted cases really store "Wrong pair" as the name. Putting the old name back lets
    // later refused cases compare with the settings from the start.
    ASSERT_EQ(call("settings.set", configuration({{"name", before["name"]}}))["ok"], true);
  }
}

TEST_F(ModuleConfiguration, APanelThatRestartedOrChangedOwnerNoLongerMatches) {
  const json before = binding();
  // Carries the binding from before the panel changes. It is not rebuilt, so it stands for a
  // restore that was prepared too early.
  const json config = configuration({{"name", "Late"}});
  panel->BumpOwnership();
  // The module learns of a change in its panel with some delay, so the test waits until the
  // module's own view has moved on. Validating sooner could still match the old epoch.
  ASSERT_TRUE(eventually([&] { return binding()["ownership_epoch"] != before["ownership_epoch"]; }));
  EXPECT_EQ(call("settings.validate", config)["error"], "expected panel mismatch");
  panel->Restart();
  // The boot id may be missing while the panel restarts, and a null would already differ from the
  // old number. The type check keeps the wait from ending too early.
  ASSERT_TRUE(eventually([&] {
    auto b = binding();
    return b["boot_id"].is_number() && b["boot_id"] != before["boot_id"];
  }));
  // A configuration built now holds the new binding and passes. The old one is then tried again
  // and must not overwrite the name "Fresh".
  EXPECT_EQ(call("settings.set", configuration({{"name", "Fresh"}}))["ok"], true);
  EXPECT_EQ(call("settings.set", config)["error"], "expected panel mismatch");
  EXPECT_EQ(settings()["name"], "Fresh");
}

// The ASIAIR members come with a configuration; elsewhere they are only cleared.
TEST_F(ModuleConfiguration, AsiairMembersAreTextsOnlyInAConfigurationWrite) {
  struct Case {
    json value;
    bool configuration, ok;
  };
  const Case cases[] = {
      {"127.0.0.41", false, false}, {"", false, true},        {"127.0.0.41", true, true},
      {17, true, false},            {std::string(64, 'a'), true, false},
  };
  for (const auto& c : cases) {
    // The same values go to all five members, so even air_mac takes a text that is not a MAC
    // address: these cases turn on type and length, not on format.
    for (const char* member : {"air_host", "air_mac", "air_name", "air_mdns", "air_firmware"}) {
      json args = {{member, c.value}};
      // Naming the module is what makes the write a configuration here; expected_panel is not
      // needed for it.
      if (c.configuration) args["expected_module"] = kIdentity;
      for (const char* op : {"settings.validate", "settings.set"}) {
        auto r = call(op, args);
        EXPECT_EQ(r["ok"], c.ok) << op << " " << args.dump() << " " << r.dump();
      }
      if (c.ok) EXPECT_EQ(settings()[member], c.value) << member;
    }
  }
}

TEST_F(ModuleConfiguration, PasswordsKeepTheirLengths) {
  struct Case {
    const char* member;
    size_t length;
    bool ok;
  };
  // The direct password takes 8 to 63 characters, tested on both sides of each limit. The Wi-Fi
  // password has the same upper limit but may be empty.
  const Case cases[] = {{"ap_password", 7, false}, {"ap_password", 8, true},  {"ap_password", 63, true},
                        {"ap_password", 64, false}, {"password", 0, true},    {"password", 63, true},
                        {"password", 64, false}};
  for (const auto& c : cases) {
    // The helper fills in a valid value for the other password, so the one under test decides the
    // result.
    auto r = call("settings.validate", configuration({{c.member, std::string(c.length, 'p')}}));
    EXPECT_EQ(r["ok"], c.ok) << c.member << " " << c.length << " " << r.dump();
  }
}

// Whole numbers may arrive in floating-point form, as a JSON decoder writes them.
TEST_F(ModuleConfiguration, WholeNumbersMayArriveAsFloats) {
  // Only the form is relaxed, not the rules: 4096.0 passes, 4097.0 is out of range, and 1.5 and
  // 30.5 are not whole. One bad slot refuses the complete list.
  const std::pair<json, bool> cases[] = {
      {{{"air_slot_brightness", {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 4096.0}}}, true},
      {{{"air_slot_brightness", {0, 1, 2, 3, 4, 5, 6, 1.5}}}, false},
      {{{"air_slot_brightness", {0, 1, 2, 3, 4, 5, 6, 4097.0}}}, false},
      {{{"idle_minutes", 30.0}}, true},
      {{{"idle_minutes", 30.5}}, false},
  };
  for (const auto& [changes, ok] : cases)
    EXPECT_EQ(call("settings.validate", configuration(changes))["ok"], ok) << changes.dump();
}

TEST_F(ModuleConfiguration, TheArmedRestartFollowsTheNextGoodValidationOnce) {
  // The fixture's module is replaced by one with a restart time of three seconds, which leaves
  // room to observe it off the network.
  start({.restartTime = 3s});
  module->RestartAfterNextValidate(true);
  // Both are taken before the restart, to prove later that the module booted again and opened a
  // new session with its panel.
  const auto boot = module->bootId();
  const auto session = panel->State().accessorySession;
  // A refused validation and a write leave it armed.
  EXPECT_EQ(call("settings.validate", {{"expected_module", "nx7w-other"}, {"name", "x"}})["ok"], false);
  ASSERT_EQ(call("settings.set", {{"name", "Before restart"}})["ok"], true);
  EXPECT_TRUE(module->RestartAfterValidateArmed());
  EXPECT_EQ(module->bootId(), boot);

  // Building the configuration makes reads of its own, and those do not set off the restart
  // either; the accepted validation does.
  ASSERT_EQ(call("settings.validate", configuration())["ok"], true);  // answered before the restart
  // The switch is already off when the answer arrives, whereas the restart follows a little later
  // and has to be polled for.
  EXPECT_FALSE(module->RestartAfterValidateArmed());
  ASSERT_TRUE(eventually([&] { return module->OffNetwork(); }));
  EXPECT_NE(module->bootId(), boot);
  // Off the network: HTTP is refused and mailbox calls go unanswered.
  httplib::Client http("127.0.0.1", module->port());
  http.set_connection_timeout(1s);
  EXPECT_FALSE(http.Get("/api/state"));
  // Uses module->Call directly to see the empty text itself, which call() would turn into a null
  // value.
  EXPECT_TRUE(module->Call(R"({"operation":"settings.read"})").empty());

  ASSERT_TRUE(eventually([&] { return !module->OffNetwork(); }));
  auto st = http.Get("/api/state");
  ASSERT_TRUE(st);
  // Both sides must report the same new boot id, so the HTTP answer comes from the restarted
  // module.
  EXPECT_EQ(json::parse(st->body)["boot_id"], module->bootId());
  EXPECT_NE(panel->State().accessorySession, session);  // a new session with its panel
  EXPECT_EQ(settings()["name"], "Before restart");      // the restart lost no settings

  // Once: the next validation leaves the module running.
  const auto after = module->bootId();
  ASSERT_EQ(call("settings.validate", configuration())["ok"], true);
  // There is no event to wait for when nothing should happen, so the test allows 300 ms for an
  // unwanted restart to begin. The boot id is compared as well.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(module->OffNetwork());
  EXPECT_EQ(module->bootId(), after);
}

// A restore over the network writes presets through the module's operations.
TEST_F(ModuleConfiguration, RefusedPresetWritesFailTheModulesPresetOperation) {
  // The fault is set in the panel, so the module accepts the operation and learns of the failure
  // while carrying it out.
  panel->SetFault(Fault::PresetWrites, true);
  httplib::Client http("127.0.0.1", module->port());
  http.set_read_timeout(10s);
  // Sent with the write and compared again at the end, where an unchanged revision shows that the
  // presets were not altered.
  const uint32_t rev = panel->State().presetRevision;
  auto posted = http.Post("/api/v2/operations", {{"X-NX7-Token", module->token()}},
                          json{{"operation", "presets.set"}, {"request_id", "cp-00112233aabbccdd"}, {"revision", rev},
                               {"slot", 2}, {"active", true}, {"value", 777}, {"name", "Luna"}}
                              .dump(),
                          "application/json");
  ASSERT_TRUE(posted);
  // Status 200 means that the operation was taken on, not that it succeeded; its outcome is read
  // with the GET below.
  ASSERT_EQ(posted->status, 200) << posted->body;
  json job;
  // A failed request gives an empty object, and a missing state counts as not finished, so polling
  // goes on until a state other than "Running" appears.
  ASSERT_TRUE(eventually([&] {
    auto r = http.Get("/api/v2/operations");
    job = r && r->status == 200 ? json::parse(r->body) : json::object();
    return job.value("state", "") != "Running" && job.value("state", "") != "";
  }));
  EXPECT_EQ(job["state"], "Failed") << job.dump();
  EXPECT_NE(job["error"].get<std::string>().find("preset storage failed"), std::string::npos) << job.dump();
  EXPECT_EQ(panel->State().presetRevision, rev);
}

TEST_F(ModuleConfiguration, FactoryResetsUndoARestore) {
  // Taken before the restore, as the reference for the full reset below.
  const json factory = settings();
  ASSERT_EQ(call("settings.set", configuration({{"name", "Restored"},
                                                {"ssid", "Backyard"},
                                                {"password", "backyard-wifi"},
                                                {"ap_password", "direct-again"},
                                                {"manual_ip", true},
                                                {"air_host", "127.0.0.41"}}))["ok"],
            true);
  // The network reset clears the Wi-Fi network and its password, turns manual addressing off and
  // brings back the first direct password. The name and the ASIAIR address are not part of it and
  // keep their restored values.
  ASSERT_EQ(call("network.reset", {{"confirm", true}})["ok"], true);
  auto s = settings();
  EXPECT_EQ(s["ssid"], "");
  EXPECT_EQ(s["manual_ip"], false);
  EXPECT_EQ(s["name"], "Restored");
  EXPECT_EQ(s["air_host"], "127.0.0.41");
  EXPECT_EQ(call("settings.read")["station_password_required"], false);
  EXPECT_EQ(call("ap_password.read")["ap_password"], "nx7-direct");

  const auto boot = module->bootId();
  ASSERT_EQ(call("module.reset", {{"confirm", true}})["ok"], true);
  // Comparing the whole object shows that the full reset also undoes what the network reset kept.
  EXPECT_EQ(settings(), factory);
  EXPECT_EQ(call("settings.read")["station_password_required"], true);
  EXPECT_NE(module->bootId(), boot);
  // The configuration can be restored again after the reset.
  ASSERT_EQ(call("settings.set", configuration({{"name", "Restored"}}))["ok"], true);
  EXPECT_EQ(settings()["name"], "Restored");
}

}  // namespace
}  // namespace nx7::sim
