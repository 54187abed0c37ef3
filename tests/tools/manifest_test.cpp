// The manifest of a built package read line by line against the package rules, and the
// signature proven by OpenSSL.
#include <map>
#include <set>

#include "tools/pack/pack.h"
#include "tools_test.h"

namespace nx7::toolstest {
namespace {

// key=value lines; a fault in the text format fails the test.
std::map<std::string, std::string> readManifest(const std::string& text) {
  std::map<std::string, std::string> keys;
  // These checks do not stop the test, so one run can report several faults in the same text.
  EXPECT_LE(text.size(), 8192u);
  EXPECT_TRUE(text.ends_with('\n'));
  // The explicit length 2 makes the zero byte part of the set; without it the string would end
  // after "\r".
  EXPECT_EQ(text.find_first_of(std::string("\r\0", 2)), std::string::npos);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    EXPECT_LE(line.size(), 255u) << line;
    // The first "=" divides the line, so a value may itself contain one.
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._"), std::string::npos) << key;
    EXPECT_FALSE(value.starts_with(' ') || value.ends_with(' ')) << line;
    // emplace keeps the first value and reports a repeat, where an assignment would silently hide
    // it.
    EXPECT_TRUE(keys.emplace(key, value).second) << "repeated " << key;
  }
  EXPECT_LE(keys.size(), 128u);
  return keys;
}

TEST(PackManifest, DemoPackagesMeetEveryManifestRuleForBothProducts) {
  for (const char* product : {"vlm-nx7-system", "vlm-nx7-wifi"}) {
    SCOPED_TRACE(product);
    // The three versions and two minimums all differ, so a value written under the wrong key shows
    // up. They are set for the wifi product as well, to prove that its manifest leaves the panel's
    // keys out.
    pack::Info info;
    info.product = product;
    info.release = "Spring-2";
    info.espVersion = "2.2.0-dev4";
    info.rpVersion = "2.3.1";
    info.minimumRP = "2.0.5";
    info.minimumESP = "2.1.9";
    info.bundleID = "123e4567-e89b-12d3-a456-426614174000";
    const auto images = pack::DemoImages(info, 1000);
    const std::string text = pack::ManifestText(pack::ManifestKeys(info, images));
    auto k = readManifest(text);
    const std::map<std::string, std::string> fixed = {
        {"vlm.format", "1"},
        {"vlm.auth", "1"},
        {"vlm.product", product},
        {"vlm.release", "Spring-2"},
        {"vlm.bundle_id", "123e4567-e89b-12d3-a456-426614174000"},
        {"hardware.min", "1"},
        {"hardware.max", "1"},
        {"usb.format", "1"},
        {"flash.chip", "esp32c3"},
        {"flash.layout", "nx7-c3-4m-ota-v1"},
        {"flash.size", "4194304"},
        {"flash.count", "4"},
        {"esp.version", "2.2.0-dev4"},
    };
    // Looking up a missing key yields an empty string, so an absent key fails here like a wrong
    // value.
    for (const auto& [key, value] : fixed) EXPECT_EQ(k[key], value) << key;

    struct Flash {
      std::string role;
      uint32_t offset, maxSize;
      const std::string* data;
    };
    // The order is the numbering of the flash.N keys. Each maximum keeps an image inside its own
    // region: the application may take 1966080 bytes from 131072, which ends at 2097152, where the
    // second application slot starts.
    const Flash flash[] = {{"bootloader", 0, 32768, &images.bootloader},
                           {"partition-table", 32768, 4096, &images.partitionTable},
                           {"ota-data", 65536, 8192, &images.otaData},
                           {"application", 131072, 1966080, &images.espApp}};
    std::set<std::string> files;
    for (int n = 0; n < 4; ++n) {
      const std::string p = "flash." + std::to_string(n) + ".";
      EXPECT_EQ(k[p + "role"], flash[n].role);
      EXPECT_EQ(k[p + "offset"], std::to_string(flash[n].offset));
      EXPECT_EQ(k[p + "size"], std::to_string(flash[n].data->size()));
      EXPECT_LE(flash[n].data->size(), flash[n].maxSize);
      EXPECT_EQ(k[p + "sha256"], sha256Hex(*flash[n].data));
      // The set gathers file names across all images; a failed insert means two entries point to
      // the same member.
      EXPECT_TRUE(files.insert(k[p + "file"]).second);
    }
    EXPECT_EQ(images.otaData.size(), 8192u);
    // The esp keys describe the application a second time, so they must agree with flash entry 3.
    EXPECT_EQ(k["esp.file"], k["flash.3.file"]);
    EXPECT_EQ(k["esp.size"], k["flash.3.size"]);
    EXPECT_EQ(k["esp.sha256"], k["flash.3.sha256"]);

    // A module-only package may hold no panel keys at all. This loop runs before the lookups of
    // nx7 keys below, because those would add missing keys to the map.
    if (std::string(product) == "vlm-nx7-wifi") {
      for (const auto& [key, value] : k) {
        EXPECT_FALSE(key.starts_with("nx7.") || key.starts_with("system.") || key.starts_with("compat."))
            << "module-only package with " << key;
      }
      EXPECT_TRUE(images.rpApp.empty() && images.rpUf2.empty());
      continue;
    }
    const std::map<std::string, std::string> combined = {
        {"system.format", "1"},   {"update.order", "nx7,esp"}, {"nx7.hardware", "vlm-nx7-rp2040-16m"},
        {"nx7.version", "2.3.1"}, {"compat.nx7.min", "2.0.5"}, {"compat.esp.min", "2.1.9"},
        {"nx7.app.offset", "0"},  {"nx7.uf2.offset", "0"},
    };
    for (const auto& [key, value] : combined) EXPECT_EQ(k[key], value) << key;
    EXPECT_EQ(k["nx7.app.md5"], md5Hex(images.rpApp));
    EXPECT_EQ(k["nx7.app.size"], "1000");
    EXPECT_EQ(k["nx7.app.sha256"], sha256Hex(images.rpApp));
    // A UF2 block carries 256 bytes in 512: 1000 bytes need (1000 + 255) / 256 = 4 blocks, 2048
    // bytes in all.
    EXPECT_EQ(k["nx7.uf2.size"], std::to_string(4 * 512));
    EXPECT_EQ(k["nx7.uf2.sha256"], sha256Hex(images.rpUf2));
    EXPECT_TRUE(files.insert(k["nx7.app.file"]).second);
    EXPECT_TRUE(files.insert(k["nx7.uf2.file"]).second);
    for (const auto& f : files) {
      // Image names must not collide with the manifest or its signature, start with a dot or reach
      // 64 characters.
      EXPECT_TRUE(f != "manifest.txt" && f != "manifest.sig" && !f.starts_with('.') && f.size() < 64) << f;
    }
  }
}

TEST(PackSignature, OpenSslProvesTheEnvelopeOverTheExactBytes) {
  const std::string message = "vlm.format=1\nvlm.auth=1\n";
  const std::string env = pack::Sign(message, privateKey(), kKid);
  EXPECT_EQ(verifyEnvelope(message, env), "");
  // The signature covers the bytes and not their meaning: one added space or CRLF line ends are
  // enough to break it.
  EXPECT_EQ(verifyEnvelope(message + " ", env), "signature does not verify");
  EXPECT_EQ(verifyEnvelope("vlm.format=1\r\nvlm.auth=1\r\n", env), "signature does not verify");
  // ECDSA draws a fresh nonce: two signatures of one message differ, both verify.
  const std::string again = pack::Sign(message, privateKey(), kKid);
  EXPECT_NE(again, env);
  EXPECT_EQ(verifyEnvelope(message, again), "");
  // The key id is the caller's.
  EXPECT_EQ(verifyEnvelope(message, pack::Sign(message, privateKey(), "other-key"), "other-key"), "");
}

// Writes the key as unencrypted PEM into memory, so that tests can use fresh keys without files.
std::string pemOf(EVP_PKEY* key, bool isPrivate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (isPrivate) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key);
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied into a string before the BIO is freed on
  // return.
  return std::string(data, size_t(len));
}

// The same refusal is checked on both forms: TrySign returns the reason, Sign throws. The P-384
// key is a readable private key, so it gets past the PEM check and must be stopped by its curve.
TEST(PackSignature, KeysThatCannotMakeAnEs256SignatureAreRefused) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    const char* what;
    std::string pem;
    std::string error;
  };
  const Case cases[] = {
      {"no key", "", "not a PEM private key"},
      {"the public half", readFile(publicKeyPath()), "not a PEM private key"},
      {"another curve", pemOf(p384.get(), true), "not an ECDSA P-256 private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = pack::TrySign("m\n", c.pem, kKid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_THROW(pack::Sign("m\n", c.pem, kKid), std::runtime_error);
  }
  // Any P-256 key signs, whatever its id.
  const auto raw = pack::RawSignature("m\n", pemOf(p256.get(), true));
  ASSERT_TRUE(raw);
  // The raw form is r and s at 32 bytes each, without the DER wrapping whose length varies.
  EXPECT_EQ(raw->size(), 64u);
}

// Panel application, UF2 and module application add up to 2097152 + 4194304 + 1966080 = 8257536
// bytes. That leaves 131072 bytes below the 8 MiB limit for the bootloader, tables, manifest,
// signature and tar overhead, so growth in any of these can fail this test.
TEST(PackPackage, ANearlyFullPackageCanBeBuiltForTheSizeBench) {
  pack::Info info;
  // The largest panel application a loader takes (2 MiB) and the largest module application.
  const auto images = pack::DemoImages(info, 2097152, 1966080);
  EXPECT_EQ(images.rpApp.size(), 2097152u);
  EXPECT_EQ(images.rpUf2.size(), 2 * 2097152u);
  EXPECT_EQ(images.espApp.size(), 1966080u);
  const std::string pkg = pack::SystemPackage(info, images, privateKey(), kKid);
  EXPECT_GT(pkg.size(), 8000000u);
  EXPECT_LE(pkg.size(), 8388608u);
  const std::string manifest = pack::ManifestText(pack::ManifestKeys(info, images));
  // The manifest is the first member, so its data starts right after one 512-byte tar header.
  EXPECT_EQ(pkg.substr(512, manifest.size()), manifest);
}

}  // namespace
}  // namespace nx7::toolstest
