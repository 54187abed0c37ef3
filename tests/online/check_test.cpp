// Fetching and proving the firmware catalog from the simulated update server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "loopback_listener.h"
#include "core/encoding.h"
#include "online_fixture.h"

namespace nx7::online {
namespace {

using sim::UpdateServer;
using Fault = UpdateServer::Fault;
using testing::firmwareCatalog;
using testing::OnlineTest;

// Sixty-four characters give this the length of a hex SHA-256. The tests using it call Check with
// no package on the server, so it need not match any file.
const std::string kSha = std::string(64, 'c');

// The catalog padded with blanks after its JSON to exactly `size` bytes.
std::string paddedCatalog(size_t size) {
  std::string json = firmwareCatalog("nx7.vlm", 4096, kSha);
  // resize would cut the JSON short if size were below its length, so callers must pass at least
  // that. Blanks after the closing brace are legal JSON whitespace, and publish signs the padded
  // text as a whole.
  json.resize(size, ' ');
  return json;
}

TEST_F(OnlineTest, CheckReturnsTheProvenCatalogAndAsksWithItsHeadersOverOneConnection) {
  publish(firmwareCatalog("nx7-2.1.0.vlm", 4096, kSha));
  const auto m = client().Check(ctx);
  // The assertion leaves the test before m is dereferenced below; on an error there would be no
  // catalog to read.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Release.Sequence, 3);
  ASSERT_NE(Firmware(*m), nullptr);
  EXPECT_EQ(Firmware(*m)->URL, "nx7-2.1.0.vlm");
  EXPECT_EQ(FirmwareVersion(*Firmware(*m)), "2.1.0");

  // The requests are compared by position, which also pins the order: the catalog is fetched
  // first, then its signature.
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, folder + "manifest.json");
  EXPECT_EQ(seen[1].path, folder + "manifest.json.sig");
  for (const auto& r : seen) {
    EXPECT_EQ(r.userAgent, "VLM-NX7-ControlPanel/2.0.0");
    EXPECT_EQ(r.cacheControl, "no-cache");
  }
  // Both files came over one connection, and a second check reuses it.
  EXPECT_EQ(http->connectionsOpened(), 1u);
  // client() builds a new Client on each call, so an unchanged count shows that the open
  // connection belongs to the shared Http and not to the Client.
  ASSERT_TRUE(client().Check(ctx));
  EXPECT_EQ(http->connectionsOpened(), 1u);
}

// A caller can tell an empty channel from a failure by kNoCatalog. With nothing published the
// first fetch gives that error, with the full address in its text.
TEST_F(OnlineTest, AnAbsentCatalogIsRecognisableAndAnAbsentSignatureIsNot) {
  auto r = client().Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNoCatalog));
  EXPECT_EQ(r.error().message(), base + "manifest.json: no catalog published at this address");

  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  // publish put both files, so now the catalog arrives and the signature does not. The inner text
  // is the same not-found text, but the wrapped error must not match kNoCatalog, or an unsigned
  // catalog would pass for an empty channel.
  server->remove(folder + "manifest.json.sig");
  r = client().Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kNoCatalog));
  EXPECT_EQ(r.error().message(),
            "release information is not signed: " + base + "manifest.json.sig: no catalog published at this address");
}

// Each row publishes a catalog, optionally puts one fault on one of the two files, and compares
// the whole error text. publish signs whatever text it is given, so the rows with a wrong channel,
// product or file name get past the signature and fail on their content.
TEST_F(OnlineTest, CatalogFaultsGiveTheirTexts) {
  struct Case {
    const char* what;
    std::string catalog;
    std::string path;  // a fault on this file, when set
    UpdateServer::FaultSpec fault;
    std::string want;  // empty: accepted
  };
  // The limit itself is allowed: the first row passes with kCatalogLimit bytes, and one byte more
  // is refused.
  UpdateServer::FaultSpec oversize{.fault = Fault::Oversize, .size = kCatalogLimit + 1};
  UpdateServer::FaultSpec oversizeSig{.fault = Fault::Oversize, .size = kSignatureLimit + 1};
  // At exactly the limit the signature is read and fails at the proof, while one byte more fails
  // as too large. The two different texts show on which side of the limit each case falls.
  UpdateServer::FaultSpec exactSig{.fault = Fault::Oversize, .size = kSignatureLimit};
  // The entries are equal down to the url, yet two matches still count as ambiguous. They also
  // lack size and sha256, and the expected text names the ambiguity rather than the missing
  // members.
  const std::string twoFirmware = R"({"schema":1,"product":"vlm-nx7","channel":"production","release":{"artifacts":[)"
                                  R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"a.vlm"},)"
                                  R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"a.vlm"}]}})";
  const Case cases[] = {
      {"exactly at the limit", paddedCatalog(kCatalogLimit), "", {}, ""},
      {"one byte over", paddedCatalog(kCatalogLimit), "manifest.json", oversize, "release information too large"},
      // 256 bytes are read, but blanks after the envelope are not its canonical form.
      {"signature at its limit", firmwareCatalog("nx7.vlm", 4096, kSha), "manifest.json.sig", exactSig,
       "release information signature is invalid or its key is not trusted"},
      {"signature one byte over", firmwareCatalog("nx7.vlm", 4096, kSha), "manifest.json.sig", oversizeSig,
       "release information is not signed: release information too large"},
      {"altered signature", firmwareCatalog("nx7.vlm", 4096, kSha), "manifest.json.sig", {.fault = Fault::BadSignature},
       "release information signature is invalid or its key is not trusted"},
      {"beta catalog in the production folder", firmwareCatalog("nx7.vlm", 4096, kSha, "beta"), "", {},
       R"(signed catalog channel "beta" differs from selected channel "production")"},
      {"desktop catalog", R"({"schema":1,"product":"vlm-nx7-control-panel","channel":"production"})", "", {},
       R"(release information has an unknown format (schema 1, product "vlm-nx7-control-panel"))"},
      {"two equal firmware packages", twoFirmware, "", {},
       "release information is ambiguous (several firmware packages)"},
      {"not JSON", "schema=1\n", "", {}, "release information unreadable: invalid JSON at byte 1"},
      {"bad file name", firmwareCatalog("../nx7.vlm", 4096, kSha), "", {},
       R"(release information: invalid firmware file name "../nx7.vlm")"},
      {"server error", firmwareCatalog("nx7.vlm", 4096, kSha), "manifest.json", {.fault = Fault::Status, .status = 503},
       base + "manifest.json: HTTP 503"},
  };
  for (const auto& c : cases) {
    // The server lives for the whole test, so a fault left from the previous row would spoil this
    // one.
    server->clearFaults();
    publish(c.catalog);
    // An empty path means the row has no fault, and its default FaultSpec is not used.
    if (!c.path.empty()) server->fault(folder + c.path, c.fault);
    const auto r = client().Check(ctx);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
      // None of these failures may look like an empty channel, not even the HTTP 503 on the
      // catalog itself.
      EXPECT_FALSE(r.error().is(kNoCatalog)) << c.what;
    }
  }
}

// The keys are an argument of For, so clients with different trust can share one Http. The catalog
// here is correctly signed, and only the key store decides that it is refused.
TEST_F(OnlineTest, OnlyTheKeysGivenProveACatalog) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  // The compiled production store alone does not hold the test key.
  const auto r = http->For(source, "firmware", sysbundle::CompiledKeys()).Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "release information signature is invalid or its key is not trusted");
}

TEST_F(OnlineTest, RedirectsAreFollowedOnlyWithinTheCatalogFolder) {
  const std::string port = std::to_string(server->port());
  // The same text is served at every address, so the signature published for manifest.json also
  // fits moved.json when that redirect is followed.
  const std::string json = firmwareCatalog("nx7.vlm", 4096, kSha);
  // The catalog also lives at every place a redirect could lead, so only the check
  // can stop it.
  for (const std::string& p : {folder + "moved.json", std::string("/nx7/firmware/elsewhere/manifest.json")}) {
    server->put(p, json);
  }
  struct Case {
    const char* what;
    UpdateServer::FaultSpec fault;
    std::string want;  // empty: followed
  };
  // The refusal texts name scheme, host and port but no path. That is why the row outside the
  // channel folder shows the server's own address.
  const Case cases[] = {
      {"another host", {.fault = Fault::RedirectOtherHost},
       "cannot reach update repository: redirect to https://localhost:" + port + " refused"},
      {"plain http", {.fault = Fault::RedirectPlainHttp},
       "cannot reach update repository: redirect to http://127.0.0.1:" + port + " refused"},
      {"outside the channel folder", {.fault = Fault::RedirectOffFolder},
       "cannot reach update repository: redirect to https://127.0.0.1:" + port + " refused"},
      {"same folder", {.fault = Fault::RedirectInFolder, .target = "moved.json"}, ""},
  };
  for (const auto& c : cases) {
    publish(json);
    // This loop does not call clearFaults; it relies on a new fault for the same path taking the
    // place of the previous row's.
    server->fault(folder + "manifest.json", c.fault);
    // Requests add up over the rows, so each row compares with the count before its own check. A
    // refused redirect adds exactly one, the request for manifest.json that was answered with it.
    const auto before = server->requests().size();
    const auto r = client().Check(ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      // Only the last row is followed, so one hit is the total for the whole test.
      EXPECT_EQ(server->hits(folder + "moved.json"), 1u);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
      // Nothing was asked of the place the redirect named.
      EXPECT_EQ(server->requests().size(), before + 1) << c.what;
    }
  }
  EXPECT_EQ(server->hits("/nx7/firmware/elsewhere/manifest.json"), 0u);
}

TEST_F(OnlineTest, FourRedirectsAreFollowedAndAFifthIsRefused) {
  const std::string json = firmwareCatalog("nx7.vlm", 4096, kSha);
  publish(json);
  // manifest.json -> r1 -> r2 -> r3 -> r4: five requests, four redirects.
  server->fault(folder + "manifest.json", {.fault = Fault::RedirectInFolder, .target = "r1.json"});
  // The loop gives r1 to r2, r2 to r3 and r3 to r4. Together with manifest.json to r1 that makes
  // the four redirects still allowed.
  for (int i = 1; i <= 3; ++i) {
    server->fault(folder + "r" + std::to_string(i) + ".json",
                  {.fault = Fault::RedirectInFolder, .target = "r" + std::to_string(i + 1) + ".json"});
  }
  server->put(folder + "r4.json", json);
  auto r = client().Check(ctx);
  ASSERT_TRUE(r) << r.error().message();

  // Turning r4 from the end of the chain into one more hop makes a fifth redirect, with the rest
  // of the chain unchanged.
  server->fault(folder + "r4.json", {.fault = Fault::RedirectInFolder, .target = "r5.json"});
  // A valid catalog waits at r5, so only the redirect count can cause the failure. The zero hits
  // below show that the refusal comes before r5 is asked.
  server->put(folder + "r5.json", json);
  r = client().Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot reach update repository: too many redirects");
  EXPECT_EQ(server->hits(folder + "r5.json"), 0u);
}

TEST_F(OnlineTest, AServerCertificateFromAnUnknownCaIsRefused) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  HttpSettings plain = settings();
  // An empty extraCA means no trust beyond the default, so the test server's certificate leads to
  // an unknown CA.
  plain.extraCA.clear();
  // The Http made here is a temporary. It lives to the end of the full expression, which includes
  // the call to Check.
  const auto r = Http::Make(plain)->For(source, "firmware", keys()).Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach update repository: ")) << r.error().message();
  // Only the prefix and this one word are compared; the rest of the text is left open.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_FALSE(r.error().is(kNoCatalog));

  // Text that holds no certificate is not taken for "no extra trust".
  plain.extraCA = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const auto garbled = Http::Make(plain)->For(source, "firmware", keys()).Check(ctx);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "cannot reach update repository: the extra CA certificates are unreadable");
}

TEST_F(OnlineTest, TheExtraCaFileIsNamedByTheEnvironment) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  // The process id keeps test runs that share the temporary folder from using each other's file.
  const auto file = std::filesystem::temp_directory_path() / ("nx7-online-ca-" + std::to_string(getpid()) + ".pem");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the settings read it.
  std::ofstream(file) << server->caPem();
  setenv("NX7_EXTRA_CA_FILE", file.c_str(), 1);
  auto s = SettingsFromEnvironment("VLM-NX7-ControlPanel/2.0.0");
  // The settings hold the content of the file and not its path.
  EXPECT_EQ(s.extraCA, server->caPem());
  EXPECT_EQ(s.userAgent, "VLM-NX7-ControlPanel/2.0.0");
  EXPECT_TRUE(Http::Make(s)->For(source, "firmware", keys()).Check(ctx));

  // The variable still names the file after its removal. Building the settings does not report
  // this; the error comes out of Check, so a missing file is not taken for no extra trust.
  std::filesystem::remove(file);
  s = SettingsFromEnvironment("VLM-NX7-ControlPanel/2.0.0");
  const auto r = Http::Make(s)->For(source, "firmware", keys()).Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot reach update repository: cannot read the CA file named by NX7_EXTRA_CA_FILE");
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("NX7_EXTRA_CA_FILE");
  EXPECT_TRUE(SettingsFromEnvironment("x").extraCA.empty());
}

TEST_F(OnlineTest, CancellingWhileTheServerHoldsBackItsAnswerEndsTheCheck) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  // The pause is far longer than the test should take, so a quick end can only come from the
  // cancel.
  server->fault(folder + "manifest.json", {.fault = Fault::Stall, .pause = std::chrono::minutes(5)});
  const auto c = ctx.withCancel();
  // The cancel waits until the server has counted the request, so it strikes during the wait for
  // the answer and not before the connection. The thread uses c by reference; c is declared
  // earlier and therefore outlives the join in the jthread destructor.
  std::jthread canceller([&] {
    while (server->hits(folder + "manifest.json") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.cancel();
  });
  const auto r = client().Check(c);
  ASSERT_FALSE(r);
  // The error keeps its identity as kCancelled under the prefix for an unreachable repository, so
  // callers need not compare texts.
  EXPECT_TRUE(r.error().is(core::kCancelled));
  EXPECT_EQ(r.error().message(), "cannot reach update repository: cancelled");
}

TEST_F(OnlineTest, AnAnswerWithoutHeadersInTimeFails) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  server->fault(folder + "manifest.json", {.fault = Fault::Stall, .pause = std::chrono::minutes(5)});
  HttpSettings s = settings();
  // ctx carries no deadline here, so this header timeout is what ends the stalled request, long
  // before the five minutes.
  s.headerTimeout = std::chrono::milliseconds(50);
  const auto r = Http::Make(s)->For(source, "firmware", keys()).Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot reach update repository: timeout awaiting response headers");
}

TEST_F(OnlineTest, AnExpiredContextIsReportedAsItsDeadline) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  // A negative timeout puts the deadline in the past, so the context has expired before Check
  // starts and the test needs no waiting.
  const auto r = client().Check(ctx.withTimeout(std::chrono::milliseconds(-1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::kDeadline));
  EXPECT_EQ(r.error().message(), "cannot reach update repository: deadline exceeded");
}

// A proxy that answers every CONNECT with 403 and remembers what it was asked.
class RefusingProxy {
 public:
  RefusingProxy() {
    // The thread starts in the constructor body, when all members it uses exist.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  int port() const { return listen_.port; }
  std::string asked() {
    // The serving thread appends to asked_ at any time, so the caller gets a copy made under the
    // lock.
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_.fd, POLLIN, 0};
      // The 20 ms timeout brings the loop back to the stop request when nobody connects; without
      // it the join at destruction could wait forever.
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(listen_.fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // A request may arrive in several reads, so they are joined until the blank line that ends
      // the headers. A client silent for two seconds, a closed connection or a read error ends the
      // loop with what has come so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const auto n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        // The request line is recorded before the answer is written, so a client that has seen the
        // 403 finds its request in asked(). Each connection adds one line, so a repeated attempt
        // would show.
        std::lock_guard lk(mu_);
        asked_ += req.substr(0, req.find("\r\n")) + "\n";
      }
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }
  ::nx7::testing::LoopbackListener listen_{4};
  std::mutex mu_;
  std::string asked_;
  // Declared last and so destroyed first: the jthread asks serve to stop and joins it while the
  // listener, the mutex and the text still exist.
  std::jthread thread_;
};

// Restores an environment variable when the test ends.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    // The value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* v = getenv(n)) old = v;
  }
  ~EnvGuard() {
    // An empty optional means the variable was not set at all, so it is removed. One that was set
    // to an empty text is restored as such.
    if (old) {
      setenv(name, old->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name;
  std::optional<std::string> old;
};

TEST_F(OnlineTest, TheProxyIsTakenFromTheEnvironment) {
  publish(firmwareCatalog("nx7.vlm", 4096, kSha));
  RefusingProxy proxy;
  // The guards save all four spellings before the first change below, so the caller's environment
  // returns however the test ends.
  EnvGuard a("HTTPS_PROXY"), b("https_proxy"), c("NO_PROXY"), d("no_proxy");
  // Values inherited from the machine could send the request past the proxy or to another one, so
  // only HTTPS_PROXY is left to decide.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  unsetenv("https_proxy");
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // SetUp made http before these variables changed, so this works only if the proxy is looked up
  // later than Http::Make.
  auto r = client().Check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach update repository: ")) << r.error().message();
  // Exactly one CONNECT with host and port is expected, so the refusal is not followed by a second
  // attempt through the proxy.
  EXPECT_EQ(proxy.asked(), "CONNECT 127.0.0.1:" + std::to_string(server->port()) + " HTTP/1.1\n");

  // NO_PROXY sends the same request past it.
  setenv("NO_PROXY", "127.0.0.1", 1);
  r = client().Check(ctx);
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace nx7::online
