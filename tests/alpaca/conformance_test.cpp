// The CoverCalibrator as an Alpaca client sees it, checked against ASCOM's published
// rules (ICoverCalibratorV2, the Alpaca device and management API, discovery) over
// loopback HTTP, once with the panel open over USB (a pseudo-terminal) and once over
// Wi-Fi (the simulated module in front of the same panel).
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "alpaca/discovery.h"
#include "alpaca/server.h"
#include "panel/panel.h"
#include "panel/pty_backend.h"

namespace nx7::alpaca {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using panel::DualBackend;
using panel::kCard;
using testing::eventually;

// ASCOM's numbers, written out here rather than taken from the server.
constexpr int kCoverNotPresent = 0, kCoverClosed = 1, kCoverMoving = 2, kCoverOpen = 3, kCoverUnknown = 4,
              kCoverError = 5;
constexpr int kCalNotPresent = 0, kCalOff = 1, kCalNotReady = 2, kCalReady = 3;
constexpr int kErrNotImplemented = 0x400, kErrInvalidValue = 0x401, kErrNotConnected = 0x407,
              kErrInvalidOperation = 0x40B;
constexpr int kMaxBrightness = 4096;
// Ends in a slash so that a member name can be appended directly.
constexpr const char* kBase = "/api/v1/covercalibrator/0/";

// Records events like its base and also hands each status to the server, which is how the server
// under test learns of changes in the panel.
class ForwardingEvents : public panel::testing::RecordingEvents {
 public:
  void Status(const core::Status& s) override {
    RecordingEvents::Status(s);
    if (auto* srv = server.load()) srv->observe(s);
  }
  // Null until the server has started and again before it stops; statuses arriving outside that
  // span are only recorded. Atomic because statuses may come while the test's thread sets it.
  std::atomic<Server*> server{nullptr};
};

// One HTTP answer. A status of 0 means that no answer came at all; j is filled only when the
// content type names JSON.
struct Reply {
  int status = 0;
  std::string type;
  std::string body;
  json j;
};

class Client {
 public:
  explicit Client(int port) : cli_("127.0.0.1", port) { cli_.set_read_timeout(30, 0); }
  Reply get(const std::string& path) { return wrap(cli_.Get(path)); }
  Reply put(const std::string& path, const std::string& form) {
    return wrap(cli_.Put(path, form, "application/x-www-form-urlencoded"));
  }
  // A device member; value must be there and ErrorNumber 0.
  json value(const std::string& member) {
    // Uses EXPECT, so a failed read is reported and the test goes on with a null value, which then
    // fails the caller's comparison too.
    auto r = get(kBase + member);
    EXPECT_EQ(r.status, 200) << member << ": " << r.body;
    EXPECT_EQ(r.j.value("ErrorNumber", -1), 0) << member << ": " << r.body;
    return r.j.contains("Value") ? r.j["Value"] : json();
  }
  // A JSON object without ErrorNumber gives -1, which matches none of the expected codes.
  int error(const Reply& r) { return r.j.value("ErrorNumber", -1); }
  Reply command(const std::string& member, const std::string& form = "") { return put(kBase + member, form); }

 private:
  static Reply wrap(const httplib::Result& res) {
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.type = res->get_header_value("Content-Type");
    r.body = res->body;
    // Parsing with exceptions off: a malformed body gives a discarded value instead of throwing
    // out of the test.
    if (r.type.find("json") != std::string::npos) r.j = json::parse(r.body, nullptr, false);
    return r;
  }
  httplib::Client cli_;
};

// Product 1 has both a cover and a light; Absent passes the products that lack one of them.
sim::PanelOptions panelOptions(int product = 1) {
  sim::PanelOptions o;
  o.product = product;
  return o;
}

// Each test gets its own simulated panel, opened over the route named by the parameter, with a
// server in front of it and an HTTP client. The Alpaca client starts unconnected, so most tests
// call connect() first.
class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  explicit Conformance(sim::PanelOptions o = panelOptions()) : be(o) {}
  void SetUp() override {
    p = std::make_unique<panel::Panel>(be, ev, "", "test");
    // The simulated module has to be in place before the search, as ConnectRoute for "wifi" needs
    // a find to open.
    be.setNet({be.find()});
    p->SearchNetwork();
    auto d = p->ConnectRoute(kCard, GetParam());
    ASSERT_TRUE(d) << d.error().message();
    Options o;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the client asks
    // the server for the real one.
    o.listen.port = 0;
    o.discoveryPort = -1;
    o.uniqueID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    o.serverVersion = "2.0.0";
    srv = std::make_unique<Server>(*p, o);
    auto r = srv->start();
    ASSERT_TRUE(r) << r.error().message();
    // Set only after start() succeeded, so no status is forwarded to a server that is not running.
    ev.server = srv.get();
    c = std::make_unique<Client>(srv->port());
  }
  // Order matters: forwarding ends first, then the server stops, and the panel goes last because
  // the server was built on a reference to it. srv is null when SetUp gave up early.
  void TearDown() override {
    ev.server = nullptr;
    if (srv) srv->stop();
    srv.reset();
    p.reset();
  }
  // A failed ASSERT in here leaves only this helper; the calling test continues and fails at its
  // own checks.
  void connect() {
    auto r = c->command("connected", "Connected=True&ClientID=7&ClientTransactionID=1");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(c->error(r), 0) << r.body;
  }
  // Both flags are needed: a calibratoron with the cover open moves the cover before the light is
  // ready.
  bool settled() { return !c->value("covermoving").get<bool>() && !c->value("calibratorchanging").get<bool>(); }
  void waitSettled() { ASSERT_TRUE(eventually([&] { return settled(); }, 30s)); }

  // Declared in order of dependence: the panel refers to be and ev, the server to the panel.
  // Members are destroyed in reverse, so nothing outlives what it uses.
  DualBackend be;
  ForwardingEvents ev;
  std::unique_ptr<panel::Panel> p;
  std::unique_ptr<Server> srv;
  std::unique_ptr<Client> c;
};

INSTANTIATE_TEST_SUITE_P(Routes, Conformance, ::testing::Values("usb", "wifi"));

// Runs without connect(): the management paths describe the server and answer before any client
// has connected to the device.
TEST_P(Conformance, ManagementApiNamesOneCoverCalibrator) {
  auto v = c->get("/management/apiversions?ClientTransactionID=3");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.j["Value"], json::array({1}));
  EXPECT_EQ(v.j["ClientTransactionID"], 3);
  auto d = c->get("/management/v1/description");
  ASSERT_EQ(d.status, 200);
  for (const char* k : {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}) {
    EXPECT_TRUE(d.j["Value"][k].is_string()) << k;
  }
  auto devs = c->get("/management/v1/configureddevices");
  ASSERT_EQ(devs.status, 200);
  ASSERT_EQ(devs.j["Value"].size(), 1u);
  const auto& dev = devs.j["Value"][0];
  EXPECT_EQ(dev["DeviceType"], "CoverCalibrator");
  EXPECT_EQ(dev["DeviceNumber"], 0);
  EXPECT_TRUE(dev["DeviceName"].is_string());
  EXPECT_EQ(dev["UniqueID"], "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

TEST_P(Conformance, CommonMembersAndTheNotConnectedRule) {
  EXPECT_EQ(c->value("connected"), false);
  // State needs a connection; the descriptive members do not.
  for (const char* m : {"coverstate", "calibratorstate", "brightness", "maxbrightness", "covermoving",
                        "calibratorchanging", "devicestate"}) {
    // A device error travels inside a normal answer: the HTTP status stays 200 and ErrorNumber
    // carries the refusal. Status 400 is kept for requests that are themselves malformed.
    auto r = c->get(std::string(kBase) + m);
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(c->error(r), kErrNotConnected) << m;
    EXPECT_FALSE(r.j["ErrorMessage"].get<std::string>().empty()) << m;
  }
  auto open = c->command("opencover");
  EXPECT_EQ(c->error(open), kErrNotConnected);
  // The refusal has to come before anything is sent to the panel.
  EXPECT_FALSE(be.panel->State().moving);

  connect();
  EXPECT_EQ(c->value("connected"), true);
  EXPECT_EQ(c->value("connecting"), false);
  EXPECT_EQ(c->value("interfaceversion"), 2);
  for (const char* m : {"name", "description", "driverinfo", "driverversion"}) {
    auto v = c->value(m);
    ASSERT_TRUE(v.is_string()) << m;
    EXPECT_FALSE(v.get<std::string>().empty()) << m;
  }
  EXPECT_EQ(c->value("supportedactions"), json::array());
  for (const char* m : {"action", "commandblind", "commandbool", "commandstring"}) {
    // One form serves all four members, so each one finds its own parameters in it and cannot be
    // refused for a missing one.
    auto r = c->command(m, "Action=x&Parameters=&Command=x&Raw=true");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(c->error(r), kErrNotImplemented) << m;
  }
  EXPECT_EQ(c->value("maxbrightness"), kMaxBrightness);

  // devicestate agrees with the single reads.
  auto ds = c->value("devicestate");
  std::map<std::string, json> named;
  // Keyed by name, so the order of the entries does not matter.
  for (const auto& e : ds) named[e["Name"].get<std::string>()] = e["Value"];
  EXPECT_EQ(named["CoverState"], c->value("coverstate"));
  EXPECT_EQ(named["CalibratorState"], c->value("calibratorstate"));
  EXPECT_EQ(named["Brightness"], c->value("brightness"));
  EXPECT_EQ(named["CoverMoving"], false);
  EXPECT_EQ(named["CalibratorChanging"], false);

  // Each command reaches the activity log with the client's address; reads do not.
  auto logs = ev.of("log");
  // Looks for the whole line, so level, address and wording all have to match.
  auto has = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); };
  EXPECT_TRUE(has("warn Alpaca 127.0.0.1: opencover refused: not connected"));
  EXPECT_TRUE(has("info Alpaca 127.0.0.1: connected true"));
  EXPECT_TRUE(has("warn Alpaca 127.0.0.1: commandblind refused: commandblind is not implemented by this device"));
  // coverstate was read above both while refused and while connected, so its absence from the log
  // covers both cases.
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.find("coverstate") != std::string::npos; }));

  // Connect and Disconnect (Platform 7) do what Connected does.
  EXPECT_EQ(c->error(c->command("disconnect")), 0);
  EXPECT_EQ(c->value("connected"), false);
  EXPECT_EQ(c->error(c->command("connect")), 0);
  EXPECT_EQ(c->value("connected"), true);
}

TEST_P(Conformance, TransactionIdsAreEchoedAndServerIdsRise) {
  connect();
  // Carried through all cases and members, so the server's ids have to rise over the whole
  // sequence and not just within one member.
  uint32_t last = 0;
  struct Case {
    std::string query;
    uint32_t echoed;
  };
  // 4294967295 is the largest unsigned 32-bit value and is echoed; one more does not fit and reads
  // as 0. An unusable id never makes the request fail.
  const std::vector<Case> cases = {
      {"ClientTransactionID=17", 17},
      {"clienttransactionid=18", 18},      // GET names are case-insensitive
      {"CLIENTTRANSACTIONID=4294967295", 4294967295u},
      {"ClientTransactionID=-3", 0},       // not an unsigned 32-bit number
      {"ClientTransactionID=4294967296", 0},
      {"ClientTransactionID=abc", 0},
      {"", 0},
  };
  for (const auto& k : cases) {
    for (const char* m : {"coverstate", "name", "devicestate"}) {
      // The empty case sends no query at all, not even a question mark.
      auto r = c->get(std::string(kBase) + m + (k.query.empty() ? "" : "?" + k.query));
      ASSERT_EQ(r.status, 200) << m << " " << k.query;
      EXPECT_EQ(r.j["ClientTransactionID"].get<uint32_t>(), k.echoed) << m << " " << k.query;
      auto server = r.j["ServerTransactionID"].get<uint32_t>();
      EXPECT_GT(server, last) << m;
      last = server;
      EXPECT_EQ(r.j["ErrorNumber"], 0);
      EXPECT_EQ(r.j["ErrorMessage"], "");
    }
  }
  // PUT names as the protocol spells them: a wrongly cased id is no id.
  auto ok = c->command("calibratoroff", "ClientID=1&ClientTransactionID=55");
  EXPECT_EQ(ok.j["ClientTransactionID"], 55);
  // The id falls back to 0 but the answer is still JSON, whereas a wrongly cased Brightness or
  // Connected is refused with 400.
  auto lower = c->command("calibratoroff", "ClientID=1&clienttransactionid=56");
  EXPECT_EQ(lower.j["ClientTransactionID"], 0);
}

TEST_P(Conformance, PutParametersFollowTheProtocolsCaseAndForm) {
  connect();
  struct Case {
    const char* member;
    const char* form;
    int status;  // 400: refused as a bad request
  };
  const std::vector<Case> cases = {
      {"calibratoron", "brightness=100", 400},   // name case
      {"calibratoron", "BRIGHTNESS=100", 400},
      {"calibratoron", "", 400},                 // missing
      {"calibratoron", "Brightness=", 400},
      {"calibratoron", "Brightness=abc", 400},   // unparseable
      {"calibratoron", "Brightness=1.5", 400},
      {"calibratoron", "Brightness=%zz", 400},   // malformed form
      {"connected", "connected=true", 400},
      {"connected", "Connected=maybe", 400},
      {"connected", "Connected=TRUE", 200},      // values are not case-sensitive
  };
  for (const auto& k : cases) {
    auto r = c->command(k.member, k.form);
    EXPECT_EQ(r.status, k.status) << k.member << " " << k.form << ": " << r.body;
    // A refused request is answered in plain text, so there is no ErrorNumber to read.
    if (k.status == 400) {
      EXPECT_NE(r.type.find("text/plain"), std::string::npos) << k.form;
      EXPECT_FALSE(r.body.empty()) << k.form;
    }
  }
  // Some of the refused forms carried a usable number, 100; none of them may have lit the panel.
  EXPECT_FALSE(be.panel->State().light);
}

TEST_P(Conformance, BadPathsDeviceNumbersAndMembersAre400WithText) {
  // Connected first, so that a refusal can only be due to the path and not to the missing
  // connection.
  connect();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/api/v1/covercalibrator/1/coverstate"},
      {"GET", "/api/v1/covercalibrator/-1/coverstate"},
      {"GET", "/api/v1/covercalibrator/x/coverstate"},
      {"GET", "/api/v1/covercalibrator/00/coverstate"},
      {"GET", "/api/v1/telescope/0/name"},
      {"GET", "/api/v1/covercalibrator/0/nosuchmember"},
      {"GET", "/api/v1/covercalibrator/0/"},
      {"GET", "/api/v2/covercalibrator/0/name"},
      {"GET", "/api/v1/covercalibrator/0/opencover"},   // a PUT member read with GET
      {"PUT", "/api/v1/covercalibrator/0/coverstate"},  // a GET member set with PUT
      {"PUT", "/api/v1/covercalibrator/3/opencover"},
      {"GET", "/management/v1/nosuch"},
      {"GET", "/api/v1"},
  };
  for (const auto& [method, path] : cases) {
    // The PUT cases send an empty form, which opencover itself accepts, so only the device number
    // 3 can be at fault there.
    Reply r = method == "GET" ? c->get(path) : c->put(path, "");
    EXPECT_EQ(r.status, 400) << method << " " << path;
    EXPECT_NE(r.type.find("text/plain"), std::string::npos) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  // Neither the GET of opencover nor the PUT to device 3 may have moved the cover.
  EXPECT_FALSE(be.panel->State().moving);
}

TEST_P(Conformance, CalibratorOnAcrossTheRangeReadsBackAndOutOfRangeIsInvalidValue) {
  connect();
  // The light needs the cover closed; it starts closed.
  EXPECT_EQ(c->value("coverstate"), kCoverClosed);
  EXPECT_EQ(c->value("calibratorstate"), kCalOff);
  EXPECT_EQ(c->value("brightness"), 0);
  // The values go up and down, so each one has to replace the last. Brightness 0 reads Ready and
  // not Off, although the panel's light is out. The final 1 is what the check after the refused
  // values expects to find.
  for (int b : {1024, 0, 2047, 3071, kMaxBrightness, 1}) {
    auto r = c->command("calibratoron", "Brightness=" + std::to_string(b) + "&ClientTransactionID=9");
    ASSERT_EQ(r.status, 200) << b;
    ASSERT_EQ(c->error(r), 0) << b << ": " << r.body;
    EXPECT_EQ(r.j["ClientTransactionID"], 9);
    waitSettled();
    EXPECT_EQ(c->value("calibratorstate"), kCalReady) << b;
    EXPECT_EQ(c->value("brightness"), b) << b;
    EXPECT_EQ(be.panel->State().light, b > 0) << b;
  }
  // -1 and 4097 lie just outside the range 0 to 4096.
  for (int b : {-1, kMaxBrightness + 1, 100000}) {
    auto r = c->command("calibratoron", "Brightness=" + std::to_string(b));
    // These parse as numbers, so they are answered with 200 and InvalidValue; text that is no
    // integer gets 400.
    EXPECT_EQ(r.status, 200) << b;
    EXPECT_EQ(c->error(r), kErrInvalidValue) << b;
    EXPECT_FALSE(r.j["ErrorMessage"].get<std::string>().empty());
  }
  // Nothing changed by the refused values.
  EXPECT_EQ(c->value("brightness"), 1);
  ASSERT_EQ(c->error(c->command("calibratoroff")), 0);
  waitSettled();
  EXPECT_EQ(c->value("calibratorstate"), kCalOff);
  EXPECT_EQ(c->value("brightness"), 0);
  EXPECT_FALSE(be.panel->State().light);
}

// Compares the two ways of telling that the cover moves, CoverMoving and CoverState, through a
// whole opening, then closes the cover again.
TEST_P(Conformance, CoverMovesAsynchronouslyAndMovingAgreesWithTheState) {
  connect();
  auto r = c->command("opencover");
  ASSERT_EQ(c->error(r), 0) << r.body;
  // The answer came before the move ended (a full travel takes seconds).
  EXPECT_EQ(c->value("covermoving"), true);
  EXPECT_EQ(c->value("coverstate"), kCoverMoving);
  bool agreed = true;
  ASSERT_TRUE(eventually(
      [&] {
        // Both values come from one devicestate answer. Two single reads could fall on either side
        // of the move's end and disagree without any fault.
        auto ds = c->value("devicestate");
        json cover, moving;
        for (const auto& e : ds) {
          if (e["Name"] == "CoverState") cover = e["Value"];
          if (e["Name"] == "CoverMoving") moving = e["Value"];
        }
        // Accumulates over the polls, so a single disagreement is kept even if later polls agree.
        agreed = agreed && ((cover == kCoverMoving) == moving.get<bool>());
        return cover == kCoverOpen;
      },
      30s));
  EXPECT_TRUE(agreed);
  EXPECT_EQ(c->value("covermoving"), false);
  // The simulated panel counts position 0 as fully open and 270 as fully closed.
  EXPECT_EQ(be.panel->State().position, 0);

  ASSERT_EQ(c->error(c->command("closecover")), 0);
  EXPECT_EQ(c->value("coverstate"), kCoverMoving);
  ASSERT_TRUE(eventually([&] { return c->value("coverstate") == kCoverClosed; }, 30s));
  EXPECT_EQ(be.panel->State().position, 270);
}

TEST_P(Conformance, HaltCoverAtHalfTravelStopsTheCoverBeforeItReturns) {
  connect();
  ASSERT_EQ(c->error(c->command("opencover")), 0);
  // 135 is half of the 270 travel. It is read from the simulated panel itself, so a lagging live
  // status cannot delay the halt.
  ASSERT_TRUE(eventually([&] { return be.panel->State().position <= 135; }, 30s));
  auto r = c->command("haltcover");
  ASSERT_EQ(c->error(r), 0) << r.body;
  // Checked at once and without waiting: haltcover may answer only when the cover is at rest.
  EXPECT_FALSE(be.panel->State().moving);
  EXPECT_EQ(c->value("covermoving"), false);
  // Between the two ends the cover is neither open nor closed, which ASCOM reports as Unknown.
  EXPECT_EQ(c->value("coverstate"), kCoverUnknown);
  // Kept to compare with the position at the end, which shows that the cover did not creep on.
  int at = be.panel->State().position;
  EXPECT_GT(at, 0);
  EXPECT_LT(at, 270);
  // It stays where it stopped, and the live status catches up without a new move.
  ASSERT_TRUE(eventually([&] { return !p->Status().Moving && p->Status().Position == at; }, 15s));
  EXPECT_EQ(c->value("coverstate"), kCoverUnknown);
  EXPECT_EQ(be.panel->State().position, at);
}

TEST_P(Conformance, CalibratorOnWithTheCoverOpenClosesItFirstAsPartOfTheOperation) {
  connect();
  ASSERT_EQ(c->error(c->command("opencover")), 0);
  ASSERT_TRUE(eventually([&] { return c->value("coverstate") == kCoverOpen; }, 30s));
  auto r = c->command("calibratoron", "Brightness=2047");
  ASSERT_EQ(c->error(r), 0) << r.body;
  // While the cover is still closing the calibrator already counts as changing, so a client that
  // polls it sees one operation from start to end.
  EXPECT_EQ(c->value("calibratorstate"), kCalNotReady);
  EXPECT_EQ(c->value("calibratorchanging"), true);
  // Allows more time than a plain move, since the cover has to travel fully before the light can
  // come on.
  ASSERT_TRUE(eventually([&] { return c->value("calibratorstate") == kCalReady; }, 40s));
  EXPECT_EQ(c->value("brightness"), 2047);
  EXPECT_EQ(c->value("coverstate"), kCoverClosed);
  EXPECT_TRUE(be.panel->State().light);
}

TEST_P(Conformance, DisconnectingTheClientLeavesThePanelOpenForThePage) {
  connect();
  ASSERT_EQ(c->error(c->command("connected", "Connected=False")), 0);
  EXPECT_EQ(c->value("connected"), false);
  EXPECT_EQ(c->error(c->get(std::string(kBase) + "coverstate")), kErrNotConnected);
  EXPECT_EQ(c->error(c->command("opencover")), kErrNotConnected);
  EXPECT_FALSE(be.panel->State().moving);
  // The client's connection is separate from the panel's: Connected=False ends only the former,
  // and the panel object still holds its device.
  EXPECT_TRUE(p->Device());
  EXPECT_TRUE(p->Status().Connected);
  connect();
  EXPECT_EQ(c->value("connected"), true);

  // Without an open panel the client cannot connect, and a connected client reads false.
  p->Disconnect();
  // The client never disconnected here; the value follows the panel that was closed beneath it.
  EXPECT_EQ(c->value("connected"), false);
  auto again = c->command("connected", "Connected=True");
  EXPECT_EQ(c->error(again), kErrNotConnected);
  EXPECT_EQ(c->value("connected"), false);
}

TEST_P(Conformance, CommandsAreRefusedWithTheBusyTextWhileALongOperationRunsButHaltStillStops) {
  connect();
  for (const char* name : {panel::kBusyFirmware, panel::kBusyRecovery, panel::kBusyModuleRecovery,
                           panel::kBusyRestoring, panel::kBusyCalibration}) {
    // Lives until the end of the pass, so the four commands and the halt all meet the same running
    // operation.
    auto hold = p->hold(name);
    ASSERT_TRUE(hold) << name;
    for (const auto& [m, form] : std::vector<std::pair<std::string, std::string>>{
             {"opencover", ""}, {"closecover", ""}, {"calibratoron", "Brightness=100"}, {"calibratoroff", ""}}) {
      auto r = c->command(m, form);
      EXPECT_EQ(c->error(r), kErrInvalidOperation) << name << " " << m;
      // The text names the operation, so the client's user learns what to wait for.
      EXPECT_EQ(r.j["ErrorMessage"], std::string("wait — ") + name + " in progress") << m;
    }
    // Reads still answer from the live status.
    EXPECT_EQ(c->value("coverstate"), kCoverClosed);
    // Halt is exempt from the hold: stopping a cover has to work whatever else is running.
    EXPECT_EQ(c->error(c->command("haltcover")), 0) << name;
  }
  EXPECT_FALSE(be.panel->State().moving);
  EXPECT_FALSE(be.panel->State().light);
}

TEST_P(Conformance, AFailedMoveReportsError) {
  connect();
  be.panel->SetCalibrated(false);
  // The live status trails the panel, so the test waits until the loss of calibration is known
  // before it asks for a move.
  ASSERT_TRUE(eventually([&] { return p->Status().General.NotCalibrated; }, 15s));
  auto r = c->command("opencover");
  ASSERT_EQ(r.status, 200);
  // 0x500 to 0xFFF is ASCOM's range for a driver's own errors, so any code in it is accepted.
  EXPECT_GE(c->error(r), 0x500);
  EXPECT_LE(c->error(r), 0xFFF);
  EXPECT_FALSE(r.j["ErrorMessage"].get<std::string>().empty());
  // The failed move is remembered in the state, although the cover is in fact still at its closed
  // end.
  EXPECT_EQ(c->value("coverstate"), kCoverError);
  EXPECT_EQ(c->value("covermoving"), false);
  EXPECT_FALSE(be.panel->State().moving);
}

// Races an opencover sent by one thread against a Stop from the test's own. Stop is sent only once
// the panel shows that the open command has arrived, otherwise it could run first and there would
// be nothing to stop.
TEST_P(Conformance, AnAlpacaOpenCoverLosesToThePagesStopSentAfterIt) {
  connect();
  // Atomic because the hook sets it while the test's thread polls it.
  std::atomic<bool> seen{false};
  be.panel->SetCommandHook([&](std::string_view cmd) {
    if (cmd.starts_with("GCEP") || cmd.starts_with("GLON") || cmd.starts_with("STRG")) seen = true;
  });
  // The client's command is on its way once the panel sees the move being prepared
  // (over USB) or its target change (the module prepares the move itself).
  auto alpaca = std::async(std::launch::async, [&] { return c->command("opencover"); });
  // 270 is the closed end where the cover starts, so any other target means that the move has been
  // requested.
  ASSERT_TRUE(eventually([&] { return seen.load() || be.panel->State().target != 270 || be.panel->State().moving; }, 20s));
  // Goes straight to the panel object as the page does, not through the Alpaca server.
  auto stop = p->Stop();
  ASSERT_TRUE(stop) << stop.error().message();
  // Waits for the client's thread, so the command has been answered before the cover is judged.
  auto r = alpaca.get();
  be.panel->SetCommandHook(nullptr);
  // Only the HTTP status is fixed. ErrorNumber is left open, as it depends on how far the command
  // got before the Stop.
  EXPECT_EQ(r.status, 200);
  // Stop wins: the cover is at rest and never reached the open end.
  ASSERT_TRUE(eventually([&] { return !be.panel->State().moving && !p->Status().Moving; }, 15s));
  std::this_thread::sleep_for(500ms);  // a move that slipped past the Stop would show by now
  EXPECT_FALSE(be.panel->State().moving);
  // Position 0 is the open end; anything above it shows that the move was cut short.
  EXPECT_GT(be.panel->State().position, 0);
  EXPECT_NE(c->value("coverstate"), kCoverOpen);
}

// Products without a cover or without a light.
// A panel whose capability record names a smaller brightness range than the full one.
class NarrowRange : public Conformance {
 protected:
  // Static, because it supplies the base's constructor argument before the object itself exists.
  static sim::PanelOptions narrow() {
    auto o = panelOptions();
    o.brightnessMax = 3000;
    return o;
  }
  NarrowRange() : Conformance(narrow()) {}
};

INSTANTIATE_TEST_SUITE_P(Routes, NarrowRange, ::testing::Values("usb"));

TEST_P(NarrowRange, MaxBrightnessIsThePanelsOwnAndBoundsCalibratorOn) {
  connect();
  EXPECT_EQ(c->value("maxbrightness"), 3000);
  // 3001 fits the full range of 4096, so only the panel's own limit can refuse it.
  EXPECT_EQ(c->error(c->command("calibratoron", "Brightness=3001")), kErrInvalidValue);
  ASSERT_EQ(c->error(c->command("calibratoron", "Brightness=3000")), 0);
  waitSettled();
  EXPECT_EQ(c->value("brightness"), 3000);
}

class Absent : public Conformance {
 protected:
  Absent() : Conformance(panelOptions(product())) {}
  // Chooses the product from the running test's name: 2, without a cover, if the name contains
  // "NoCover", else 5, without a light. A new test in this fixture has to be named accordingly. It
  // is static because it runs before the base is built.
  static int product() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("NoCover") !=
                   std::string::npos
               ? 2
               : 5;
  }
};

INSTANTIATE_TEST_SUITE_P(Routes, Absent, ::testing::Values("usb", "wifi"));

TEST_P(Absent, NoCoverReadsNotPresentAndItsMethodsAreNotImplemented) {
  connect();
  EXPECT_EQ(c->value("coverstate"), kCoverNotPresent);
  // A missing cover still answers this read with false and no error, while the methods are
  // refused.
  EXPECT_EQ(c->value("covermoving"), false);
  for (const char* m : {"opencover", "closecover", "haltcover"}) {
    EXPECT_EQ(c->error(c->command(m)), kErrNotImplemented) << m;
  }
  // The light is untouched by the missing cover and reads as present and off.
  EXPECT_EQ(c->value("calibratorstate"), kCalOff);
}

TEST_P(Absent, NoLightReadsNotPresentAndItsMembersAreNotImplemented) {
  connect();
  EXPECT_EQ(c->value("calibratorstate"), kCalNotPresent);
  EXPECT_EQ(c->value("calibratorchanging"), false);
  for (const char* m : {"brightness", "maxbrightness"}) {
    EXPECT_EQ(c->error(c->get(std::string(kBase) + m)), kErrNotImplemented) << m;
  }
  for (const char* m : {"calibratoron", "calibratoroff"}) {
    // Brightness is sent to both, so calibratoron cannot be refused for a missing parameter
    // instead.
    EXPECT_EQ(c->error(c->command(m, "Brightness=10")), kErrNotImplemented) << m;
  }
  EXPECT_EQ(c->value("coverstate"), kCoverClosed);
}

// --- discovery over loopback ---

std::optional<std::string> probe(int port, std::string_view text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd pf{fd, POLLIN, 0};
  std::optional<std::string> out;
  // Waits up to 3 seconds and returns nothing on silence, so each probe that is expected to go
  // unanswered takes the full time.
  if (::poll(&pf, 1, 3000) == 1) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out = std::string(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Discovery, AnswersTheProbeWithTheServersPortAndIgnoresOtherDatagrams) {
  Responder r;
  // The responder gets a free port for itself and advertises 11111, where no server needs to run
  // for this test.
  ASSERT_TRUE(r.start("127.0.0.1", 0, 11111));
  auto a = probe(r.port(), "alpacadiscovery1");
  ASSERT_TRUE(a);
  auto j = json::parse(*a);
  EXPECT_EQ(j, json({{"AlpacaPort", 11111}}));
  EXPECT_FALSE(probe(r.port(), "alpacadiscovery2"));
  EXPECT_FALSE(probe(r.port(), "hello"));
  // Asked again after the ignored datagrams, which must not have stopped the responder.
  EXPECT_TRUE(probe(r.port(), "alpacadiscovery1"));
}

TEST(Discovery, TwoServersShareTheDiscoveryPort) {
  // Another Alpaca server on this computer keeps its port: both bind with reuse.
  Responder first, second;
  ASSERT_TRUE(first.start("127.0.0.1", 0, 11111));
  // Binds to the port the first responder was given and advertises a different one, so the answer
  // shows who replied.
  auto r = second.start("127.0.0.1", first.port(), 11112);
  ASSERT_TRUE(r) << r.error().message();
  auto a = probe(first.port(), "alpacadiscovery1");
  ASSERT_TRUE(a);
  auto port = json::parse(*a)["AlpacaPort"];
  // The system decides which of the two sockets receives a datagram sent to one address, so either
  // answer is right.
  EXPECT_TRUE(port == 11111 || port == 11112);
}

TEST(ServerStart, Port80IsRefusedSoTheProgramsOwnSearchNeverFindsItself) {
  DualBackend be;
  panel::testing::RecordingEvents ev;
  panel::Panel p(be, ev, "", "test");
  Options o;
  o.listen.port = 80;
  o.discoveryPort = -1;
  Server s(p, o);
  auto r = s.start();
  // The refusal comes from start(), not from the constructor, and its text has to name the port.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("port 80"), std::string::npos);
}

}  // namespace
}  // namespace nx7::alpaca
