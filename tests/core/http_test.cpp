// The shared HTTP exchange against a scripted server on a loopback socket.
#include "loopback_listener.h"
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nx7::core::http {
namespace {

using std::chrono::milliseconds;

// One connection at a time: reads a request (head and a body of its Content-Length),
// remembers it and lets the script write the answer.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::string& request, std::stop_token st)>;

  // The thread starts in the constructor body, once the members it uses exist.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  std::string url(const std::string& path = "/") const { return listen_.url(path); }
  // Hands out a copy under the lock, because the server thread may append while a test reads.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int accepted() const { return accepted_.load(); }

  // Writes all of s unless the peer went away.
  static bool send(int fd, std::string_view s) {
    // A send may take only part of the text, so the loop drops what went out and goes on with the
    // rest. MSG_NOSIGNAL makes a closed peer an error return here; without it SIGPIPE could end
    // the whole test program.
    while (!s.empty()) {
      const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  // Holds the answer back until the client goes away or the test ends.
  static void hold(int fd, std::stop_token st) {
    char buf[256];
    // The short poll lets the loop look at the stop token about every 10 ms. Bytes that still
    // arrive are read and thrown away; a read of zero or less means the client has closed, which
    // ends the hold.
    while (!st.stop_requested()) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 10) > 0 && read(fd, buf, sizeof buf) <= 0) return;
    }
  }

 private:
  // The outer loop takes a connection, the inner one serves its requests until it ends. A second
  // client waits in the listener's backlog meanwhile, so a script that holds one connection keeps
  // later ones from being served.
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_.fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(listen_.fd, nullptr, nullptr);
      if (c < 0) continue;
      // Counts connections, not requests: two requests over a reused connection leave it at 1.
      ++accepted_;
      // Several requests may come over one connection.
      while (!st.stop_requested()) {
        std::string req = readRequest(c, st);
        // An empty text is readRequest's sign that the client closed or the test is ending; a real
        // request has at least its head.
        if (req.empty()) break;
        {
          // The request is recorded before the script runs, so a test can see it arrive while its
          // answer is held back. The lock ends with this block: held during the script, it would
          // block requests() for as long as the script waits.
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        script_(c, req, st);
      }
      close(c);
    }
  }
  // Collects bytes until the head and the announced body are there. Whatever has been read by then
  // is returned as one request, so the client must wait for an answer before it sends the next one
  // over the same connection.
  static std::string readRequest(int c, std::stop_token st) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (!st.stop_requested()) {
      const auto end = req.find("\r\n\r\n");
      // The wanted size is worked out once, when the blank line first shows up. It is the head
      // with its four closing bytes plus Content-Length: for the body {"a":1} that is the head and
      // 7 bytes. Without the header the request ends with its head.
      if (end != std::string::npos && want == std::string::npos) {
        want = end + 4;
        const auto at = req.find("Content-Length: ");
        // The header must stand before the end of the head, so the same words inside a body don't
        // count. 16 is the length of "Content-Length: " with its space.
        if (at != std::string::npos && at < end) want += std::stoul(req.substr(at + 16));
      }
      if (want != std::string::npos && req.size() >= want) return req;
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 20) <= 0) continue;
      const auto n = read(c, buf, sizeof buf);
      // A client that leaves in the middle of a request yields an empty text, and the part already
      // read is not recorded.
      if (n <= 0) return {};
      req.append(buf, size_t(n));
    }
    return {};
  }

  Script script_;
  ::nx7::testing::LoopbackListener listen_{4};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Must stay the last member: it is destroyed first, and a jthread then requests stop and joins,
  // so the listener, the lock and the list outlive the thread that uses them.
  std::jthread thread_;
};

// Many connections at once on one thread: holds every answer until `gather` requests
// wait together, then answers each waiting request and from then on every request at
// once; counts the connections the client still keeps open.
class GatheringServer {
 public:
  explicit GatheringServer(size_t gather) : gather_(gather) {
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  std::string url() const { return listen_.url(); }
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool waiting = false;
  };
  // One thread polls the listener and all connections, so many requests can wait at the same time.
  // The poll list is rebuilt each round with the listener at index 0 and conns[i - 1] at index i.
  void serve(std::stop_token st) {
    std::vector<Conn> conns;
    while (!st.stop_requested()) {
      std::vector<pollfd> p{{listen_.fd, POLLIN, 0}};
      for (const auto& c : conns) p.push_back({c.fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (const int c = accept(listen_.fd, nullptr, nullptr); c >= 0) {
          // The new connection goes to the end and has no entry in this round's poll list, so the
          // indexes below still fit; it is first read in the next round.
          conns.push_back({c});
          ++accepted_;
          ++open_;
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        Conn& c = conns[i - 1];
        char buf[4096];
        const auto n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          close(c.fd);
          // Only marked here and erased after the loop, since erasing at once would shift the
          // connections that the remaining poll entries refer to.
          c.fd = -1;
          --open_;
          continue;
        }
        c.in.append(buf, size_t(n));
        if (const auto end = c.in.find("\r\n\r\n"); end != std::string::npos) {
          // Only the head is taken off, so this server suits requests without a body, such as the
          // GETs sent to it here.
          c.in.erase(0, end + 4);
          c.waiting = true;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
      const auto waiting = std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return c.waiting; });
      // Zero opens the gate for good. With 8 to gather, seven waiting requests get nothing; the
      // eighth sets this to 0, all eight are answered below, and a later single request is
      // answered in the round that completes it.
      if (size_t(waiting) >= gather_) gather_ = 0;
      if (gather_ > 0) continue;
      for (auto& c : conns) {
        if (!c.waiting) continue;
        c.waiting = false;
        ScriptedServer::send(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    }
    for (const auto& c : conns) close(c.fd);
  }

  size_t gather_;
  ::nx7::testing::LoopbackListener listen_{64};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  // Last for the same reason as in ScriptedServer: it is stopped and joined before the members its
  // loop uses are destroyed.
  std::jthread thread_;
};

// Each header line in extra must bring its own line end, because the blank line that closes the
// head follows directly. The length is counted from the body, so the client knows where the answer
// ends and can keep the connection.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

const Context bg = Context::background();

TEST(HttpExchange, SendsMethodHeadersAndBodyAndReturnsTheAnswerOfAnyStatus) {
  ScriptedServer server([](int fd, const std::string& req, std::stop_token) {
    if (req.starts_with("GET")) {
      ScriptedServer::send(fd, answer(302, "moved", "Location: /elsewhere\r\n"));
    } else {
      ScriptedServer::send(fd, answer(403, R"({"ok":false})"));
    }
  });
  auto t = Transport::Make();
  Request get;
  get.url = server.url("/a?b=1");
  get.userAgent = "UA/1";
  get.headers = {{"X-One", "1"}};
  auto r = t->exchange(bg, get);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);  // never followed
  EXPECT_EQ(r->location, "/elsewhere");
  EXPECT_EQ(r->contentLength, 5);
  EXPECT_EQ(r->body, "moved");
  EXPECT_FALSE(r->cut);

  // No method is set on either request: the one without a body is expected to go out as GET, this
  // one as POST.
  Request post;
  post.url = server.url("/p");
  post.body = "{\"a\":1}";
  post.headers = {{"Content-Type", "application/json"}};
  r = t->exchange(bg, post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"ok":false})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("GET /a?b=1 HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("\r\nUser-Agent: UA/1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("\r\nX-One: 1\r\n"), std::string::npos);
  EXPECT_TRUE(seen[1].starts_with("POST /p HTTP/1.1\r\n")) << seen[1];
  EXPECT_NE(seen[1].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // With an Expect header a client may wait for an interim answer before it sends the body, and
  // this server answers only after the whole body is in.
  EXPECT_EQ(seen[1].find("Expect:"), std::string::npos);
  EXPECT_TRUE(seen[1].ends_with("\r\n\r\n{\"a\":1}"));
  // Both over one connection.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(t->connectionsOpened(), 1u);
}

TEST(HttpExchange, ReadsTheBodyUpToTheLimitAndDropsTheRest) {
  const std::string big(1 << 20, 'x');
  ScriptedServer server([&](int fd, const std::string&, std::stop_token) { ScriptedServer::send(fd, answer(200, big)); });
  auto t = Transport::Make();
  struct Case {
    size_t limit;
    bool viaCallback;
    size_t want;
    bool cut;
  };
  // A limit equal to the body's size cuts nothing, while 65536 of 1048576 bytes does. Zero means
  // no body at all, not "no limit", and still counts as cut.
  for (const Case c : {Case{65536, false, 65536, true}, Case{65536, true, 65536, true}, Case{big.size(), false, big.size(), false},
                       Case{0, false, 0, true}}) {
    Request req;
    req.url = server.url();
    req.limit = c.limit;
    size_t delivered = 0;
    if (c.viaCallback) {
      req.data = [&](std::string_view piece) -> Result<> {
        delivered += piece.size();
        return {};
      };
    }
    auto r = t->exchange(bg, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.viaCallback ? delivered : r->body.size(), c.want) << c.limit;
    EXPECT_EQ(r->cut, c.cut) << c.limit;
    if (c.viaCallback) {
      EXPECT_TRUE(r->body.empty());
    }
  }
}

TEST(HttpExchange, ACallbackErrorEndsTheExchangeUnchanged) {
  ScriptedServer server([](int fd, const std::string&, std::stop_token) { ScriptedServer::send(fd, answer(200, "body")); });
  auto t = Transport::Make();
  Request req;
  req.url = server.url();
  req.start = [](const Head& h) -> Result<> { return fail("refused at " + std::to_string(h.status)); };
  auto r = t->exchange(bg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused at 200");

  // With start still set, the exchange would end at the head again and never reach the data
  // callback.
  req.start = nullptr;
  req.data = [](std::string_view piece) -> Result<> { return fail("piece " + std::string(piece)); };
  r = t->exchange(bg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "piece body");
}

TEST(HttpExchange, TimeLimitsAndTheContextEndAWaitingExchange) {
  // The head never comes, or the head comes and the body never ends.
  ScriptedServer server([](int fd, const std::string& req, std::stop_token st) {
    // Three of the ten announced bytes are sent, so the client keeps waiting for the other seven
    // until a limit ends it.
    if (req.starts_with("GET /body")) ScriptedServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    ScriptedServer::hold(fd, st);
  });
  auto t = Transport::Make();

  Request head;
  head.url = server.url("/head");
  head.head = milliseconds(50);
  auto r = t->exchange(bg, head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kHeaderTimeout);

  Request whole;
  whole.url = server.url("/body");
  whole.head = milliseconds(50);  // met: the head comes at once
  whole.whole = milliseconds(100);
  r = t->exchange(bg, whole);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

  Request none;
  none.url = server.url("/head");
  r = t->exchange(bg.withTimeout(milliseconds(50)), none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDeadline)) << r.error().message();

  // Cancelling wakes the wait at once, whatever limits are left.
  const auto c = bg.withCancel();
  // Counts the three requests above and the one sent below, so the cancel comes only when the
  // server has read the fourth and the exchange is waiting for its answer. The hour set below
  // rules out its own limit as the cause of the end.
  std::jthread canceller([&] {
    while (server.requests().size() < 4) std::this_thread::sleep_for(milliseconds(2));
    c.cancel();
  });
  none.whole = std::chrono::hours(1);
  r = t->exchange(c, none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCancelled));
  EXPECT_EQ(r.error().message(), "cancelled");

  // An ended context sends nothing.
  r = t->exchange(c, none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCancelled));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpExchange, ABurstOfParallelRequestsLeavesFewIdleConnections) {
  constexpr int kBurst = 8;
  GatheringServer server(kBurst);
  auto t = Transport::Make();
  Request req;
  req.url = server.url();
  req.whole = std::chrono::seconds(20);
  {
    // The server answers none until all of them wait: each runs on a handle of its own.
    std::vector<std::jthread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&] {
        if (auto r = t->exchange(bg, req); r && r->body == "ok") ++ok;
      });
    }
    // Joins all clients before the count is read. It also has to happen inside this block: ok is
    // declared after the vector and would be destroyed before threads that still count on it.
    clients.clear();
    ASSERT_EQ(ok.load(), kBurst);
  }
  EXPECT_EQ(server.accepted(), kBurst);
  EXPECT_EQ(t->connectionsOpened(), uint64_t(kBurst));

  // The handles beyond the kept ones went with their connections.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server notices closed connections in its own time, so the test polls for up to ten seconds
  // instead of checking once.
  while (server.open() > int(kIdleKept) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(server.open(), int(kIdleKept));

  // One request after another still reuses a kept connection.
  for (int i = 0; i < 3; ++i) {
    // The gate is open since the burst, so a lone request gets its answer. The unchanged counts
    // below show that no new connection was made.
    auto r = t->exchange(bg, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.accepted(), kBurst);
  EXPECT_EQ(t->connectionsOpened(), uint64_t(kBurst));
  EXPECT_EQ(server.open(), int(kIdleKept));
}

TEST(HttpExchange, NoServerAndUnreadableCertificatesFail) {
  // A port nobody listens on: take one and close it again.
  std::string url;
  {
    ScriptedServer gone([](int, const std::string&, std::stop_token) {});
    url = gone.url();
  }
  Request req;
  req.url = url;
  auto r = Transport::Make()->exchange(bg, req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());

  // The request still points at the dead port, yet the error named is the certificates': that
  // problem is reported ahead of any failure to connect.
  auto t = Transport::Make({.extraCA = "not a certificate"});
  EXPECT_EQ(t->problem(), "the extra CA certificates are unreadable");
  r = t->exchange(bg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the extra CA certificates are unreadable");
}

}  // namespace
}  // namespace nx7::core::http
