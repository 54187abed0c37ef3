// The simulated Wi-Fi module's fault switches, each seen by a plain HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "sim/module.h"
#include "sim/sim_helpers.h"

namespace nx7::sim {
namespace {

using json = nlohmann::json;
using testing::eventually;
using namespace std::chrono_literals;

// Starts a simulated panel and a module serving it for each test, sets a fault switch by direct
// call, and checks what an HTTP client on the loopback port then sees. Requests go through get and
// post, while start and finish build on these to follow one operation from acceptance to its end.
// GoogleTest makes a new fixture for each test, so a switch left on does not reach the next one.
// Where a test turns its switch off again, it also checks that normal service returns.
class ModuleFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    panel = std::make_shared<Panel>(PanelOptions{.product = 3, .serial = "PANELONE", .speed = 900});
    auto m = Module::Start(panel);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // module. The client comes last because it needs the module's port.
    ASSERT_TRUE(m) << m.error().message();
    module = std::move(*m);
    http = client(10s);
  }
  // A separate client lets a test pick a read limit shorter than the fault it provokes without
  // changing the shared 10 s client.
  std::unique_ptr<httplib::Client> client(std::chrono::milliseconds readLimit) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", module->port());
    c->set_connection_timeout(2s);
    c->set_read_timeout(readLimit);
    return c;
  }
  // Without a token argument the module's current one is read at each call, so posts stay
  // authorised after a restart. Tests pass a token only to show what an old or new one does.
  httplib::Result post(const std::string& path, const json& body, std::optional<std::string> token = std::nullopt) {
    httplib::Headers h{{"X-NX7-Token", token.value_or(module->token())}};
    return http->Post(path, h, body.dump(), "application/json");
  }
  // A failed request or a status other than 200 gives an empty object, and a body that is not JSON
  // gives a discarded value instead of an exception. Tests that care about the status call http
  // directly.
  json get(const std::string& path) {
    auto r = http->Get(path);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::object();
  }
  // Posts an operation; the accepted job.
  json start(const std::string& op) {
    // A refusal comes back as an object holding just the HTTP status, or 0 when there was no
    // response, so a caller can compare start(...)["status"] with 409.
    auto r = post("/api/v2/operations", {{"operation", op}, {"request_id", "cp-0000000000000001"}});
    return r && r->status == 200 ? json::parse(r->body) : json{{"status", r ? r->status : 0}};
  }
  // Polls until the job with the accepted id has left Running; matching the id keeps an earlier
  // job's result from being taken for this one. The last answer is returned even when the wait
  // runs out, so callers must check the state themselves.
  json finish(const json& accepted) {
    json j;
    eventually([&] {
      j = get("/api/v2/operations");
      return j.value("id", 0u) == accepted.value("id", 0u) && j.value("state", "") != "Running";
    });
    return j;
  }

  std::shared_ptr<Panel> panel;
  std::unique_ptr<Module> module;
  std::unique_ptr<httplib::Client> http;
};

TEST_F(ModuleFaults, HangAcceptsButNeverAnswersUntilSwitchedOff) {
  module->SetSilence(Module::Silence::Hang);
  auto quick = client(300ms);
  auto r = quick->Get("/api/state");
  EXPECT_FALSE(r);
  // Read, not Connection: the module took the connection and then stayed silent for the 300 ms
  // limit.
  EXPECT_EQ(r.error(), httplib::Error::Read);
  module->SetSilence(Module::Silence::None);
  EXPECT_EQ(http->Get("/api/state")->status, 200);
}

TEST_F(ModuleFaults, DownRefusesConnectionsAndComesBackOnTheSamePort) {
  int port = module->port();
  module->SetSilence(Module::Silence::Down);
  auto r = http->Get("/api/state");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), httplib::Error::Connection);
  module->SetSilence(Module::Silence::None);
  // http was built with the port from SetUp, so the request below can only succeed if the module
  // listens there again.
  EXPECT_EQ(module->port(), port);
  r = http->Get("/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ModuleFaults, SlowAnswersOutlastAShortReadLimit) {
  module->SetDelay(600ms);
  EXPECT_FALSE(client(100ms)->Get("/api/state"));
  module->SetDelay(0ms);
  EXPECT_TRUE(client(2s)->Get("/api/state"));
}

TEST_F(ModuleFaults, AHeldStateAnswerCarriesTheStateOfItsArrival) {
  const auto reads = module->StateReads();
  const json before = get("/api/state");
  module->HoldNextState();
  // Declared before the thread that writes it: if the assertion below returns early, the jthread
  // destructor joins while held still exists.
  json held;
  std::jthread asker([&] {
    // Uses its own client, because the main thread sends requests through http while this one is
    // still open.
    auto r = client(10s)->Get("/api/state");
    if (r && r->status == 200) held = json::parse(r->body, nullptr, false);
  });
  // The restart must wait until the request has arrived. Otherwise the held answer could be made
  // after it and carry the new boot id.
  ASSERT_TRUE(module->WaitStateHeld(5s));
  module->Restart();
  // Later requests are answered at once, with what is true now.
  const json now = get("/api/state");
  EXPECT_NE(now["boot_id"], before["boot_id"]);
  module->ReleaseState();
  // Joining first makes it valid to read held here, since the other thread writes it.
  asker.join();
  EXPECT_EQ(held["boot_id"], before["boot_id"]);
  // Three state reads since the count was taken: before, the held one and now. Holding an answer
  // does not count it twice.
  EXPECT_EQ(module->StateReads(), reads + 3);
}

TEST_F(ModuleFaults, AScanTakesItsTimeAndNothingElseWaits) {
  module->SetScanTime(600ms);
  const json scan = {{"operation", "wifi.scan"}, {"args", json::object()}};
  const httplib::Headers h{{"X-NX7-Token", module->token()}};
  EXPECT_TRUE(client(100ms)->Get("/api/state"));
  // The 600 ms scan outlasts this 100 ms limit. The next post allows 2 s, which would suffice even
  // if it first had to wait out the rest of this scan.
  EXPECT_FALSE(client(100ms)->Post("/api/v2/module", h, scan.dump(), "application/json"));
  auto r = client(2s)->Post("/api/v2/module", h, scan.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["ok"], true);
}

TEST_F(ModuleFaults, RestartGivesANewBootIdAndTokenAndLosesTheJobs) {
  auto before = get("/api/state");
  // A job has to exist and be finished first, or the id of 0 after the restart would prove
  // nothing.
  auto job = finish(start("settings.read"));
  ASSERT_EQ(job["state"], "Succeeded");
  module->Restart();
  auto after = get("/api/state");
  EXPECT_NE(after["boot_id"], before["boot_id"]);
  EXPECT_NE(after["token"], before["token"]);
  EXPECT_EQ(get("/api/v2/operations")["id"], 0) << "the job went with the restart";
  EXPECT_EQ(get("/api/v2/operations")["boot_id"], after["boot_id"]);
  auto r = post("/api/panel", {{"action", "stop"}}, before["token"].get<std::string>());
  EXPECT_EQ(r->status, 403);
  r = post("/api/panel", {{"action", "stop"}}, after["token"].get<std::string>());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ModuleFaults, RefusesTheNextPostOnceWithAGoodToken) {
  // Both posts send the module's current token, so the single 403 comes from the switch and not
  // from a bad token.
  module->RefuseNextPost();
  EXPECT_EQ(post("/api/panel", {{"action", "stop"}})->status, 403);
  EXPECT_EQ(post("/api/panel", {{"action", "stop"}})->status, 200);
}

TEST_F(ModuleFaults, NanTemperatureIsWrittenAsABareNan) {
  module->SetNanTemperature(true);
  // A bare nan is not valid JSON, so get would yield a discarded value; the raw text is searched
  // instead. After the switch is off, polling copes with such a value because contains is false on
  // it.
  auto body = http->Get("/api/state")->body;
  EXPECT_NE(body.find("\"temperature\":nan"), std::string::npos);
  module->SetNanTemperature(false);
  EXPECT_TRUE(eventually([&] {
    auto s = get("/api/state");
    return s.contains("panel") && s["panel"]["temperature"].is_number();
  }));
}

TEST_F(ModuleFaults, OldFirmwareHasNoSchema) {
  auto s = get("/api/v2/schema");
  EXPECT_EQ(s["version"], 2);
  EXPECT_EQ(s["brightness_max"], 4096);
  module->SetOldFirmware(true);
  // Asked through http, since get would turn the 404 into an empty object.
  EXPECT_EQ(http->Get("/api/v2/schema")->status, 404);
  EXPECT_EQ(http->Get("/api/state")->status, 200);
}

TEST_F(ModuleFaults, NextJobEndsWithAnUnknownOutcomeOnce) {
  module->SetNextJobOutcomeUnknown();
  auto j = finish(start("settings.read"));
  EXPECT_EQ(j["state"], "OutcomeUnknown");
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_EQ(finish(start("settings.read"))["state"], "Succeeded");
}

TEST_F(ModuleFaults, JobsThatNeverEndStayRunningAndBlockOthers) {
  module->SetJobsNeverEnd(true);
  auto accepted = start("diagnostics.read");
  ASSERT_EQ(accepted["state"], "Running");
  auto s = get("/api/state");
  EXPECT_TRUE(s["panel"]["pending"].get<bool>());
  EXPECT_EQ(s["panel"]["operation"], "diagnostics.read");
  EXPECT_EQ(get("/api/v2/operations")["state"], "Running");
  // The running job blocks a second one, and start reports the 409 as its status. The first job is
  // not lost: once the switch is off, finish sees the same id succeed.
  EXPECT_EQ(start("settings.read")["status"], 409);
  module->SetJobsNeverEnd(false);
  EXPECT_EQ(finish(accepted)["state"], "Succeeded");
}

TEST_F(ModuleFaults, AnotherPanelBehindTheModule) {
  auto other = std::make_shared<Panel>(PanelOptions{.serial = "PANELTWO"});
  module->AttachPanel(other);
  EXPECT_TRUE(eventually([&] { return get("/api/state")["panel"].value("serial", "") == "PANELTWO"; }));
  EXPECT_EQ(post("/api/panel", {{"action", "open"}})->status, 200);
  // Accepts either sign of the command, still moving or already below 270, so a quick move cannot
  // be missed between polls. Only after this is the first panel's unchanged position meaningful.
  EXPECT_TRUE(eventually([&] { return other->State().moving || other->State().position < 270; }));
  EXPECT_EQ(panel->State().position, 270) << "the first panel is no longer driven";
}

TEST_F(ModuleFaults, RefusingModuleFailsOperationsWithItsText) {
  // One refusal text shows up in three ways: as the error of an accepted job that ends Failed, as
  // a 409 on a panel action, and as ok false in a module call's reply.
  module->SetRefusal("panel link busy");
  auto j = finish(start("settings.read"));
  EXPECT_EQ(j["state"], "Failed");
  EXPECT_EQ(j["error"], "panel link busy");
  auto r = post("/api/panel", {{"action", "open"}});
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(json::parse(r->body)["error"], "panel link busy");
  auto reply = json::parse(post("/api/v2/module", {{"operation", "state.read"}})->body);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "panel link busy");
  module->SetRefusal(std::nullopt);
  EXPECT_EQ(finish(start("settings.read"))["state"], "Succeeded");
}

TEST_F(ModuleFaults, APanelOffTheBusIsReportedUnhealthy) {
  panel->SetFault(Fault::Vanished, true);
  // The default of true keeps a missing healthy field from passing as a report of ill health.
  EXPECT_TRUE(eventually([&] { return get("/api/state")["panel"].value("healthy", true) == false; }));
  EXPECT_EQ(get("/api/state")["panel"]["serial"], "PANELONE") << "what was known stays";
}

}  // namespace
}  // namespace nx7::sim
