// The simulated update server as any HTTPS client sees it: its files, its test CA and
// its fault switches.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "sim/sim_helpers.h"
#include "sim/update_server.h"

namespace nx7::sim {
namespace {

using Fault = UpdateServer::Fault;

// Fetches files over HTTPS from a local UpdateServer and checks status, headers and body, both in
// normal service and with faults switched on. The fixture starts a new server for each test, which
// then puts files under kFolder, sets a fault on a path and reads it with a client from clientFor.
// A fault set again on the same path replaces the one before, and clearFaults removes what is set.
// The server also records its requests, which the tests use for counting and for knowing when a
// request has arrived.
const std::string kFolder = "/nx7/firmware/production/";

// A client that trusts the server's CA alone (no CA: the system's trust).
std::unique_ptr<httplib::SSLClient> clientFor(const UpdateServer& s, const std::string& host, bool trustTestCa) {
  auto c = std::make_unique<httplib::SSLClient>(host, s.port());
  c->enable_server_certificate_verification(true);
  // Redirects are not followed, so the tests see the 302 and its Location themselves.
  c->set_follow_location(false);
  if (trustTestCa) {
    // A new store is empty, so the CA added below is the only one this client trusts.
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(s.caPem().data(), int(s.caPem().size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(ca, nullptr);
    X509_STORE_add_cert(store, ca);
    // The store holds its own reference to the certificate, so this one can be released.
    X509_free(ca);
    BIO_free(bio);
    // The client takes ownership of the store, which is why it is not freed here.
    c->set_ca_cert_store(store);
  }
  return c;
}

// Returns an empty string when the PEM text holds no readable certificate, so a search in the
// result simply finds nothing.
std::string caSubject(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return {};
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(ca), buf, sizeof buf);
  X509_free(ca);
  return buf;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UpdateServer::Start();
    // A failed assertion in SetUp keeps the test body from running, so the tests can use the
    // server without checking it.
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  std::unique_ptr<UpdateServer> server;
};

TEST_F(UpdateServerTest, ServesItsFilesToClientsThatTrustItsTestCa) {
  EXPECT_EQ(server->url(), "https://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_NE(caSubject(server->caPem()).find("TEST CA"), std::string::npos) << caSubject(server->caPem());
  server->put(kFolder + "manifest.json", "{}\n");
  // The client also checks the host name, so the certificate has to cover both the address and
  // localhost.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto res = clientFor(*server, host, true)->Get(kFolder + "manifest.json", {{"User-Agent", "probe/1"}});
    ASSERT_TRUE(res) << host << " " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}\n");
    EXPECT_EQ(res->get_header_value("Content-Length"), "3");
  }
  // Without the test CA the certificate is not trusted.
  auto untrusted = clientFor(*server, "127.0.0.1", false)->Get(kFolder + "manifest.json");
  EXPECT_FALSE(untrusted);
  // The error kind shows that the certificate was refused, not that the connection failed.
  EXPECT_EQ(untrusted.error(), httplib::Error::SSLServerVerification);

  server->remove(kFolder + "manifest.json");
  auto gone = clientFor(*server, "127.0.0.1", true)->Get(kFolder + "manifest.json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  const auto seen = server->requests();
  // Two fetches by host and the one after the removal make three. The untrusted client gave up in
  // the handshake, so its request was never seen, while the 404 counts as a hit.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].userAgent, "probe/1");
  EXPECT_EQ(server->hits(kFolder + "manifest.json"), 3u);
}

TEST_F(UpdateServerTest, FaultSwitchesChangeTheAnswer) {
  const std::string sig = R"({"alg":"ES256","kid":"k","sig":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"
                          "\n";
  const std::string file(10000, 'f');
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* what;
    std::string name;
    UpdateServer::FaultSpec fault;
    int status;
    std::string location;  // expected Location, when a redirect
  };
  // The redirects differ from the file's own address in one respect each: the path, the host name
  // or the scheme. The in-folder case passes its target through unchanged as a relative Location.
  const Case cases[] = {
      {"not found", "a.vlm", {.fault = Fault::NotFound}, 404, ""},
      {"status", "a.vlm", {.fault = Fault::Status, .status = 502}, 502, ""},
      {"off folder", "a.vlm", {.fault = Fault::RedirectOffFolder}, 302, server->url() + "/nx7/firmware/elsewhere/a.vlm"},
      {"other host", "a.vlm", {.fault = Fault::RedirectOtherHost}, 302, "https://localhost:" + port + kFolder + "a.vlm"},
      {"plain http", "a.vlm", {.fault = Fault::RedirectPlainHttp}, 302, "http://127.0.0.1:" + port + kFolder + "a.vlm"},
      {"in folder", "a.vlm", {.fault = Fault::RedirectInFolder, .target = "b.vlm"}, 302, "b.vlm"},
  };
  server->put(kFolder + "a.vlm", file);
  auto c = clientFor(*server, "127.0.0.1", true);
  for (const auto& k : cases) {
    server->clearFaults();
    server->fault(kFolder + k.name, k.fault);
    auto res = c->Get(kFolder + k.name);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what;
    // A missing header reads as an empty string, so the same line checks that the 404 and the 502
    // carry no Location.
    EXPECT_EQ(res->get_header_value("Location"), k.location) << k.what;
  }

  server->clearFaults();
  // One byte more than the 10000 in the file, which the server fills with a space.
  server->fault(kFolder + "a.vlm", {.fault = Fault::Oversize, .size = 10001});
  auto res = c->Get(kFolder + "a.vlm");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, file + " ");

  server->put(kFolder + "manifest.json.sig", sig);
  server->fault(kFolder + "manifest.json.sig", Fault::BadSignature);
  res = c->Get(kFolder + "manifest.json.sig");
  ASSERT_TRUE(res);
  // The sizes must match before the loop below uses positions in sig to index the body.
  ASSERT_EQ(res->body.size(), sig.size());
  size_t changed = 0;
  for (size_t i = 0; i < sig.size(); ++i) changed += res->body[i] != sig[i];
  EXPECT_EQ(changed, 1u);

  for (const auto f : {Fault::NoLength, Fault::Slow, Fault::Stall}) {
    server->fault(kFolder + "a.vlm", {.fault = f, .piece = 3000, .pause = std::chrono::milliseconds(1)});
    res = c->Get(kFolder + "a.vlm");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, file);
    // Only NoLength drops the length, and the body is then sent chunked. The other two merely
    // delay it, and with a pause of 1ms it still arrives whole.
    EXPECT_EQ(res->has_header("Content-Length"), f != Fault::NoLength);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), f == Fault::NoLength ? "chunked" : "");
  }

  // A cut body declares the whole length and ends half-way.
  server->fault(kFolder + "a.vlm", Fault::Cut);
  std::string got;
  std::string length;
  // A failed Get returns no response, so the two handlers collect the length and the bytes before
  // the cut: 10000 declared, 5000 received.
  auto cut = c->Get(
      kFolder + "a.vlm",
      [&](const httplib::Response& r) {
        length = r.get_header_value("Content-Length");
        return true;
      },
      [&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
  EXPECT_FALSE(cut);
  EXPECT_EQ(length, std::to_string(file.size()));
  EXPECT_EQ(got, file.substr(0, file.size() / 2));
}

TEST_F(UpdateServerTest, StopEndsASlowAnswerInItsPause) {
  server->put(kFolder + "a.vlm", std::string(20000, 's'));
  // Sent in full, 20 pieces with ten minutes between them would take more than three hours, so
  // only Stop can end this answer in reasonable time.
  server->fault(kFolder + "a.vlm", {.fault = Fault::Slow, .piece = 1000, .pause = std::chrono::minutes(10)});
  auto c = clientFor(*server, "127.0.0.1", true);
  // As long as the pause, so that the client's own timeout does not end the wait before Stop does.
  c->set_read_timeout(std::chrono::minutes(10));
  auto pending = std::async(std::launch::async, [&] { return c->Get(kFolder + "a.vlm"); });
  // Stop must meet an answer under way, so the test waits until the server has counted the
  // request.
  ASSERT_TRUE(testing::eventually([&] { return server->hits(kFolder + "a.vlm") == 1; }));
  server->Stop();
  // The answer ended short of its length, so the client has no response.
  EXPECT_FALSE(pending.get());
  server->Stop();  // again: nothing left to do
}

}  // namespace
}  // namespace nx7::sim
