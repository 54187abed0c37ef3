// The simulated Wi-Fi module as any plain HTTP client sees it: state and token, panel
// actions that move the simulated panel, jobs, presets and module calls.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "sim/module.h"
#include "sim/sim_helpers.h"

namespace nx7::sim {
namespace {

using json = nlohmann::json;
using testing::eventually;

// A simulated panel and the module that serves it, with an HTTP client on the module's port. Tests
// act through the client and check the panel object directly, so a wrong answer from the module
// can't hide what really reached the panel.
struct Rig {
  std::shared_ptr<Panel> panel;
  std::unique_ptr<Module> module;
  std::unique_ptr<httplib::Client> http;

  // The speed set here replaces whatever the caller passed in, while the other options are kept.
  // The panel is shared with the module, so both see the same state.
  explicit Rig(PanelOptions po = {}, ModuleOptions mo = {}) {
    po.speed = 900;  // a whole travel in 0.3 s
    panel = std::make_shared<Panel>(po);
    auto m = Module::Start(panel, mo);
    EXPECT_TRUE(m) << m.error().message();
    module = std::move(*m);
    http = std::make_unique<httplib::Client>("127.0.0.1", module->port());
    http->set_read_timeout(std::chrono::seconds(10));
  }

  // A failed request gives an empty object instead of ending the test, so a polling caller sees
  // missing members and tries again.
  json state() {
    auto r = http->Get("/api/state");
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }
  // Without a token argument the module's current one is sent. An empty string is a value of its
  // own and goes out as an empty header, which is how a test posts without a usable token.
  httplib::Result post(const std::string& path, const json& body, std::optional<std::string> token = std::nullopt) {
    httplib::Headers h;
    h.emplace("X-NX7-Token", token.value_or(module->token()));
    return http->Post(path, h, body.dump(), "application/json");
  }
  json job() {
    auto r = http->Get("/api/v2/operations");
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::object();
  }
  // Runs one operation and waits for its end.
  json run(json op) {
    op["request_id"] = "cp-00112233aabbccdd";
    auto r = post("/api/v2/operations", op);
    // A refusal becomes an object with a state of its own, so a caller comparing with "Succeeded"
    // or "Failed" fails and prints the HTTP status, or 0 when no answer came.
    if (!r || r->status != 200) return json{{"state", "not accepted"}, {"status", r ? r->status : 0}};
    auto accepted = json::parse(r->body);
    json j;
    // The result of the wait is not checked. If time runs out, j holds the last job seen, and the
    // caller's check of its state reports the failure.
    eventually([&] {
      j = job();
      // The id must match the accepted one. Without that, the finished job of an earlier run could
      // be taken for this one, since the endpoint reports a job whoever started it.
      return j.value("id", 0u) == accepted["id"].get<uint32_t>() && j.value("state", "") != "Running";
    });
    return j;
  }
};

TEST(ModuleApi, StateCarriesTheTokenTheModuleAndEveryPanelMember) {
  Rig rig({.serial = "AB12CD34EF56"});
  json s;
  // The module may answer before it has read the panel, so the test waits until the panel's serial
  // shows up before it looks at other members.
  ASSERT_TRUE(eventually([&] {
    s = rig.state();
    return s.contains("panel") && s["panel"].value("serial", "") == "AB12CD34EF56";
  }));
  EXPECT_EQ(s["product"], "vlm-nx7-wifi");
  EXPECT_EQ(s["token"], rig.module->token());
  EXPECT_EQ(s["boot_id"], rig.module->bootId());
  EXPECT_FALSE(s["maintenance"].get<bool>());
  for (auto* k : {"name", "hostname", "alpaca"}) EXPECT_TRUE(s["settings"].contains(k)) << k;
  for (auto* k : {"connected", "ip", "ssid"}) EXPECT_TRUE(s["network"].contains(k)) << k;
  // These are checked for presence alone; the values that matter follow below.
  for (auto* k : {"healthy", "pending", "ready", "serial", "ownership_epoch", "boot_id", "command_id",
                  "last_command", "last_result", "age_ms", "motor_available", "light_available", "controllable",
                  "cover_state", "motion_direction", "operation", "moving", "position", "endpoint", "cover", "light",
                  "brightness", "selected_brightness", "product", "heater", "heater_available", "temperature",
                  "identity", "status", "action", "last_error", "sample_ms"})
    EXPECT_TRUE(s["panel"].contains(k)) << k;
  auto& p = s["panel"];
  auto ps = rig.panel->State();
  EXPECT_TRUE(p["healthy"].get<bool>());
  EXPECT_EQ(p["cover_state"], "Closed");
  EXPECT_EQ(p["operation"], "Idle");
  EXPECT_EQ(p["product"], 1);
  // The panel holds its boot id as hex text and the module reports it as a number, so the text is
  // parsed in base 16 before comparing.
  EXPECT_EQ(p["boot_id"], std::stoull(ps.bootId, nullptr, 16));
  EXPECT_EQ(p["identity"], "(Board=" + ps.board + ", Version=" + ps.version + ")");
  EXPECT_EQ(p["status"], "(" + ps.statusLine + ")");
  EXPECT_EQ(s["presets"]["entries"].size(), 7u);
}

// The row without a value stands for the current token, which the helper fills in. The stop action
// is harmless on a resting panel, so the status depends on the token.
TEST(ModuleApi, PostsNeedTheCurrentToken) {
  Rig rig;
  struct Case {
    const char* what;
    std::optional<std::string> token;
    int status;
  } cases[] = {{"none", "", 403}, {"stale", "0123456789abcdef", 403}, {"current", std::nullopt, 200}};
  for (auto& c : cases) {
    auto r = rig.post("/api/panel", {{"action", "stop"}}, c.token);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
}

// The same steps run over both connections between module and panel, each with a fresh rig, so the
// cover starts closed both times.
TEST(ModuleApi, CoverAndLightFollowPanelActionsOverEitherWire) {
  for (auto wire : {ModuleWire::Accessory, ModuleWire::Usb}) {
    Rig rig({}, {.wire = wire});
    auto r = rig.post("/api/panel", {{"action", "open"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The travel takes time after the action has been accepted, hence the polling. Position 0 is
    // the open end.
    EXPECT_TRUE(eventually([&] { return rig.state()["panel"].value("cover_state", "") == "Open"; }));
    EXPECT_EQ(rig.panel->State().position, 0);
    // The light needs the cover closed: refused without the user's consent, done with it.
    r = rig.post("/api/panel", {{"action", "on"}, {"brightness", 1500}, {"confirm_close", false}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_FALSE(rig.panel->State().light);
    r = rig.post("/api/panel", {{"action", "on"}, {"brightness", 1500}, {"confirm_close", true}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Cover, light and brightness must be right in one and the same state answer, which shows that
    // the closing and the switching on both came through.
    EXPECT_TRUE(eventually([&] {
      auto p = rig.state()["panel"];
      return p.value("cover_state", "") == "Closed" && p.value("light", 0) == 1 && p.value("brightness", 0) == 1500;
    }));
    r = rig.post("/api/panel", {{"action", "heater"}, {"value", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << "the panel refuses mode 1";
    EXPECT_FALSE(json::parse(r->body)["error"].get<std::string>().empty());
  }
}

TEST(ModuleApi, SettingsReadRunsAsAJobAndEchoesTheRequest) {
  // The panel is told not to know GMJO, so the job has to succeed with that setting absent instead
  // of failing as a whole.
  Rig rig({.missing = {"GMJO"}});
  auto j = rig.run({{"operation", "settings.read"}});
  EXPECT_EQ(j["state"], "Succeeded") << j.dump();
  EXPECT_EQ(j["request_id"], "cp-00112233aabbccdd");
  EXPECT_EQ(j["boot_id"], rig.module->bootId());
  EXPECT_EQ(j["operation"], "settings.read");
  auto& v = j["values"];
  // Values are the panel's raw replies, parentheses included, not numbers.
  EXPECT_EQ(v["GCLO"], "(1)");
  EXPECT_EQ(v["GAMI"], "(1000)");
  EXPECT_EQ(v["GASP17"], "(3600)");
  EXPECT_TRUE(v.contains("GMJC"));
  EXPECT_FALSE(v.contains("GMJO")) << "a setting the panel does not know is left out";
}

// The rows share one panel and run in order. The first sets the opening offset to 55, and the
// reset at the end must bring it back to 40, so it has something to undo.
TEST(ModuleApi, WritingOperationsReachThePanel) {
  Rig rig;
  struct Case {
    json op;
    std::function<bool(const PanelState&)> stored;
  } cases[] = {
      {{{"operation", "settings.set"}, {"key", "opening_offset"}, {"value", 55}},
       [](auto& s) { return s.settings.at("GMJO") == 55; }},
      {{{"operation", "settings.set"}, {"key", "circuit_led"}, {"value", 0}},
       [](auto& s) { return s.settings.at("GCLO") == 0; }},
      {{{"operation", "asiair.pulse"}, {"min", 2500}, {"max", 3000}},
       [](auto& s) { return s.settings.at("GAMI") == 2500 && s.settings.at("GAMA") == 3000; }},
      {{{"operation", "asiair.preset"}, {"slot", 3}, {"value", 4097}}, [](auto& s) { return s.asiairPresets[3] == 4097; }},
      {{{"operation", "panel.reset"}, {"confirm", true}}, [](auto& s) { return s.settings.at("GMJO") == 40; }},
  };
  for (auto& c : cases) {
    auto j = rig.run(c.op);
    EXPECT_EQ(j["state"], "Succeeded") << c.op.dump() << " " << j.dump();
    // Reads the panel's own state, because a job can report success without the value having
    // arrived.
    EXPECT_TRUE(c.stored(rig.panel->State())) << c.op.dump();
  }
  // The request itself is accepted and the job then fails. A refusal at the door would show up as
  // "not accepted" instead.
  auto j = rig.run({{"operation", "settings.set"}, {"key", "opening_offset"}, {"value", 9999}});
  EXPECT_EQ(j["state"], "Failed");
  EXPECT_EQ(j["error"], "value out of range");
  j = rig.run({{"operation", "panel.reset"}});
  EXPECT_EQ(j["state"], "Failed") << "a reset needs its confirmation";
  j = rig.run({{"operation", "diagnostics.read"}});
  EXPECT_EQ(j["state"], "Succeeded");
  EXPECT_NE(j["output"].get<std::string>().find("NX7 diagnostics"), std::string::npos);
  j = rig.run({{"operation", "backup.save"}});
  EXPECT_EQ(j["state"], "Succeeded");
  j = rig.run({{"operation", "backup.read"}});
  // The pulse row above had set GAMI to 2500. The backup shows 1000 because the reset came before
  // it, so moving these steps would change the expected text.
  EXPECT_NE(j["output"].get<std::string>().find("GAMI=1000"), std::string::npos) << j.dump();
}

TEST(ModuleApi, PresetsSaveWithTheCurrentRevisionAndConflictWithAnOldOne) {
  Rig rig;
  auto r = rig.http->Get("/api/v2/presets");
  ASSERT_TRUE(r);
  auto list = json::parse(r->body);
  ASSERT_TRUE(list["available"].get<bool>());
  ASSERT_EQ(list["entries"].size(), 7u);
  EXPECT_EQ(list["entries"][0]["name"], "Dusk");
  // A save must name the revision it was based on, and the module compares it with its current
  // one.
  uint32_t rev = list["revision"];
  json edit = {{"operation", "presets.set"}, {"revision", rev}, {"slot", 2},
               {"active", true},             {"value", 777},    {"name", "Luna"}};
  auto j = rig.run(edit);
  EXPECT_EQ(j["state"], "Succeeded") << j.dump();
  // Slots count from zero, so slot 2 is the third entry.
  auto stored = rig.panel->State().presets[2];
  EXPECT_EQ(stored.name, "Luna");
  EXPECT_EQ(stored.value, 777);
  j = rig.run(edit);  // the revision moved on with the first save
  EXPECT_EQ(j["state"], "Failed");
  EXPECT_NE(j["error"].get<std::string>().find("conflict"), std::string::npos) << j.dump();
}

// The two endpoints refuse differently: an unknown operation gives 400, an unknown panel action
// 409 with ok set to false in the body.
TEST(ModuleApi, UnknownOperationsAndActionsAreRefused) {
  Rig rig;
  auto r = rig.post("/api/v2/operations", {{"operation", "panel.explode"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = rig.post("/api/panel", {{"action", "dance"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(json::parse(r->body)["ok"], false);
}

TEST(ModuleApi, ModuleCallsAnswerInTheReplyShape) {
  Rig rig;
  // Naming sections limits the answer to them, so the panel part must be absent.
  auto r = rig.post("/api/v2/module", {{"operation", "state.read"}, {"args", {{"sections", {"network"}}}}});
  ASSERT_TRUE(r);
  auto reply = json::parse(r->body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["identity"], "nx7w-3c71bf0a12e4");
  EXPECT_TRUE(reply.contains("network"));
  EXPECT_FALSE(reply.contains("panel"));
  // The args member may be left out when the operation needs none.
  reply = json::parse(rig.post("/api/v2/module", {{"operation", "ap_password.read"}})->body);
  EXPECT_EQ(reply["ap_password"], "nx7-direct");
  // A refused call still answers with JSON that carries ok and an error text, so a client can
  // parse the body either way.
  reply = json::parse(rig.post("/api/v2/module", {{"operation", "no.such"}, {"args", json::object()}})->body);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  // The same calls reach the module through the panel's mailbox.
  rig.module->InstallMailbox();
  // The mailbox has to be installed first, as this asks the panel and not the module.
  EXPECT_NE(rig.panel->Command("GACC").find("mode=WIFI"), std::string::npos);
  reply = json::parse(rig.module->Call(R"({"operation":"update.status"})"));
  EXPECT_EQ(reply["phase"], "idle");
  // A raw update upload answers with a module reply (bytes that are no envelope: a refusal).
  httplib::Headers h{{"X-NX7-Token", rig.module->token()}, {"X-NX7-Format", "components-v2"}};
  // The body is raw bytes, so the token header is added by hand here; the post helper sends JSON.
  r = rig.http->Post("/api/update", h, std::string(1000, 'x'), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(json::parse(r->body)["ok"], false);
  EXPECT_EQ(json::parse(r->body)["error"], "not a components-v2 envelope");
}

}  // namespace
}  // namespace nx7::sim
