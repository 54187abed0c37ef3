// The simulated module's firmware update over POST /api/update: the envelope is checked
// against its own manifest, and a commit restarts the boards into what it carried.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "sim/module.h"
#include "sim/envelope_fixture.h"
#include "sim/sim_helpers.h"

namespace nx7::sim {
namespace {

using json = nlohmann::json;
using testing::eventually;
using namespace std::chrono_literals;


// Posts firmware envelopes to a simulated module and checks both the immediate reply and what runs
// after the restart. An accepted update is answered before the boards have restarted, so tests
// poll the module's version or slot together with OffNetwork before they look at the rest. A
// refused one gets a 422 and must leave boot id and version alone. Each scenario builds its own
// Rig, so faults, slots and installed versions never carry over.
struct Rig {
  std::shared_ptr<Panel> panel = std::make_shared<Panel>(PanelOptions{});
  std::unique_ptr<Module> module;
  std::unique_ptr<httplib::Client> http;
  explicit Rig(ModuleOptions mo = {}) {
    // Replaces whatever restart time the caller passed, which keeps restarts short and gives the
    // waits below a known length to outlast.
    mo.restartTime = 300ms;
    auto m = Module::Start(panel, mo);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(m) << m.error().message();
    module = std::move(*m);
    http = std::make_unique<httplib::Client>("127.0.0.1", module->port());
    http->set_read_timeout(std::chrono::seconds(10));
  }
  // The format header is independent of the body, so a test can announce a format the envelope
  // does not have. The reinstall header is sent only when its text is not empty.
  httplib::Result update(const std::string& body, const std::string& format, const std::string& reinstall = "") {
    httplib::Headers h{{"X-NX7-Token", module->token()}, {"X-NX7-Format", format}};
    if (!reinstall.empty()) h.emplace("X-NX7-Reinstall", reinstall);
    return http->Post("/api/update", h, body, "application/octet-stream");
  }
  // Asks the module by direct call instead of HTTP. Although only the update section is requested,
  // the answer also carries the version at its top level.
  json updateState() {
    return json::parse(module->Call(R"({"operation":"state.read","args":{"sections":["update"]}})"));
  }
};

// The two images differ in length and fill byte. Together they hold 8000 bytes, so cutting an
// envelope to 4000 is sure to lose image data.
const std::string kPanelApp(3000, 'p');
const std::string kModuleApp(5000, 'm');

TEST(ModuleUpdate, AnEnvelopeWithBothBoardsRestartsEachIntoItsVersion) {
  Rig rig;
  // Boot id and boot count are taken before the upload, as the restarts it causes change both.
  const auto bootBefore = rig.module->bootId();
  const auto panelBoots = rig.panel->State().boots;
  auto r = rig.update(envelope(3, false, kPanelApp, kModuleApp), "components-v1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto up = json::parse(r->body)["update"];
  EXPECT_EQ(up["nx7_result"], "Installed; restarting");
  EXPECT_EQ(up["esp_result"], "Validated; restarting");
  // Both conditions are needed: the new version alone would not show that the module can be
  // reached again.
  ASSERT_TRUE(eventually([&] { return rig.module->version() == "2.5.0" && !rig.module->OffNetwork(); }, 10s));
  EXPECT_NE(rig.module->bootId(), bootBefore);
  EXPECT_EQ(rig.module->slot(), "ota_1");
  auto st = rig.updateState();
  EXPECT_EQ(st["update"]["boot_result"], "Installed version running");
  EXPECT_EQ(st["version"], "2.5.0");
  // The panel restarts separately from the module, so its version and presence get a wait of their
  // own.
  EXPECT_TRUE(eventually([&] { return rig.panel->State().version == "2.1.0" && rig.panel->State().present; }, 10s));
  EXPECT_GT(rig.panel->State().boots, panelBoots);
  auto seen = rig.module->Updates();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].flags, 3u);
  EXPECT_EQ(seen[0].route, "http");
}

TEST(ModuleUpdate, WhatTheModuleRefusesChangesNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string format;
    UpdateFaults faults;
    const char* error;
  };
  // Rows differ in the envelope, the announced format or the switches. The format mismatch row
  // sends the body that other rows send as components-v1 under components-v2, while the last two
  // rows send matching pairs and are refused because of their switches.
  const Case cases[] = {
      {"spoiled image", envelope(2, false, kPanelApp, kModuleApp, true), "components-v1", {}, "module image checksum mismatch"},
      {"format mismatch", envelope(2, false, kPanelApp, kModuleApp), "components-v2", {}, "not a components-v2 envelope"},
      {"no components", envelope(0, false, kPanelApp, kModuleApp), "components-v1", {}, "no components in the envelope"},
      {"cut short", envelope(3, true, kPanelApp, kModuleApp).substr(0, 4000), "components-v2", {}, "module image size mismatch"},
      {"signed only", envelope(2, false, kPanelApp, kModuleApp), "components-v1", {.signedOnly = true}, "signed update required"},
      {"refused", envelope(2, true, kPanelApp, kModuleApp), "components-v2", {.refuseEnvelope = true},
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.module->SetUpdateFaults(c.faults);
    const auto boot = rig.module->bootId();
    auto r = rig.update(c.body, c.format);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 422) << c.name;
    auto reply = json::parse(r->body);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_EQ(reply["error"], c.error) << c.name;
    // A refusal gives no event to poll for, so the test allows 200 ms for an unwanted restart to
    // show before comparing.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.module->bootId(), boot) << c.name;
    EXPECT_EQ(rig.module->version(), "2.4.1") << c.name;
  }
}

TEST(ModuleUpdate, TheUpdateStateTellsWhatTheModuleAccepts) {
  struct Case {
    UpdateFaults faults;
    bool loose;
    bool signedRequired, signedStream;
  };
  // The last row repeats the signed-only case with loose forms on: the same facts must be read
  // from a different spelling.
  const Case cases[] = {
      {{}, false, false, false},
      {{.signedOnly = true}, false, true, false},
      {{.signedStream = true}, false, false, true},
      {{.signedOnly = true}, true, true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.module->SetUpdateFaults(c.faults);
    rig.module->SetLooseForms(c.loose);
    auto u = rig.updateState()["update"];
    // Reads a flag in either form: a missing key counts as false, a boolean as itself, and a
    // number as true only when it is 1.
    auto truth = [&](const char* key) {
      if (!u.contains(key)) return false;  // left out: false
      return u[key].is_boolean() ? u[key].get<bool>() : u[key].get<int>() == 1;
    };
    EXPECT_EQ(truth("signed_updates_required"), c.signedRequired) << u.dump();
    EXPECT_EQ(truth("signed_component_stream"), c.signedStream) << u.dump();
    EXPECT_TRUE(truth("component_stream")) << u.dump();
    EXPECT_TRUE(truth("bulk_supported")) << u.dump();
    EXPECT_EQ(u["slot"], "ota_0");
    // Proves that the loose form was really used; truth would accept plain booleans as well and
    // hide a switch that did nothing.
    if (c.loose) EXPECT_TRUE(u["bulk_supported"].is_number()) << u.dump();
  }
}

TEST(ModuleUpdate, ARestartThatKeepsItsBootIdOrNeverEndsIsWhatTheSwitchesSay) {
  {
    Rig rig;
    rig.module->SetUpdateFaults({.keepBootId = true, .otherVersion = "2.4.2"});
    const auto boot = rig.module->bootId();
    ASSERT_EQ(rig.update(envelope(2, false, kPanelApp, kModuleApp), "components-v1")->status, 200);
    // With the boot id kept, it cannot signal the restart, so the change from ota_0 to ota_1 does.
    ASSERT_TRUE(eventually([&] { return rig.module->slot() == "ota_1" && !rig.module->OffNetwork(); }, 10s));
    EXPECT_EQ(rig.module->bootId(), boot);
    EXPECT_EQ(rig.module->version(), "2.4.2");
  }
  {
    Rig rig;
    rig.module->SetUpdateFaults({.neverReconnect = true});
    ASSERT_EQ(rig.update(envelope(2, false, kPanelApp, kModuleApp), "components-v1")->status, 200);
    ASSERT_TRUE(eventually([&] { return rig.module->OffNetwork(); }, 5s));
    // One second is more than three times the 300 ms restart, so an ordinary restart would have
    // brought the module back by now.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(rig.module->OffNetwork());
    EXPECT_FALSE(rig.http->Get("/api/state"));
  }
}

}  // namespace
}  // namespace nx7::sim
