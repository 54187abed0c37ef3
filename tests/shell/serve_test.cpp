// Browser mode against a running host on 127.0.0.1 with a small set of bound
// methods that exercise the bridge: calls, errors, events and both dialogs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "shell/serve/host.h"
#include "shell/sse_reader.h"

namespace nx7::shell::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every host of this binary keeps its private folders in a temporary folder of its
// own, so that clearing stale folders never meets another program's.
class PrivateTemp : public ::testing::Environment {
 public:
  // Runs once, before the first test of the binary. Once TMPDIR is set, later calls of
  // fs::temp_directory_path() return this folder, both in the host and in the tests that plant
  // folders there themselves.
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template has to be a writable string, and tmpl
    // holds the real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "nx7-shell-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Runs after the last test, when each fixture has already destroyed its host.
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may.
const auto* const kPrivateTemp = ::testing::AddGlobalTestEnvironment(new PrivateTemp);

// A loopback connection from the given local address (any 127.x.y.z works on Linux),
// reads time out after 20 s.
int connectFrom(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  // When this limit expires, read fails with EAGAIN, which readToEnd turns into the word
  // "timeout".
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting sets the address the host sees as the client. The connection limit
  // test uses this to act as several clients from one machine.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the whole text, going on after partial sends. MSG_NOSIGNAL makes a connection closed by
// the server return false here; without it SIGPIPE would end the whole test program.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes; "timeout" when it kept the connection open.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The word is appended to whatever arrived before, so callers search for it instead of
    // comparing the whole text. A normal close or a reset returns just the bytes received.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out + "timeout";
    return out;
  }
}

// The status of one GET / sent from `from`, or -1 when the server closed without an answer.
int getFrom(int port, const char* from) {
  // Connection: close makes the server end the answer by closing, which is what readToEnd waits
  // for. A failed connect also gives -1.
  int fd = connectFrom(port, from);
  if (fd < 0) return -1;
  sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  std::string out = readToEnd(fd);
  ::close(fd);
  // In "HTTP/1.1 200 OK" the prefix takes 9 characters and the code stands at positions 9 to 11,
  // so fewer than 12 characters hold no status.
  if (out.rfind("HTTP/1.1 ", 0) != 0 || out.size() < 12) return -1;
  return std::stoi(out.substr(9, 3));
}

// Regular files anywhere under dir.
std::vector<fs::path> filesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Directories are listed as well as files: one upload in its own subfolder gives two entries,
  // the number CancelDuringUploadKeepsNoFile waits for. An error, such as a missing dir, ends the
  // walk with what was found so far and does not throw.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// One request over a plain socket, for headers exactly as sent (the library's
// client decodes some of them).
std::string rawGet(int port, const std::string& target, const std::string& headers) {
  // Each line in headers must bring its own line ending, because the text is pasted between the
  // Host and Connection lines. The result is the full answer, status line and headers included, or
  // an empty string when the connection fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                    "Connection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Gives each test a fresh host with short limits and a handler for the bound methods. Tests talk
// to it over HTTP through post and call, while a method may block inside the handler, either on
// the gate or on a dialog that the test answers.
class ServeTest : public ::testing::Test {
 protected:
  // Limits a test changes.
  virtual void tune(Options&) {}
  // tune runs before the Host is built, since the options go into its constructor. The handler is
  // set between bind and start, so it is in place before requests are served.
  void SetUp() override {
    Options o;
    // Short, because a vanished event stream is noticed at a keep-alive and the test of freed
    // slots waits for that.
    o.keepAlive = 200ms;
    // HungReadAnswersAfterTheLimitAndRunsOnce runs into this limit, and the 900 ms wait in
    // CallsThatActAreNeverCutShort is three times its length. Change them together.
    o.readLimit = 300ms;
    tune(o);
    host_ = std::make_unique<Host>(o);
    ASSERT_TRUE(host_->bind());
    host_->setCall([this](const std::string& method, const json& args) -> core::Result<json> {
      if (method == "Echo") return args;
      if (method == "Devices" || method == "Act") {
        // Waits until the test opens the gate, like a read stuck behind a port listing.
        std::unique_lock lk(gateMu_);
        // Counted under the lock and announced before waiting, so a test can wait until the method
        // is really running. The gate and the counter share one condition variable, hence
        // notify_all.
        ++entered_[method];
        gateCv_.notify_all();
        // The gate never closes again within a test, so calls made after openGate pass straight
        // through.
        gateCv_.wait(lk, [&] { return gateOpen_; });
        return json(method + " done");
      }
      if (method == "Open") {
        // Blocks until the page answers the dialog. The method's first argument is the upload
        // limit in bytes; an empty path means the dialog was cancelled and becomes a null result.
        auto p = host_->open("Choose a file", "Files (*.vlm)", "*.vlm", args.at(0).get<size_t>());
        if (!p) return std::unexpected(p.error());
        if (p->empty()) return json(nullptr);
        // Content and permissions are taken before consumed is called, because the upload is
        // removed once it has been read.
        auto data = core::readFile(*p);
        struct stat st {};
        ::stat(p->c_str(), &st);
        host_->consumed(*p);
        // An unreadable file shows up as "?", which differs from the expected data and so fails
        // the test. The mask keeps only the permission bits, for example 0600.
        return json{{"path", *p}, {"data", data.value_or("?")}, {"mode", st.st_mode & 0777}};
      }
      if (method == "Save") {
        // Returns the path to write to once the page has accepted the dialog. Cancelling gives an
        // empty path and the result false.
        auto p = host_->save(args.at(0).get<std::string>());
        if (!p) return std::unexpected(p.error());
        if (p->empty()) return false;
        // saved is reached only after a complete write, so a failed one goes back to the caller as
        // an error and no download is offered.
        if (auto w = core::writeOwnerFile(*p, args.at(1).get<std::string>()); !w) return std::unexpected(w.error());
        host_->saved(*p);
        return true;
      }
      // The text of this error is what the page receives in the "error" field of the answer.
      return core::fail("unknown method " + method);
    });
    ASSERT_TRUE(host_->start());
    port_ = host_->port();
  }
  // The gate must open first, or a handler still waiting on it would not return. The host is then
  // destroyed by hand, because members are destroyed in reverse order: the mutex and condition
  // variable the handler uses would otherwise go before the host.
  void TearDown() override {
    openGate();
    host_.reset();
  }
  void openGate() {
    std::lock_guard lk(gateMu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }
  // A method that was never called counts as 0, since the map creates the entry on first access.
  int entered(const std::string& method) {
    std::lock_guard lk(gateMu_);
    return entered_[method];
  }

  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + host_->token()}}; }
  // Each post uses a client of its own, so threads can call this at the same time without sharing
  // a connection. The long read timeout leaves room for calls that wait on a dialog or the gate.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    return cli.Post(path.c_str(), h, body, "application/json");
  }
  json call(const std::string& method, const json& args) {
    auto r = post("/api/call", json{{"method", method}, {"args", args}}.dump(), bearer());
    // A transport failure becomes an object no test expects, so the comparison fails and prints
    // the reason, where parsing a missing body would crash.
    if (!r) return json{{"transport", httplib::to_string(r.error())}};
    return json::parse(r->body);
  }

  std::unique_ptr<Host> host_;
  int port_ = 0;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = false;
  std::map<std::string, int> entered_;
};

// The status code of a GET, read from the first line only (an event stream never ends).
int statusOf(int port, const std::string& target, const std::string& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char c;
  while (out.find("\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
  ::close(fd);
  if (out.rfind("HTTP/1.1 ", 0) != 0 || out.size() < 12) return -1;
  return std::stoi(out.substr(9, 3));
}

// Missing or wrong tokens give 401. Every 403 row carries the right token, so there it is the Host
// or Origin check that refuses.
TEST_F(ServeTest, RequestsNeedTokenAndOurAddress) {
  std::string served = "127.0.0.1:" + std::to_string(port_);
  std::string tok = host_->token();
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"bearer", {{"Authorization", "Bearer " + tok}}, 200},
      {"bearer lower case", {{"Authorization", "bearer " + tok}}, 200},
      {"wrong bearer", {{"Authorization", "Bearer " + std::string(tok.size(), '0')}}, 401},
      {"short bearer", {{"Authorization", "Bearer " + tok.substr(1)}}, 401},
      // Browsers send cookies to every port of the address: never a credential.
      {"cookie", {{"Cookie", "a=b; nx7_token_" + std::to_string(port_) + "=" + tok}}, 401},
      {"token as cookie", {{"Cookie", "token=" + tok}}, 401},
      {"same origin", {{"Authorization", "Bearer " + tok}, {"Origin", "http://" + served}}, 200},
      {"other host name", {{"Authorization", "Bearer " + tok}, {"Host", "evil.example:" + std::to_string(port_)}}, 403},
      {"localhost", {{"Authorization", "Bearer " + tok}, {"Host", "localhost:" + std::to_string(port_)}}, 403},
      {"other port", {{"Authorization", "Bearer " + tok}, {"Host", "127.0.0.1:1"}}, 403},
      {"other origin", {{"Authorization", "Bearer " + tok}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Authorization", "Bearer " + tok}, {"Origin", "null"}}, 403},
      {"https origin", {{"Authorization", "Bearer " + tok}, {"Origin", "https://" + served}}, 403},
  };
  // The client adds its own Host header only when the caller gives none, so the rows with a Host
  // really send the foreign one.
  for (const auto& c : cases) {
    auto r = post("/api/call", R"({"method":"Echo","args":[1]})", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r->body), json::parse(R"({"ok":true,"result":[1]})")) << c.what;
    }
  }
}

TEST_F(ServeTest, PageLoadsWithoutTokenAndNoCookieIsSet) {
  // The token travels in the fragment, which browsers never send.
  EXPECT_EQ(host_->url(), host_->origin() + "/#token=" + host_->token());
  httplib::Client cli("127.0.0.1", port_);
  // A token in the query changes nothing: the page loads as without it, and still no cookie is
  // set.
  for (const std::string& target : std::vector<std::string>{"/", "/?token=" + host_->token()}) {
    auto page = cli.Get(target.c_str());
    ASSERT_TRUE(page) << target;
    EXPECT_EQ(page->status, 200) << target;
    EXPECT_FALSE(page->has_header("Set-Cookie")) << target;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  auto missing = cli.Get("/no-such-file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The page's address checks still hold.
  auto other = cli.Get("/", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  // API paths ask for the token before anything else, so even an unknown one answers 401 here,
  // unlike the 404 of the missing page file above.
  for (const char* api : {"/api/download/00", "/api/nothing"}) {
    auto r = cli.Get(api);
    ASSERT_TRUE(r) << api;
    EXPECT_EQ(r->status, 401) << api;
  }
}

TEST_F(ServeTest, CallAnswersCarryResultOrError) {
  // Results and errors come back in one shape: "ok" tells them apart, with either "result" or
  // "error" beside it.
  EXPECT_EQ(call("Echo", json::array({"a", 2})), json::parse(R"({"ok":true,"result":["a",2]})"));
  EXPECT_EQ(call("NoSuchMethod", json::array()), json::parse(R"({"ok":false,"error":"unknown method NoSuchMethod"})"));

  // In order: no JSON, JSON that is not an object, a missing method, a method that is not a
  // string, and args that are not an array. They fail with 400 before any method is looked up.
  struct Bad {
    const char* body;
    int status;
  } bad[] = {{"not json", 400}, {"[]", 400}, {R"({"args":[]})", 400}, {R"({"method":1})", 400},
             {R"({"method":"Echo","args":{}})", 400}};
  for (const auto& b : bad) {
    auto r = post("/api/call", b.body, bearer());
    ASSERT_TRUE(r) << b.body;
    EXPECT_EQ(r->status, b.status) << b.body;
    EXPECT_EQ(json::parse(r->body)["ok"], false) << b.body;
  }
  // Missing args mean none.
  auto r = post("/api/call", R"({"method":"Echo"})", bearer());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["result"], json::array());
}

TEST_F(ServeTest, EventsArriveInEmissionOrder) {
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitOpen());
  constexpr int kPerThread = 200;
  {
    // Leaving this scope joins both threads, so all 400 events have been emitted before the wait
    // below begins.
    std::vector<std::jthread> emitters;
    for (int t = 0; t < 2; ++t) {
      emitters.emplace_back([this, t] {
        for (int i = 0; i < kPerThread; ++i) host_->emit("tick", {{"thread", t}, {"n", i}});
      });
    }
  }
  ASSERT_TRUE(sse.waitFor([](const std::vector<Frame>& f) { return f.size() >= 2 * kPerThread; }));
  // The two threads may interleave freely, so only the order within each is checked. next[t] is
  // the number expected from thread t; a lost, repeated or swapped event breaks the match at once.
  int next[2] = {0, 0};
  for (const auto& f : sse.frames()) {
    ASSERT_EQ(f.event, "tick");
    int t = f.data["thread"];
    ASSERT_EQ(f.data["n"].get<int>(), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST_F(ServeTest, EventsBeforeAnyPageAreKeptForTheFirst) {
  // No stream is connected at this point, so the host has to hold the event until the reader below
  // opens one.
  host_->emit("notice", "early");
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitFor([](const std::vector<Frame>& f) { return !f.empty(); }));
  EXPECT_EQ(sse.frames()[0].event, "notice");
  EXPECT_EQ(sse.frames()[0].data, "early");
}

TEST_F(ServeTest, EventStreamNeedsToken) {
  httplib::Client cli("127.0.0.1", port_);
  auto r = cli.Get("/api/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(ServeTest, OpenDialogBecomesUpload) {
  struct Case {
    const char* what;
    std::string body;  // nullopt-like: "cancel" posts to /cancel
    bool cancel;
    int status;
    json answer;  // expected "result" or "error"
  } cases[] = {
      {"within limit", "0123456789abcdef", false, 200, nullptr},
      {"over limit", "0123456789abcdefX", false, 413, "big one.vlm is too large"},
      {"cancelled", "", true, 200, nullptr},
  };
  for (const auto& c : cases) {
    // The stream is open before the call starts, because the id needed to answer the dialog
    // arrives as an event.
    SseReader sse(port_, bearer());
    ASSERT_TRUE(sse.waitOpen()) << c.what;
    json answer;
    // The call returns only once the dialog is answered, so it needs its own thread. answer is
    // declared before the thread: an early return from a failed ASSERT then joins the thread
    // before the variable it writes to is gone.
    std::jthread caller([&] { answer = call("Open", json::array({16})); });
    json ev = sse.dialogEvent("open");
    ASSERT_TRUE(ev.is_object()) << c.what;
    EXPECT_EQ(ev["title"], "Choose a file");
    EXPECT_EQ(ev["filterName"], "Files (*.vlm)");
    EXPECT_EQ(ev["pattern"], "*.vlm");
    EXPECT_EQ(ev["limit"], 16);
    std::string base = "/api/dialog/" + std::to_string(ev["id"].get<uint64_t>());
    auto h = bearer();
    // Decodes to "../big one.vlm". Only the last part may survive as the stored name, which the
    // checks on filename and folder below confirm.
    h.emplace("X-File-Name", "..%2Fbig%20one.vlm");
    auto r = c.cancel ? post(base + "/cancel", "", bearer()) : post(base, c.body, h);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << " " << r->body;
    caller.join();
    // With a limit of 16 bytes, the 17-byte body gets 413, and the refusal also ends the waiting
    // call with an error. The dialog does not stay open for a second try.
    if (c.status == 413) {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", c.answer}})) << c.what;
    } else if (c.cancel) {
      EXPECT_EQ(answer, (json{{"ok", true}, {"result", nullptr}})) << c.what;
    } else {
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      fs::path p = answer["result"]["path"].get<std::string>();
      EXPECT_EQ(p.filename(), "big one.vlm");
      // Each upload lies one level down, in a subfolder of the host's private folder, so the name
      // sent by the page cannot clash with another upload.
      EXPECT_EQ(p.parent_path().parent_path(), host_->folder());
      EXPECT_EQ(answer["result"]["data"], c.body);
      EXPECT_EQ(answer["result"]["mode"], 0600);
    }
    // The dialog is gone once answered.
    auto again = c.cancel ? post(base + "/cancel", "", bearer()) : post(base, c.body, h);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404) << c.what;
  }
}

TEST_F(ServeTest, SaveDialogBecomesOneTimeDownload) {
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitOpen());
  json answer;
  std::jthread caller([&] { answer = call("Save", json::array({"NX7 log ü.txt", "line 1\r\nline 2"})); });
  json ev = sse.dialogEvent("save");
  EXPECT_EQ(ev["name"], "NX7 log ü.txt");
  // For a save dialog, an empty post means the user accepted; the waiting call then gets its path
  // and writes the file.
  auto r = post("/api/dialog/" + std::to_string(ev["id"].get<uint64_t>()), "", bearer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  caller.join();
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", true}}));

  // This event follows the saved call in the handler. It reuses the dialog's id and brings the
  // address to fetch the file from.
  json dl = sse.dialogEvent("download");
  EXPECT_EQ(dl["id"], ev["id"]);
  EXPECT_EQ(dl["name"], "NX7 log ü.txt");
  std::string url = dl["url"];
  std::string first = rawGet(port_, url, "Authorization: Bearer " + host_->token() + "\r\n");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
  // ü is the two bytes C3 BC in UTF-8. The plain filename replaces each byte, which gives two
  // underscores, while filename* keeps the name percent-encoded.
  EXPECT_NE(first.find("\r\nContent-Disposition: attachment; filename=\"NX7 log __.txt\"; "
                       "filename*=UTF-8''NX7%20log%20%C3%BC.txt\r\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.substr(first.size() - 14), "line 1\r\nline 2");
  httplib::Client cli("127.0.0.1", port_);
  auto second = cli.Get(url.c_str(), bearer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  // Without the token the answer is 401 even though the file is gone, so the token check comes
  // before the lookup.
  auto stranger = cli.Get(url.c_str());
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
}

TEST_F(ServeTest, StopEndsStreamsAndDialogsAndRemovesFolder) {
  // Kept in a local variable so the path can still be checked after the host has stopped.
  fs::path folder = host_->folder();
  ASSERT_TRUE(fs::is_directory(folder));
  auto sse = std::make_unique<SseReader>(port_, bearer());
  ASSERT_TRUE(sse->waitOpen());
  json answer;
  std::jthread caller([&] { answer = call("Open", json::array({16})); });
  ASSERT_TRUE(sse->dialogEvent("open").is_object());
  // Stopping answers the open dialog as if it had been cancelled, so the blocked call ends with a
  // null result instead of hanging, and that answer still reaches the client.
  host_->stop();
  caller.join();
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_FALSE(fs::exists(folder));
  sse.reset();
}

TEST_F(ServeTest, HungReadAnswersAfterTheLimitAndRunsOnce) {
  // The gate is closed, so the handler stays blocked after this call has been answered at the read
  // limit.
  json first = call("Devices", json::array());
  EXPECT_EQ(first, (json{{"ok", false}, {"error", "Devices did not answer in time"}}));
  // The next refresh waits for the read still running instead of starting another.
  EXPECT_EQ(call("Devices", json::array()), first);
  // Two calls were answered but the handler was entered once, so the second call joined the read
  // already running.
  EXPECT_EQ(entered("Devices"), 1);
  openGate();
  EXPECT_EQ(call("Devices", json::array()), (json{{"ok", true}, {"result", "Devices done"}}));
}

TEST_F(ServeTest, CallsThatActAreNeverCutShort) {
  json answer;
  std::jthread caller([&] { answer = call("Act", json::array()); });
  {
    // Waiting releases the mutex, so the handler can enter and count itself. The sleep below
    // therefore starts only when Act is running.
    std::unique_lock lk(gateMu_);
    gateCv_.wait(lk, [&] { return entered_["Act"] == 1; });
  }
  // The handler treats Act and Devices alike, so it is the host that lets this one run on past the
  // limit.
  std::this_thread::sleep_for(900ms);  // three read limits
  openGate();
  caller.join();
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", "Act done"}}));
}

TEST_F(ServeTest, EventStreamsAreCappedAndSlotsComeBack) {
  const std::string auth = "Authorization: Bearer " + host_->token() + "\r\n";
  std::vector<std::unique_ptr<SseReader>> streams;
  // Eight streams fill the cap, and the ninth below is refused with 429.
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<SseReader>(port_, bearer()));
    ASSERT_TRUE(streams.back()->waitOpen()) << i;
  }
  EXPECT_EQ(statusOf(port_, "/api/events", auth), 429);
  // Calls still find a worker.
  EXPECT_EQ(call("Echo", json::array({1})), (json{{"ok", true}, {"result", {1}}}));
  streams.pop_back();  // a page went away
  // The server notices at its next keep-alive and frees the slot.
  bool reopened = false;
  // Tries for about ten seconds, since the slot is freed only after the server notices the loss. A
  // refused stream makes waitOpen return false.
  for (int i = 0; i < 100 && !reopened; ++i) {
    SseReader again(port_, bearer());
    reopened = again.waitOpen();
    if (!reopened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reopened);
}

TEST_F(ServeTest, UploadNamesAreDecodedOnce) {
  // "100%2541.vlm" shows a second decoding: once gives "100%41.vlm", twice would give "100A.vlm".
  // "bad%2" ends in the middle of an escape and is refused.
  struct Case {
    const char* sent;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"50%25.vlm", "50%.vlm"},
      {"100%2541.vlm", "100%41.vlm"},
      {"..%2Fbig%20one.vlm", "big one.vlm"},
      {"%C3%BC.vlm", "\xC3\xBC.vlm"},
      {"bad%2", nullptr},
  };
  for (const auto& c : cases) {
    SseReader sse(port_, bearer());
    ASSERT_TRUE(sse.waitOpen()) << c.sent;
    json answer;
    std::jthread caller([&] { answer = call("Open", json::array({16})); });
    json ev = sse.dialogEvent("open");
    std::string base = "/api/dialog/" + std::to_string(ev["id"].get<uint64_t>());
    auto h = bearer();
    h.emplace("X-File-Name", c.sent);
    auto r = post(base, "x", h);
    ASSERT_TRUE(r) << c.sent;
    if (!c.stored) {
      EXPECT_EQ(r->status, 400) << c.sent;
      EXPECT_EQ(json::parse(r->body)["error"], "invalid X-File-Name");
      // A refused name leaves the dialog open, so cancelling still works with 200. It is also
      // needed here: without it the caller would go on waiting and the join would block.
      ASSERT_EQ(post(base + "/cancel", "", bearer())->status, 200);
      caller.join();
      EXPECT_EQ(answer["result"], nullptr);
      continue;
    }
    EXPECT_EQ(r->status, 200) << c.sent << " " << r->body;
    caller.join();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(fs::path(answer["result"]["path"].get<std::string>()).filename(), c.stored) << c.sent;
  }
}

TEST_F(ServeTest, CancelDuringUploadKeepsNoFile) {
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitOpen());
  json answer;
  std::jthread caller([&] { answer = call("Open", json::array({16})); });
  json ev = sse.dialogEvent("open");
  std::string base = "/api/dialog/" + std::to_string(ev["id"].get<uint64_t>());
  // A plain socket is used because the upload has to pause halfway: the headers announce 16 bytes
  // and only 8 are sent.
  int fd = connectFrom(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST " + base + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nAuthorization: Bearer " + host_->token() +
                              "\r\nX-File-Name: half.vlm\r\nContent-Length: 16\r\nConnection: close\r\n\r\n01234567"));
  // The upload has begun once its file exists.
  for (int i = 0; i < 200 && filesUnder(host_->folder()).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  // The upload's subfolder and the file in it.
  ASSERT_EQ(filesUnder(host_->folder()).size(), 2u);
  // The cancel wins over the upload in progress: the call ends with null right away, without
  // waiting for the missing bytes.
  auto cancelled = post(base + "/cancel", "", bearer());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  caller.join();
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", nullptr}}));
  // These 8 bytes complete the 16 announced, so the upload itself is whole and the 409 comes from
  // the cancel alone.
  ASSERT_TRUE(sendAll(fd, "89abcdef"));
  std::string reply = readToEnd(fd);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 409 ", 0), 0u) << reply;
  // Both the partial file and its subfolder must be gone.
  EXPECT_EQ(filesUnder(host_->folder()), std::vector<fs::path>{});
}

TEST_F(ServeTest, FailedUploadsLeaveNoFolder) {
  // The limit is 16 bytes: 17 are refused and exactly 16 are accepted. After the accepted upload
  // it is the handler's consumed call that clears the file away.
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {{"declared too large", std::string(17, 'x'), 413}, {"read", std::string(16, 'x'), 200}};
  for (const auto& c : cases) {
    SseReader sse(port_, bearer());
    ASSERT_TRUE(sse.waitOpen());
    json answer;
    std::jthread caller([&] { answer = call("Open", json::array({16})); });
    json ev = sse.dialogEvent("open");
    auto h = bearer();
    h.emplace("X-File-Name", "a.vlm");
    auto r = post("/api/dialog/" + std::to_string(ev["id"].get<uint64_t>()), c.body, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.what;
    caller.join();
    EXPECT_EQ(filesUnder(host_->folder()), std::vector<fs::path>{}) << c.what;
  }
}

// Shortens the time a saved file waits for its download. The override takes effect because tune is
// called from SetUp and not from a constructor.
class ServeKeepTest : public ServeTest {
  void tune(Options& o) override { o.fileKeep = 300ms; }
};

TEST_F(ServeKeepTest, SavesNobodyCollectsAreRemoved) {
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitOpen());
  json answer;
  std::jthread caller([&] { answer = call("Save", json::array({"a.txt", "text"})); });
  json ev = sse.dialogEvent("save");
  ASSERT_EQ(post("/api/dialog/" + std::to_string(ev["id"].get<uint64_t>()), "", bearer())->status, 200);
  caller.join();
  EXPECT_EQ(answer["result"], true);
  json dl = sse.dialogEvent("download");
  // Polls for up to ten seconds, as the removal happens some time after the 300 ms have passed.
  for (int i = 0; i < 200 && !filesUnder(host_->folder()).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(filesUnder(host_->folder()), std::vector<fs::path>{});
  httplib::Client cli("127.0.0.1", port_);
  auto late = cli.Get(dl["url"].get<std::string>().c_str(), bearer());
  ASSERT_TRUE(late);
  // An expired download answers like one already collected.
  EXPECT_EQ(late->status, 404);
}

TEST_F(ServeTest, FoldersOfEarlierRunsAreRemovedAtStart) {
  // The name starts with "nx7-serve-", the same prefix as a host's own folder, and no running host
  // holds it.
  fs::path stale = fs::temp_directory_path() / "nx7-serve-crashed";
  fs::create_directories(stale / "d1");
  ASSERT_TRUE(core::writeOwnerFile(stale / "d1" / "left.vlm", "x"));
  // The link has the matching prefix but points to the running host's folder. Following it during
  // the clean-up would delete files still in use.
  fs::path other = fs::temp_directory_path() / "nx7-serve-notmine-link";
  fs::create_directory_symlink(host_->folder(), other);
  Host second;
  // The clean-up is part of bind; this second host is never started.
  ASSERT_TRUE(second.bind());
  EXPECT_FALSE(fs::exists(stale));
  // A running copy's folder stays, and so does whatever is no folder of ours.
  EXPECT_TRUE(fs::is_directory(host_->folder()));
  EXPECT_TRUE(fs::is_symlink(other));
  EXPECT_TRUE(fs::is_directory(second.folder()));
  EXPECT_EQ(second.folder().filename().string().rfind("nx7-serve-", 0), 0u);
  // Removes the link itself and leaves the folder it points to.
  fs::remove(other);
}

TEST_F(ServeTest, HeadersBeyondTheLimitAreRefusedBeforeTheToken) {
  struct Case {
    const char* what;
    // At 65536 lines the request comes to more than 60 MiB, while 8 lines stay within the limit.
    size_t lines;  // header lines of 1 KiB after the Host line
    const char* status;
  } cases[] = {{"ordinary headers", 8, "HTTP/1.1 401 "}, {"endless header lines", 1 << 16, "HTTP/1.1 431 "}};
  for (const auto& c : cases) {
    int fd = connectFrom(port_);
    ASSERT_GE(fd, 0);
    std::string reply;
    // Reads while the headers are still being sent, because the server may answer and close long
    // before the last line. Sending then fails and ends the loop below.
    std::jthread reader([&] { reply = readToEnd(fd); });
    sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
    std::string line = std::string(1000, 'a') + "\r\n";
    size_t sent = 0;
    while (sent < c.lines && sendAll(fd, "X-Pad-" + std::to_string(sent) + ": " + line)) ++sent;
    sendAll(fd, "Connection: close\r\n\r\n");
    reader.join();
    ::close(fd);
    // Neither request carries a token. The 401 shows that ordinary headers get as far as the token
    // check, and the 431 that the size limit applies before it.
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply.substr(0, 200);
  }
}

// Brings the deadline for receiving a request down to one second, so the tests can wait past it.
class ServeDeadlineTest : public ServeTest {
  void tune(Options& o) override { o.requestTimeout = 1s; }
};

TEST_F(ServeDeadlineTest, SlowRequestHeadersAreCutOff) {
  struct Case {
    const char* what;
    std::chrono::milliseconds every;  // 0: send nothing at all
  } cases[] = {{"silent", 0ms}, {"one byte at a time", 100ms}};
  for (const auto& c : cases) {
    int fd = connectFrom(port_);
    ASSERT_GE(fd, 0);
    std::string reply;
    // Set by the reader thread and checked by the sending loop, so sending stops as soon as the
    // server has closed.
    std::atomic<bool> ended{false};
    std::jthread reader([&] {
      reply = readToEnd(fd);
      ended = true;
    });
    // 300 bytes at 100 ms take 30 s, far beyond the deadline; a reset ends the loop early.
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: " +
                          std::string(250, 's') + "\r\n\r\n";
    // The silent case skips sending entirely and only waits for the server to close.
    if (c.every > 0ms) {
      for (size_t i = 0; i < request.size() && !ended; ++i) {
        if (!sendAll(fd, request.substr(i, 1))) break;
        std::this_thread::sleep_for(c.every);
      }
    }
    reader.join();
    ::close(fd);
    EXPECT_TRUE(ended) << c.what;
    // If the server kept the connection open, the 20 s read limit would have put this word into
    // the reply.
    EXPECT_EQ(reply.find("timeout"), std::string::npos) << c.what;
    EXPECT_EQ(reply.find(" 200 "), std::string::npos) << c.what << ": " << reply;
  }
  // After cutting off slow clients the host must still serve an ordinary one.
  EXPECT_EQ(getFrom(port_, "127.0.0.1"), 200);
}

TEST_F(ServeDeadlineTest, CallsLongerThanTheDeadlineStillAnswer) {
  json answer;
  std::jthread caller([&] { answer = call("Act", json::array()); });
  {
    std::unique_lock lk(gateMu_);
    gateCv_.wait(lk, [&] { return entered_["Act"] == 1; });
  }
  // The deadline is 1 s and applies to receiving the request. Time spent in the method must not
  // count, or this call would be cut off.
  std::this_thread::sleep_for(2500ms);  // past both the header deadline and the idle limit
  openGate();
  caller.join();
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", "Act done"}}));
}

// Small limits, so a few connections reach them: 3 from one address and 5 altogether.
class ServeConnLimitTest : public ServeTest {
  void tune(Options& o) override {
    o.maxPerClient = 3;
    o.maxConnections = 5;
  }
};

TEST_F(ServeConnLimitTest, ConnectionsPerClientAndInTotalAreCapped) {
  std::vector<int> held;
  // A failed ASSERT in here leaves only this lambda, not the test.
  auto hold = [&](const char* from) {
    int fd = connectFrom(port_, from);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  };
  // These connections send nothing; an open connection counts even without a request.
  for (int i = 0; i < 3; ++i) hold("127.0.0.1");
  EXPECT_EQ(getFrom(port_, "127.0.0.1"), -1) << "a fourth from one client";
  EXPECT_EQ(getFrom(port_, "127.0.0.2"), 200) << "another client";
  // Now 3 + 2 = 5 connections are held. The next one comes from a new address with none of its
  // own, so only the total can refuse it.
  hold("127.0.0.2");
  hold("127.0.0.2");
  EXPECT_EQ(getFrom(port_, "127.0.0.3"), -1) << "a sixth in total";
  ::close(held.front());
  // Taken out of the list so the closing loop at the end does not close the same descriptor twice.
  // With it gone, 2 from this address and 4 in total leave room under both limits.
  held.erase(held.begin());
  // The server notices the closed connection and gives its place to the next.
  int status = -1;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = getFrom(port_, "127.0.0.1");
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  for (int fd : held) ::close(fd);
}

TEST_F(ServeTest, DialogAnswersPassWhileEveryCallWaits) {
  SseReader sse(port_, bearer());
  ASSERT_TRUE(sse.waitOpen());
  constexpr int kCalls = 32;  // every call slot
  // Sized before the threads start: each writes its own element, and the vector must not move its
  // storage meanwhile.
  std::vector<json> answers(kCalls);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCalls; ++i) callers.emplace_back([&, i] { answers[i] = call("Open", json::array({16})); });
  std::vector<uint64_t> ids;
  ASSERT_TRUE(sse.waitFor([&](const std::vector<Frame>& fs) {
    // The condition may be checked several times against the frames so far, so the list starts
    // afresh each time to avoid counting a dialog twice.
    ids.clear();
    for (const auto& f : fs)
      if (f.event == "dialog" && f.data["kind"] == "open") ids.push_back(f.data["id"].get<uint64_t>());
    return ids.size() == kCalls;
  }));
  // One call beyond the 32 waiting is refused with an error at once and is not queued.
  EXPECT_EQ(call("Echo", json::array({1})), (json{{"ok", false}, {"error", "too many calls at once"}}));
  // Dialog answers must get through without a free call slot. If they needed one, the waiting
  // calls could never end.
  for (uint64_t id : ids) {
    auto r = post("/api/dialog/" + std::to_string(id) + "/cancel", "", bearer());
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->status, 200) << id;
  }
  // Destroying the threads joins them, so every answer is complete before it is read.
  callers.clear();
  for (const auto& a : answers) EXPECT_EQ(a, (json{{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(call("Echo", json::array({1})), (json{{"ok", true}, {"result", {1}}}));
}

TEST(ServeListen, ParsesAddresses) {
  // An IPv6 address needs brackets, since the port could not be told apart in "::1:80". Ports run
  // from 0 to 65535 with nothing after the digits, and an empty host is refused.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"localhost:0", true, "localhost", 0},
      {"[::1]:9000", true, "::1", 9000},           {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},                 {"::1:80", false, "", 0},
      {":80", false, "", 0},                       {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},              {"127.0.0.1:80x", false, "", 0},
      {"[::1:80", false, "", 0},                   {"[nothost]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseListen(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), std::string("invalid listen address \"") + c.text + "\": expected HOST:PORT");
      continue;
    }
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
  EXPECT_TRUE(isLoopback("127.0.0.1"));
  // The whole 127 range counts as loopback, not just 127.0.0.1.
  EXPECT_TRUE(isLoopback("127.1.2.3"));
  EXPECT_TRUE(isLoopback("::1"));
  EXPECT_TRUE(isLoopback("localhost"));
  EXPECT_FALSE(isLoopback("0.0.0.0"));
  EXPECT_FALSE(isLoopback("192.168.1.2"));
  EXPECT_TRUE(isWildcard("::"));
  // The reverse of parseListen: brackets are added only around an IPv6 address.
  EXPECT_EQ(authority("::1", 80), "[::1]:80");
  EXPECT_EQ(authority("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(ServeBind, RefusesBusyPort) {
  Host a;
  // Binding alone takes the port; the host need not be started for the second one to fail.
  ASSERT_TRUE(a.bind());
  Options o;
  o.listen.port = a.port();
  Host b(o);
  auto r = b.bind();
  ASSERT_FALSE(r);
  // Only the beginning is compared; the reason that follows the last colon is left open.
  EXPECT_EQ(r.error().message().rfind("cannot listen on 127.0.0.1:" + std::to_string(a.port()) + ": ", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace nx7::shell::serve
