/*
 * Checks that Open accepts a properly signed system package and refuses foreign or altered files
 * with the expected message, and that CheckImage and UF2Image hold their limits. The packages are
 * built in memory: pack::DemoImages makes the contents, a test may spoil one of them, and
 * pack::SystemPackage then signs the result with the private test key. Open gets the matching
 * public key in a KeyStore, so a fault put in before signing is met behind a valid signature and
 * shows its own error. The two image checks are also called directly on raw strings, where putWord
 * patches single words.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/encoding.h"
#include "fwpkg/fwpkg.h"
#include "keys/signing.h"
#include "tools/pack/pack.h"

namespace nx7::fwpkg {
namespace testing {
// Declared outside the unnamed namespace because the definition lives in another translation unit;
// inside it the name would have internal linkage and not link.
const std::vector<sysbundle::KeyFile>& KeysOfAnotherFolder();
}
namespace {

// The test key goes into the local list, leaving production empty, so packages accepted through
// this store show that a local key is enough for Open.
sysbundle::KeyStore testKeys() {
  sysbundle::KeyStore k;
  k.local.push_back(testkeys::publicKey());
  return k;
}

std::string privateKey() { return testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"); }

std::string package(const pack::Info& info = {}, size_t rpAppSize = 4096) {
  return pack::SystemPackage(info, pack::DemoImages(info, rpAppSize), privateKey(), testkeys::kTestKeyID);
}

// Writes v little-endian, as the RP2040 and UF2 both store words: 0x20042000 becomes 00 20 04 20.
// The string must already reach at + 3, since nothing here grows it.
void putWord(std::string& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = char((v >> (8 * i)) & 0xFF);
}

TEST(FirmwarePackage, AcceptsTheSignedSystemPackage) {
  pack::Info info;
  info.release = "2.1.0-r2";
  info.rpVersion = "2.1.0";
  info.espVersion = "2.1.1";
  info.minimumRP = "2.0.1";
  info.minimumESP = "2.0.2";
  // 5000 is deliberately no multiple of 256: 19 full UF2 payloads cover 4864 bytes and the last
  // 136 need a twentieth block.
  const auto bytes = package(info, 5000);
  auto p = Open("NX7-System-2.1.0.vlm", bytes, testKeys());
  ASSERT_TRUE(p) << p.error().message();
  // The first star unwraps the result, the second the shared pointer inside it; the ASSERT above
  // must come first, as a failed result holds no package.
  const Package& pkg = **p;
  EXPECT_EQ(pkg.Name, "NX7-System-2.1.0.vlm");
  EXPECT_EQ(pkg.Format, "vlm-nx7-system");
  EXPECT_EQ(pkg.Version, "2.1.0");
  EXPECT_EQ(pkg.Release, "2.1.0-r2");
  EXPECT_EQ(pkg.ESPVersion, "2.1.1");
  EXPECT_EQ(pkg.MinPanel, "2.0.1");
  EXPECT_EQ(pkg.MinModule, "2.0.2");
  EXPECT_EQ(pkg.BundleID, info.bundleID);
  EXPECT_EQ(pkg.SHA256, core::sha256Hex(bytes));
  EXPECT_EQ(pkg.Size, int64_t(bytes.size()));
  EXPECT_EQ(pkg.App.size(), 5000u);
  EXPECT_EQ(pkg.UF2.size(), 20u * 512);  // ceil(5000 / 256) blocks
  EXPECT_TRUE(pkg.Notes.empty());

  auto v = View(pkg);
  // Comparing the serialized text covers the JSON key names and value types as well as the values.
  EXPECT_EQ(json(v).dump(),
            json(core::PackageView{"NX7-System-2.1.0.vlm", "vlm-nx7-system", "2.1.0", "2.1.0-r2", "",
                                   core::sha256Hex(bytes), int64_t(bytes.size()), 5000, true, true, "2.1.1"})
                .dump());
}

TEST(FirmwarePackage, OwnsTheBytesItsImagesPointInto) {
  std::shared_ptr<const Package> kept;
  std::string app;
  {
    auto bytes = package();
    auto p = Open("a.vlm", bytes, testKeys());
    ASSERT_TRUE(p) << p.error().message();
    kept = *p;
    // A deep copy, taken while the caller's buffer still exists, so the later comparison does not
    // read through the view under test.
    app = std::string(kept->App);
  }
  // The caller's buffer is gone; the package's views still read its own copy (ASan checks).
  Package copy = *kept;
  // Drops the original so that the copy has to stand alone: views into storage that only the
  // original kept alive would now dangle.
  kept.reset();
  EXPECT_EQ(std::string(copy.App), app);
  for (const auto& img : copy.Sys.Images) EXPECT_EQ(img.Data.size(), img.Size);
}

TEST(FirmwarePackage, RefusesEveryOtherKindWithWhatToUseInstead) {
  const std::string older =
      "this is an older unsigned firmware package, which is no longer accepted. Use a signed NX7 system package "
      "(.vlm) from " NX7_MAKER_SITE;
  // Only the product differs from a good package; it is signed with the trusted key, so the
  // refusal comes from the product and not from the signature.
  pack::Info wifi;
  wifi.product = "vlm-nx7-wifi";
  std::string zipped = "PK\x03\x04" + package();  // a ZIP signature wins over everything after it
  // In USTAR's 512-byte units, pad.bin takes a header plus 9000 bytes rounded up to 9216, ending
  // at 9728. The manifest's header follows, so its product line starts at 10240, beyond the 8704
  // bytes named below.
  std::string far = pack::Ustar({{"pad.bin", std::string(9000, 'x')},
                                 {"manifest.txt", "vlm.product=vlm-nx7-system\n"}});
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // The oversized file is all zeros, which is neither a USTAR nor a ZIP; expecting the size
  // message for it therefore also fixes that the size is checked before the kind.
  const Case cases[] = {
      {"too large", std::string(kMaxPackage + 1, '\0'), "the file is too large for a firmware package"},
      {"zip", zipped, older},
      {"zip of nothing", std::string("PK\x03\x04", 4), older},
      {"module-only, validly signed", package(wifi),
       "this is a Wi-Fi module-only package. The Control Panel installs the combined NX7 system package (panel "
       "and Wi-Fi module firmware, NX7-System-….vlm)"},
      {"product line beyond the first 8704 bytes", far, older},
      {"other USTAR file", pack::Ustar({{"readme.txt", "hello\n"}}), older},
      {"neither", std::string(4096, 'x'), "not a VLM firmware package (neither a USTAR .vlm nor a legacy ZIP .vlm)"},
      {"empty", "", "not a VLM firmware package (neither a USTAR .vlm nor a legacy ZIP .vlm)"},
  };
  for (const auto& c : cases) {
    auto p = Open("x.vlm", c.bytes, testKeys());
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message(), c.error) << c.what;
  }
}

TEST(FirmwarePackage, SignatureFailuresWithAndWithoutAnyKey) {
  const auto bytes = package();
  // No key at all: the build's limit is named, not the file.
  auto none = Open("a.vlm", bytes, sysbundle::KeyStore{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "this Control Panel build has no release signing key yet, so it cannot verify firmware packages; "
            "nothing was written");
  // The compiled production store of this build: the test key proves nothing there.
  auto prod = Open("a.vlm", bytes, sysbundle::CompiledKeys());
  ASSERT_FALSE(prod);
  // Which keys are compiled in depends on the build, so both outcomes are allowed for: without a
  // production key the message is the same as for an empty store, with one it is the signature
  // error.
  if (sysbundle::TrustRing(sysbundle::CompiledKeys()).production.empty()) {
    EXPECT_EQ(prod.error().message(), none.error().message());
  } else {
    EXPECT_EQ(prod.error().message(), sysbundle::kSignatureError);
  }
  // With a key, an unknown key id is the file's fault.
  const auto images = pack::DemoImages({});
  // Same images and same private key as a good package, but another key id in the envelope. The
  // store has no key under that id, so a correct signature does not help.
  auto other = pack::SystemPackage({}, images, privateKey(), "vlm-nx7-other-1");
  auto bad = Open("a.vlm", other, testKeys());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), sysbundle::kSignatureError);
}

// The table a build makes when NX7_TRUSTED_KEYS_DIR names tests/keys (generated by the
// same rule as the production table, for this test only).
TEST(FirmwarePackage, ABuildTrustingAnotherKeyFolderAcceptsThePackagesItsKeySigns) {
  const auto& compiled = testing::KeysOfAnotherFolder();
  // Must stop the test on failure, because the lines below index the first element.
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].name, testkeys::publicKey().name);
  EXPECT_EQ(compiled[0].text, testkeys::publicKey().text);
  EXPECT_EQ(compiled[0].from, "tests/keys/vlm-nx7-test-1.pub");

  const sysbundle::KeyStore build{compiled, {}};  // as CompiledKeys() in that build: production, nothing local
  auto p = Open("NX7-System-2.1.0.vlm", package(), build);
  ASSERT_TRUE(p) << p.error().message();
  const auto ring = sysbundle::TrustRing(build);
  // The ring lists key ids without the .pub ending of the file name, and sources maps the id back
  // to the file it came from.
  EXPECT_EQ(ring.production, std::vector<std::string>{testkeys::kTestKeyID});
  EXPECT_TRUE(ring.local.empty());
  EXPECT_EQ(ring.sources, (std::map<std::string, std::string>{{testkeys::kTestKeyID, "tests/keys/vlm-nx7-test-1.pub"}}));
  // A package signed by any other key still fails with the one message.
  std::string other = package();
  // The searched text is 7 characters long, so sig + 7 is the first character of the signature.
  // Replacing it in place keeps the archive's length and offsets, and choosing B when it is
  // already A guarantees a real change.
  auto sig = other.find("\"sig\":\"");
  ASSERT_NE(sig, std::string::npos);
  other[sig + 7] = other[sig + 7] == 'A' ? 'B' : 'A';
  auto refused = Open("NX7-System-2.1.0.vlm", other, build);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(sysbundle::kSignatureError), std::string::npos) << refused.error().message();
}

TEST(FirmwarePackage, ParseAndFlashErrorsPassUnchanged) {
  pack::Info info;
  auto images = pack::DemoImages(info);
  images.otaData[100] = '\0';  // still 8192 bytes: the manifest holds, the content does not
  // Signing happens after the image was altered, so the signature is valid for it and Open gets as
  // far as the content check.
  auto bytes = pack::SystemPackage(info, images, privateKey(), testkeys::kTestKeyID);
  auto p = Open("a.vlm", bytes, testKeys());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "OTA initialization must be erased bytes");

  auto good = package();
  // A USTAR archive ends in two 512-byte zero blocks, so the byte 100 from the end is padding;
  // flipping one bit there makes it nonzero without touching a file's content.
  good[good.size() - 100] ^= 1;  // inside the end blocks
  auto q = Open("a.vlm", good, testKeys());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "Invalid archive end");
}

TEST(FirmwarePackage, AnApplicationTooSmallForTheChipIsNamed) {
  // 300 bytes with a reset vector inside them pass the bundle's vector table check but
  // not the image plausibility.
  pack::Info info;
  auto images = pack::DemoImages(info);
  images.rpApp = pack::RpApp(300, 0x20042000, 0x10000101);
  // The UF2 is rebuilt from the shortened application so that the two forms agree and the size
  // stays the only fault.
  images.rpUf2 = pack::Uf2(images.rpApp);
  auto bytes = pack::SystemPackage(info, images, privateKey(), testkeys::kTestKeyID);
  auto p = Open("a.vlm", bytes, testKeys());
  ASSERT_FALSE(p);
  // Open puts the file's name in front of the bare text that CheckImage returns, which is tested
  // below.
  EXPECT_EQ(p.error().message(), "firmware.bin: image too small");
}

TEST(CheckImage, StackPointerAndResetVector) {
  // The vector table starts at offset 256, after the boot block: first the initial stack pointer,
  // then the reset vector. Sizes below 264 would make putWord write past the string.
  auto image = [](size_t size, uint32_t sp, uint32_t reset) {
    std::string d(size, '\0');
    putWord(d, 256, sp);
    putWord(d, 260, reset);
    return d;
  };
  struct Case {
    std::string image;
    std::string error;  // empty: accepted
  };
  // A reset vector is 0x10000000 plus an offset, with the lowest bit set for Thumb. In a 512-byte
  // image 0x100001FF means offset 510 and passes, 0x10000201 means 512, the first byte past the
  // end, and 0x100000FF means 254, before the vector table. The stack pointer may equal
  // 0x20042000, the end of the 264 KiB of RAM, because the stack grows down from it.
  const Case cases[] = {
      {image(512, 0x20042000, 0x100001F7), ""},
      {image(512, 0x20000000, 0x10000101), ""},
      {image(511, 0x20042000, 0x100001F7), "image too small"},
      {image(kMaxImage, 0x20042000, 0x100001F7), ""},
      {image(kMaxImage + 1, 0x20042000, 0x100001F7), "image larger than the RP2040 flash"},
      {image(512, 0x1FFFFFFC, 0x100001F7), "not an RP2040 image (stack pointer 0x1FFFFFFC)"},
      {image(512, 0x20042004, 0x100001F7), "not an RP2040 image (stack pointer 0x20042004)"},
      // Even: not a Thumb address, so it cannot run, exactly 0x10000100 included.
      {image(512, 0x20042000, 0x10000100), "not an RP2040 image (reset vector 0x10000100)"},
      {image(512, 0x20042000, 0x100000FF), "not an RP2040 image (reset vector 0x100000FF)"},
      {image(512, 0x20042000, 0x10000201), "not an RP2040 image (reset vector 0x10000201)"},  // past the end
      {image(512, 0x20042000, 0x100001FF), ""},
      {image(512, 0x20042000, 0xFFFFFFFF), "not an RP2040 image (reset vector 0xFFFFFFFF)"},
  };
  for (const auto& c : cases) {
    auto r = CheckImage(c.image);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(UF2Image, FlatImageAndEveryBlockCheck) {
  // 700 bytes fill two 256-byte payloads and 188 bytes of a third, so the flat image has 768
  // bytes, the last 68 of them zero padding.
  const std::string app = pack::RpApp(700);
  const std::string uf2 = pack::Uf2(app);
  auto flat = UF2Image(uf2);
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->size(), 3u * 256);
  EXPECT_EQ(flat->substr(0, 700), app);
  EXPECT_EQ(flat->substr(700), std::string(68, '\0'));

  auto tampered = [&](size_t at, uint32_t v) {
    std::string d = uf2;
    putWord(d, at, v);
    return d;
  };
  struct Case {
    std::string data;
    std::string error;
  };
  // Block n starts at 512 * n, and the added number is the field within it. Block 1 should write
  // 0x10000100, so giving it block 0's address breaks the contiguous run; a total of 4 contradicts
  // the three blocks present.
  const Case cases[] = {
      {"", "not a UF2 file (size)"},
      {uf2 + "x", "not a UF2 file (size)"},
      {tampered(512 + 0, 0), "not a UF2 file (block 1)"},
      {tampered(512 + 4, 0), "not a UF2 file (block 1)"},
      {tampered(1024 + 508, 0), "not a UF2 file (block 2)"},
      {tampered(8, 0), "UF2 block 0 is not for the RP2040"},
      {tampered(28, 0xE48BFF57), "UF2 block 0 is not for the RP2040"},
      {tampered(512 + 20, 0), "UF2 block 1 is out of sequence"},
      {tampered(24, 4), "UF2 block 0 is out of sequence"},
      {tampered(16, 128), "UF2 block 0 is out of sequence"},
      {tampered(512 + 12, 0x10000000), "UF2 block 1 writes 0x10000000, expected a contiguous image from 0x10000000"},
  };
  for (const auto& c : cases) {
    auto r = UF2Image(c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // One byte over the limit in an otherwise regular UF2, so only the size can be the reason for
  // the refusal.
  auto big = UF2Image(pack::Uf2(std::string(kMaxImage + 1, '\x5A')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "UF2 image larger than the RP2040 flash");
}

}  // namespace
}  // namespace nx7::fwpkg
