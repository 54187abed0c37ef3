#pragma once
// The update client against the simulated update server over loopback TLS; the
// server's test CA is trusted through the settings, never by turning checks off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keys/signing.h"
#include "online/online.h"
#include "sim/update_server.h"
#include "tools/pack/pack.h"

namespace nx7::online::testing {

inline constexpr std::string_view kVersion = "2.0.0";

inline std::string testKeyPem() { return testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"); }

// A firmware catalog naming `url` with the given size and checksum.
inline std::string firmwareCatalog(const std::string& url, size_t size, const std::string& sha256,
                                   const std::string& channel = "production") {
  return R"({"schema":1,"product":"vlm-nx7","channel":")" + channel +
         R"(","release":{"sequence":3,"version":"2.1.0","notes":"Faster covers.","artifacts":[)"
         R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":")" +
         url + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha256 +
         R"(","bundle_id":"0f8fad5b-d9cb-469f-a165-70867728950e","hardware":{"Min":1,"Max":1},)"
         R"("versions":{"nx7":"2.1.0","esp":"2.1.0"}}]}})"
         "\n";
}

class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::UpdateServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    source = core::Source{server->url(), "production"};
    base = Base(source, "firmware");
    folder = "/nx7/firmware/production/";
    http = Http::Make(settings());
  }
  void TearDown() override {
    http.reset();
    if (server) server->Stop();
  }

  HttpSettings settings() const {
    HttpSettings s;
    s.userAgent = UserAgent(kVersion);
    s.extraCA = server->caPem();
    return s;
  }
  // Production keys and the test key, as tests and the mockup trust them.
  static sysbundle::KeyStore keys() { return {sysbundle::ProductionKeys(), {testkeys::publicKey()}}; }
  Client client() { return http->For(source, "firmware", keys()); }

  // Publishes a catalog and its signature by the test key.
  void publish(const std::string& json) {
    server->put(folder + "manifest.json", json);
    server->put(folder + "manifest.json.sig", pack::Sign(json, testKeyPem(), testkeys::kTestKeyID));
  }
  // A package file and the catalog that names it.
  std::string publishPackage(const std::string& name, size_t appSize = 4096) {
    pack::Info info;
    std::string package =
        pack::SystemPackage(info, pack::DemoImages(info, appSize), testKeyPem(), testkeys::kTestKeyID);
    server->put(folder + name, package);
    publish(firmwareCatalog(name, package.size(), pack::Sha256Hex(package)));
    return package;
  }

  std::unique_ptr<sim::UpdateServer> server;
  core::Source source;
  std::string base, folder;
  std::shared_ptr<Http> http;
  core::Context ctx = core::Context::background();
};

}  // namespace nx7::online::testing
