// The module client against a scripted module: a cpp-httplib server on loopback whose
// answers each test writes.
#include "wifi/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace nx7::wifi {
namespace {

using std::chrono::milliseconds;

// The product string the clients in these tests are built with; the tests expect it back as the
// User-Agent of reads and posts alike.
constexpr std::string_view kUA = "VLM-NX7-ControlPanel/2.0.0";

// A copy of what one request carried, so a test can inspect it after the server has dropped the
// request. `headers` is a plain map: a header sent twice keeps its last value, and lookups there
// are case-sensitive, unlike in httplib's own table.
struct Seen {
  std::string method, path, userAgent, token, contentType, body;
  std::map<std::string, std::string> headers;
};

class ScriptedModule {
 public:
  using Handler = std::function<void(const Seen&, httplib::Response&)>;

  // Registers one catch-all handler for GET and POST, which looks routes up by exact method and
  // path, then lets the system pick a free port. The port is bound before the thread starts, so
  // `host()` is right as soon as the constructor returns.
  ScriptedModule() {
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.get_header_value("User-Agent"), req.get_header_value("X-NX7-Token"),
             req.get_header_value("Content-Type"), req.body, {}};
      for (const auto& [k, v] : req.headers) s.headers[k] = v;
      Handler h;
      {
        // The request is recorded and its handler copied under the lock, but the handler runs
        // after the lock is released. A handler that calls `hold()` takes the same mutex, and the
        // copy lets `on()` replace a route while an earlier answer is still being produced.
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        auto it = routes_.find(req.method + " " + req.path);
        if (it != routes_.end()) h = it->second;
      }
      // Wakes `awaitRequests()` before the answer is written, so a test can act on a request that
      // is still being held back.
      cv_.notify_all();
      if (h) {
        h(s, res);
      } else {
        // A route nobody scripted answers 404 but is still recorded, so stray requests show up in
        // the counts.
        res.status = 404;
      }
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that is already listening.
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  // Releases held handlers before stopping the server. A handler still waiting in `hold()` would
  // keep the server from winding down, and joining the listening thread would then hang.
  ~ScriptedModule() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void on(const std::string& route, Handler h) {
    // Routes may be replaced while the server runs, hence the lock. Setting the same route again
    // overwrites the earlier handler, which the tests use to change an answer between calls.
    std::lock_guard lk(mu_);
    routes_[route] = std::move(h);
  }
  // A fixed answer.
  void on(const std::string& route, int status, std::string body) {
    on(route, [status, body](const Seen&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& route) {
    std::vector<Seen> out;
    // Works on the copy that `seen()` makes, so the mutex is not held while the requests are
    // filtered. The route is written as in `on()`, for example "POST /api/panel".
    for (auto& s : seen()) {
      if (s.method + " " + s.path == route) out.push_back(s);
    }
    return out;
  }
  // Holds an answer back until the module goes away.
  void hold() {
    std::unique_lock lk(mu_);
    // The predicate also covers a release that came before the wait began, so a late handler
    // returns at once.
    cv_.wait(lk, [&] { return released_; });
  }
  // Waits until `n` requests have come in.
  void awaitRequests(size_t n) {
    std::unique_lock lk(mu_);
    // Counts requests on every route since construction, including the state read a client makes
    // to get its token. A test that waits for its first post therefore asks for 2.
    cv_.wait(lk, [&] { return seen_.size() >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
  // Declared last so that it is destroyed, and thereby joined, first, while the server, the mutex
  // and the routes it uses still exist.
  std::jthread thread_;
};

// `panel` is pasted in unquoted as the inside of the panel object, so a test can pass text that is
// not valid JSON, such as a bare nan, or nothing at all. The name "Dome:nan" has the same letters
// inside a string, where they must survive.
std::string stateJson(const std::string& token, const std::string& panel = R"("temperature":12.5)",
                      const std::string& product = "vlm-nx7-wifi") {
  return R"({"ok":true,"token":")" + token + R"(","version":"2.4.1","product":")" + product +
         R"(","identity":"nx7w-3c71","boot_id":7,"maintenance":false,"settings":{"name":"Dome:nan"},"panel":{)" + panel +
         "}}";
}

// `more` is appended right after the last field, so it must begin with a comma when it is not
// empty. The default boot ID of 1 matters to the restart check: a job whose later status carries
// another boot ID counts as lost.
std::string jobJson(uint32_t id, const std::string& state, const std::string& requestID = "", uint32_t bootID = 1,
                    const std::string& more = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"boot_id":)" + std::to_string(bootID) + R"(,"request_id":")" +
         requestID + R"(","state":")" + state + R"(","operation":"settings.read")" + more + "}";
}

class ClientTest : public ::testing::Test {
 protected:
  // Polls every 2 ms, so that tests which follow a job through a dozen polls finish quickly.
  void SetUp() override { client.pollEvery = milliseconds(2); }

  ScriptedModule module;
  // Built from `module.host()`, so `module` has to be declared above it; members are initialised
  // in order of declaration.
  Client client{module.host(), std::string(kUA), std::chrono::seconds(4)};
  std::string host = module.host();
  core::Context ctx = core::Context::background();
};

TEST_F(ClientTest, StateTakesItsTokenAndAnswersNaNTemperatureAsNone) {
  module.on("GET /api/state", 200, stateJson("tok-1", R"("temperature": nan,"serial":"A1")"));
  auto s = client.State(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->Panel.Temperature.has_value());
  EXPECT_EQ(s->Panel.Serial, "A1");
  EXPECT_EQ(s->Settings.Name, "Dome:nan");
  EXPECT_EQ(s->Token, "tok-1");
  const auto seen = module.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].userAgent, kUA);
  EXPECT_EQ(seen[0].token, "");  // a GET carries no token
}

TEST_F(ClientTest, StateFailuresGiveTheirTexts) {
  struct Case {
    int status;
    std::string body, want;
  };
  // The byte in a parse error is counted from 1 and points just past a truncated text: `{"token":`
  // has 9 bytes, so the error is at byte 10. The 302 row shows that a redirect is reported as a
  // status and not followed.
  const Case cases[] = {
      {200, stateJson("t", "", "esp-other"), host + " is not a Velmora NX7 WiFi controller"},
      {200, "{\"token\":", host + ": unreadable state: invalid JSON at byte 10"},
      {200, R"({"boot_id":"x"})", host + R"(: unreadable state: "boot_id" must be a 32-bit unsigned number)"},
      {500, stateJson("t"), host + ": HTTP 500"},
      {302, "", host + ": HTTP 302"},
  };
  for (const auto& c : cases) {
    module.on("GET /api/state", c.status, c.body);
    auto s = client.State(ctx);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
    // `kHTTPStatus` marks errors caused by the status alone. An answer of 200 with the wrong
    // product or an unreadable body must not carry it.
    EXPECT_EQ(s.error().is(kHTTPStatus), c.status != 200) << c.want;
  }
}

TEST_F(ClientTest, NoAnswerIsCannotReach) {
  std::string gone;
  {
    // This module lives just long enough to yield an address. Once it is destroyed nothing listens
    // on that port, so the connection itself fails.
    ScriptedModule other;
    gone = other.host();
  }
  Client c(gone, std::string(kUA), std::chrono::seconds(4));
  auto s = c.State(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cannot reach " + gone + ": ")) << s.error().message();
}

// Only a missing schema or another version means firmware without protocol v2; a schema
// that does not read names its cause.
TEST_F(ClientTest, SchemaWithoutProtocolTwoIsTheDevelopmentFirmwareError) {
  struct Case {
    int status;
    std::string body;
    bool v2Missing;
    std::string error;  // when not v2Missing; empty: read
  };
  const Case cases[] = {
      {404, "", true, ""},
      {200, R"({"version":1})", true, ""},
      {200, R"({"version":2.0})", false, ""},
      {200, "not json", false, ": unreadable schema: invalid JSON at byte 2"},
      {200, "[2]", false, ": unreadable schema: the answer must be an object"},
      {200, R"({"version":"2"})", false, R"(: unreadable schema: "version" must be an integer)"},
      {200, std::string(100, '[') + std::string(100, ']'), false,
       ": unreadable schema: invalid JSON: nested deeper than 64 levels at byte 65"},
      {200, R"({"version":2,"brightness_max":4096})", false, ""},
      {500, "", false, ": HTTP 500"},
  };
  for (const auto& c : cases) {
    module.on("GET /api/v2/schema", c.status, c.body);
    auto s = client.Schema(ctx);
    if (c.status == 200 && !c.v2Missing && c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->Version, 2) << c.body;
      continue;
    }
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error().is(kNoProtocolV2), c.v2Missing) << c.body;
    if (c.v2Missing) {
      EXPECT_EQ(s.error().message(),
                "the WiFi module runs development firmware without protocol v2 — update the module (USB repair) first");
    } else {
      EXPECT_EQ(s.error().message(), host + c.error);
    }
  }
}

TEST_F(ClientTest, PresetListAndJobNowReadOrSayUnreadable) {
  module.on("GET /api/v2/presets", 200, R"({"available":true,"revision":3,"entries":[]})");
  auto p = client.PresetList(ctx);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Revision, 3u);
  module.on("GET /api/v2/presets", 200, R"({"revision":"3"})");
  p = client.PresetList(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), host + R"(: unreadable presets: "revision" must be a 32-bit unsigned number)");

  module.on("GET /api/v2/operations", 200, R"({"id":2})");
  auto j = client.jobNow(ctx);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->ID, 2u);
  module.on("GET /api/v2/operations", 200, "[");
  j = client.jobNow(ctx);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), host + ": unreadable operation status: invalid JSON at byte 2");
}

TEST_F(ClientTest, AFirstPostReadsTheStateAndSendsTheHeaders) {
  module.on("GET /api/state", 200, stateJson("tok-1"));
  module.on("POST /api/panel", 200, "");
  ASSERT_TRUE(client.Panel(ctx, "open"));
  // `args` is merged over the action: its own "action" replaces "on". The expected body still has
  // that key first although it is given last here, so the value is replaced in place and the order
  // of keys is part of what is checked.
  Json args = {{"brightness", 800}, {"confirm_close", true}, {"action", "replaced"}};
  ASSERT_TRUE(client.Panel(ctx, "on", args));

  const auto seen = module.seen();
  // One state read serves both posts: the first `Panel()` call has no token and fetches it, the
  // second reuses it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/state");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/api/panel");
    EXPECT_EQ(seen[i].token, "tok-1");
    EXPECT_EQ(seen[i].userAgent, kUA);
    EXPECT_EQ(seen[i].contentType, "application/json");
  }
  EXPECT_EQ(seen[1].body, R"({"action":"open"})");
  EXPECT_EQ(seen[2].body, R"({"action":"replaced","brightness":800,"confirm_close":true})");
}

TEST_F(ClientTest, A403ReadsTheStateOnceMoreAndSendsAgainOnce) {
  // The module restarted with a new token: the old one is refused.
  std::atomic<int> states{0};
  module.on("GET /api/state", [&](const Seen&, httplib::Response& res) {
    res.set_content(stateJson("tok-" + std::to_string(++states)), "application/json");
  });
  module.on("POST /api/panel", [](const Seen& s, httplib::Response& res) {
    res.status = s.token == "tok-2" ? 200 : 403;
    res.set_content(R"({"ok":true})", "application/json");
  });
  ASSERT_TRUE(client.Panel(ctx, "close"));
  auto posts = module.seen("POST /api/panel");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].token, "tok-1");
  EXPECT_EQ(posts[1].token, "tok-2");
  EXPECT_EQ(module.seen("GET /api/state").size(), 2u);

  // Refused again after the fresh token: reported, no third attempt.
  module.on("POST /api/panel", 403, "");
  // The client still holds tok-2, so this call posts, is refused, reads the state a third time and
  // posts once more. That makes 4 posts and 3 state reads in total.
  auto r = client.Panel(ctx, "close");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), host + ": HTTP 403");
  EXPECT_EQ(module.seen("POST /api/panel").size(), 4u);
  EXPECT_EQ(module.seen("GET /api/state").size(), 3u);

  // A state read that fails on the way is the error.
  module.on("GET /api/state", 500, "");
  // The post is refused with 403, but the state read meant to renew the token fails with 500, and
  // that later failure is what the caller gets.
  r = client.Panel(ctx, "close");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), host + ": HTTP 500");
}

TEST_F(ClientTest, PostAnswersAreJudgedByStatusAndOk) {
  module.on("GET /api/state", 200, stateJson("tok-1"));
  struct Case {
    int status;
    std::string body, want;  // want empty: success
  };
  // With a 2xx status a post fails only when the body is an object whose "ok" is false; an empty
  // body, an array or plain text counts as success. With another status it fails whatever "ok"
  // says, with the body's "error" as text if there is one that is not empty, and the HTTP status
  // otherwise.
  const Case cases[] = {
      {200, R"({"ok":false,"error":"busy"})", "busy"},
      {200, "", ""},
      {204, "", ""},
      {200, R"({"ok":true})", ""},
      {200, "[false]", ""},
      {200, "not json", ""},
      {200, R"({"error":"ignored"})", ""},
      {200, R"({"ok":false})", host + ": HTTP 200"},
      {500, R"({"error":"motor fault"})", "motor fault"},
      {500, "oops", host + ": HTTP 500"},
      {409, R"({"ok":true,"error":""})", host + ": HTTP 409"},
  };
  for (const auto& c : cases) {
    module.on("POST /api/v2/module", c.status, c.body);
    auto r = client.Post(ctx, "/api/v2/module", Json{{"operation", "info"}, {"args", Json::object()}});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.want);
      // Only a 2xx refusal without a reason is recognisable as one.
      EXPECT_EQ(r.error().is(kRefusedWithoutReason), c.status == 200 && c.body == R"({"ok":false})") << c.body;
    }
  }
}

TEST_F(ClientTest, TheTokenNeverReachesAnErrorText) {
  const std::string secret = "s3cr3t-token-0123";
  module.on("GET /api/state", 200, stateJson(secret));
  // The module echoes the token inside its own error text, which the client would otherwise pass
  // on word for word. The token is replaced by a single "…" and the rest of the sentence stays.
  module.on("POST /api/panel", 500, R"({"error":"token )" + secret + R"( is not allowed"})");
  auto r = client.Panel(ctx, "open");
  ASSERT_FALSE(r);
  EXPECT_EQ(module.seen("POST /api/panel").back().token, secret);
  EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message(), "token … is not allowed");

  // The same masking has to hold for a job's error, which arrives in a successful answer. The job
  // is already Failed when it is accepted, so no poll is needed, and none is scripted.
  module.on("POST /api/v2/operations", 200, jobJson(3, "Failed", "", 1, R"(,"error":"bad )" + secret + R"(")"));
  auto j = client.Operation(ctx, Json{{"operation", "settings.set"}}, std::chrono::seconds(5));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.err.error().message(), "bad …");
}

TEST_F(ClientTest, PostRawReadsAFreshTokenAndHasNoTimeLimitOfItsOwn) {
  module.on("GET /api/state", 200, stateJson("tok-9"));
  module.on("POST /api/update", [](const Seen&, httplib::Response& res) {
    // Longer than the client's request time limit.
    std::this_thread::sleep_for(milliseconds(300));
    res.set_content(R"({"ok":true,"result":"staged"})", "application/json");
  });
  // The limit of 100 ms is shorter than the 300 ms the handler takes, so the upload succeeds only
  // if that limit does not apply to it.
  Client c(host, std::string(kUA), milliseconds(100));
  const std::string image(200000, '\x5a');
  auto r = c.PostRaw(ctx, "/api/update", image, {{"X-NX7-Format", "components-v2"}, {"X-NX7-Reinstall", "esp"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"ok":true,"result":"staged"})");
  const auto seen = module.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/state");
  EXPECT_EQ(seen[1].contentType, "application/octet-stream");
  EXPECT_EQ(seen[1].token, "tok-9");
  EXPECT_EQ(seen[1].userAgent, kUA);
  EXPECT_EQ(seen[1].headers.at("X-NX7-Format"), "components-v2");
  EXPECT_EQ(seen[1].headers.at("X-NX7-Reinstall"), "esp");
  EXPECT_EQ(seen[1].body, image);

  // The state is read first even with a token in hand; a refusal is its text.
  module.on("POST /api/update", 400, R"({"error":"unknown component"})");
  r = c.PostRaw(ctx, "/api/update", "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown component");
  EXPECT_EQ(module.seen("GET /api/state").size(), 2u);
}

TEST_F(ClientTest, OnlyTheContextEndsAnUploadAndItsOutcomeIsThenUnknown) {
  module.on("GET /api/state", 200, stateJson("tok-1"));
  module.on("POST /api/update", [&](const Seen&, httplib::Response&) { module.hold(); });
  const auto c = ctx.withCancel();
  // Cancels after the second request has arrived: the first is the state read, the second the
  // upload. Cancelling earlier could end the state read instead, where nothing has been sent and
  // the outcome is not in doubt.
  std::jthread canceller([&] {
    module.awaitRequests(2);
    c.cancel();
  });
  auto r = client.PostRaw(c, "/api/update", "image", {{"X-NX7-Format", "components-v1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::kCancelled));
  EXPECT_EQ(r.error().message(), "the update request to " + host +
                                     " failed: cancelled — the result is unknown; reconnect and check both versions");
}

TEST_F(ClientTest, CancellingEndsARequestAtOnceAndTheTimeLimitEndsItToo) {
  module.on("GET /api/state", [&](const Seen&, httplib::Response&) { module.hold(); });
  // With a limit of one hour, only the cancellation can end this request in reasonable time.
  Client patient(host, std::string(kUA), std::chrono::hours(1));
  const auto c = ctx.withCancel();
  std::jthread canceller([&] {
    module.awaitRequests(1);
    c.cancel();
  });
  auto s = patient.State(c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(core::kCancelled));
  EXPECT_EQ(s.error().message(), "cannot reach " + host + ": cancelled");

  // The route still holds its answers back, so here the 50 ms limit ends the request. The error
  // has the same opening but must not pass for a cancellation.
  Client hasty(host, std::string(kUA), milliseconds(50));
  s = hasty.State(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cannot reach " + host + ": ")) << s.error().message();
  EXPECT_FALSE(s.error().is(core::kCancelled));
}

TEST_F(ClientTest, BodiesAreReadOnlyUpToTheLimit) {
  // 1 MiB answers: a POST keeps its first 64 KiB, a job status cut there is unreadable.
  const std::string big = R"({"id":1,"output":")" + std::string(1 << 20, 'x') + R"("})";
  module.on("GET /api/state", 200, stateJson("tok-1"));
  module.on("POST /api/v2/module", 200, big);
  auto r = client.Post(ctx, "/api/v2/module", Json::object());
  // The cut-off body is no longer valid JSON, yet the post succeeds, because a 2xx answer that
  // cannot be parsed is not a refusal. A job status has to be parsed, so the same cut makes
  // `jobNow()` fail below.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kPostLimit);
  EXPECT_EQ(*r, big.substr(0, kPostLimit));

  module.on("GET /api/v2/operations", 200, big);
  auto j = client.jobNow(ctx);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().message().starts_with(host + ": unreadable operation status: invalid JSON")) << j.error().message();
}

// Operations: the module accepts a job, then answers polls from a script.
class OperationTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base set-up has to run too, as it shortens the polling interval.
    ClientTest::SetUp();
    module.on("GET /api/state", 200, stateJson("tok-1"));
    module.on("POST /api/v2/operations", [this](const Seen& s, httplib::Response& res) {
      // Hands the request ID to `accept`, whose default echoes it back as the client expects. A
      // test may swap `accept` between operations, but not during one, since it is called on a
      // server thread without the lock.
      const std::string id = Json::parse(s.body).value("request_id", "");
      res.set_content(accept(id), "application/json");
    });
    module.on("GET /api/v2/operations", [this](const Seen&, httplib::Response& res) {
      std::lock_guard lk(mu);
      // The running poll count doubles as the index into the script, so the two must be reset
      // together.
      const size_t n = polls++;
      if (n < script.size()) {
        res.status = script[n].first;
        res.set_content(script[n].second, "application/json");
      } else {
        res.set_content(jobJson(7, "Running"), "application/json");
      }
    });
  }
  // Polls are answered in this order, then "Running" forever.
  void polled(std::vector<std::pair<int, std::string>> s) {
    std::lock_guard lk(mu);
    // Does not reset `polls`. A test that scripts a second run sets it to 0 first, or the new
    // script would be entered part of the way in.
    script = std::move(s);
  }
  size_t pollCount() {
    std::lock_guard lk(mu);
    return polls;
  }
  JobResult run(core::Duration limit = std::chrono::seconds(20)) {
    return client.Operation(ctx, Json{{"operation", "settings.read"}, {"keys", {"speed"}}}, limit);
  }

  std::function<std::string(const std::string& requestID)> accept = [](const std::string& id) {
    return jobJson(7, "Running", id);
  };
  std::mutex mu;
  std::vector<std::pair<int, std::string>> script;
  size_t polls = 0;
};

TEST_F(OperationTest, FollowsTheJobToItsEnd) {
  polled({{200, jobJson(7, "Running")}, {200, jobJson(7, "Succeeded", "", 1, R"(,"values":{"speed":"5"})")}});
  auto r = run();
  ASSERT_TRUE(r) << r.err.error().message();
  EXPECT_EQ(r.Job.Values.at("speed"), "5");
  EXPECT_EQ(pollCount(), 2u);

  const auto posts = module.seen("POST /api/v2/operations");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = Json::parse(posts[0].body);
  EXPECT_TRUE(std::regex_match(body.at("request_id").get<std::string>(), std::regex("cp-[0-9a-f]{16}")));
  // Keys keep their order of insertion, so this checks that the client puts the request ID in
  // front of the caller's own fields.
  EXPECT_EQ(body.begin().key(), "request_id");
  EXPECT_EQ(body.at("operation"), "settings.read");
  EXPECT_EQ(body.at("keys"), Json({"speed"}));
  EXPECT_EQ(posts[0].token, "tok-1");
}

TEST_F(OperationTest, AnAcceptanceForAnotherRequestOrUnreadableIsUnknownWithoutPolling) {
  struct Case {
    std::function<std::string(const std::string&)> accept;
    std::string suffix;
  };
  // An acceptance for a different request ID, one cut short, or one with job ID 0 leaves no job
  // that could be followed. The post did reach the module, though, so the outcome is unknown
  // rather than failed.
  const Case cases[] = {
      {[](const std::string&) { return jobJson(7, "Running", "cp-0000000000000000"); },
       " (the module answered for another request)"},
      {[](const std::string&) { return std::string("{\"id\":"); }, " (unreadable acceptance)"},
      {[](const std::string& id) { return jobJson(0, "Running", id); }, " (unreadable acceptance)"},
  };
  for (const auto& c : cases) {
    accept = c.accept;
    auto r = run();
    ASSERT_FALSE(r) << c.suffix;
    EXPECT_TRUE(r.err.error().is(kOutcomeUnknown));
    EXPECT_EQ(r.err.error().message(), std::string(kOutcomeUnknown.text) + c.suffix);
  }
  EXPECT_EQ(pollCount(), 0u);
  // An acceptance without a request id is taken.
  accept = [](const std::string&) { return jobJson(7, "Succeeded"); };
  EXPECT_TRUE(run());
}

TEST_F(OperationTest, SevenFailedPollsInARowAreBorneEightAreNot) {
  // Seven failures and then the success make 8 polls.
  std::vector<std::pair<int, std::string>> seven(7, {500, ""});
  seven.push_back({200, jobJson(7, "Succeeded")});
  polled(seven);
  auto r = run();
  EXPECT_TRUE(r) << r.err.error().message();
  EXPECT_EQ(pollCount(), 8u);

  // A good poll in between starts the count again.
  std::vector<std::pair<int, std::string>> broken(5, {500, ""});
  broken.push_back({200, jobJson(7, "Running")});
  // Five failures, one good poll and eight more failures make 14 polls. If the good poll did not
  // restart the count, the eighth failure would come at the third 503 and polling would stop after
  // 9.
  broken.insert(broken.end(), 8, {503, ""});
  polls = 0;
  polled(broken);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err.error().is(kOutcomeUnknown));
  EXPECT_EQ(r.err.error().message(), std::string(kOutcomeUnknown.text) + " (" + host + ": HTTP 503)");
  // The last job seen is returned along with the error, so the caller still knows which job was
  // left in doubt.
  EXPECT_EQ(r.Job.ID, 7u);
  EXPECT_EQ(pollCount(), 14u);
}

TEST_F(OperationTest, ARestartedModuleOrAReplacedJobEndsItUnknown) {
  struct Case {
    std::string poll, suffix;
  };
  // The first row reports success for the right job ID but from boot 2, while the job was accepted
  // in boot 1. Job IDs are not comparable across a restart, so even "Succeeded" is not believed.
  const Case cases[] = {
      {jobJson(7, "Succeeded", "", 2), " (the WiFi module restarted)"},
      {jobJson(8, "Running"), " (another operation replaced it)"},
  };
  for (const auto& c : cases) {
    polls = 0;
    polled({{200, jobJson(7, "Running")}, {200, c.poll}});
    auto r = run();
    ASSERT_FALSE(r) << c.suffix;
    EXPECT_TRUE(r.err.error().is(kOutcomeUnknown));
    EXPECT_EQ(r.err.error().message(), std::string(kOutcomeUnknown.text) + c.suffix);
  }
}

TEST_F(OperationTest, FailedSupersededAndUnknownJobsGiveTheirErrors) {
  struct Case {
    std::string poll, want;
    bool unknown;
  };
  const std::string u(kOutcomeUnknown.text);
  // Failed and Superseded are definite ends, so neither is marked unknown. The module's text is
  // trimmed of the leading space and the line break, and a superseded job without an error text is
  // named by its state.
  const Case cases[] = {
      {jobJson(7, "Failed", "", 1, R"(,"error":" motor stalled\n")"), "motor stalled", false},
      {jobJson(7, "Superseded"), "superseded by a newer panel action: Superseded", false},
      {jobJson(7, "OutcomeUnknown", "", 1, R"(,"error":"panel link lost")"), u + " (panel link lost)", true},
  };
  for (const auto& c : cases) {
    polls = 0;
    polled({{200, c.poll}});
    auto r = run();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.err.error().message(), c.want);
    EXPECT_EQ(r.err.error().is(kOutcomeUnknown), c.unknown);
  }
}

TEST_F(OperationTest, TheDeadlineAndTheContextEndTheWaitUnknown) {
  // Nothing is scripted, so the polls keep answering "Running" until the 30 ms are over. The job
  // was accepted, so it may still finish on the module, which is why the outcome is unknown.
  auto r = run(milliseconds(30));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err.error().is(kOutcomeUnknown));
  EXPECT_EQ(r.err.error().message(), std::string(kOutcomeUnknown.text) + " (no completion within 30ms)");
  EXPECT_EQ(r.Job.ID, 7u);

  const auto c = ctx.withCancel();
  std::jthread canceller([&] {
    while (pollCount() < 3) std::this_thread::sleep_for(milliseconds(1));
    c.cancel();
  });
  // The limit of two minutes is far away, so it is the cancellation that ends the wait, and the
  // reason in brackets says so.
  r = client.Operation(c, Json{{"operation", "calibration.auto"}}, std::chrono::minutes(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err.error().is(kOutcomeUnknown));
  EXPECT_EQ(r.err.error().message(), std::string(kOutcomeUnknown.text) + " (cancelled)");
}

TEST_F(OperationTest, ARefusedOperationIsNotAcceptedAndNotUnknown) {
  // Replaces the accepting route from `SetUp()`. A refused post started no job, so the error is
  // definite and nothing is polled; reporting it as unknown would send the user looking for an
  // effect that never happened.
  module.on("POST /api/v2/operations", 409, R"({"error":"busy"})");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.error().message(), "busy");
  EXPECT_FALSE(r.err.error().is(kOutcomeUnknown));
  EXPECT_EQ(pollCount(), 0u);
}

}  // namespace
}  // namespace nx7::wifi
