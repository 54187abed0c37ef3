/*
 * Checks how detached signatures over a system bundle's manifest are accepted or refused. Most
 * tests sign one fixed manifest with the test key, wrap the signature in a small JSON envelope and
 * hand message, envelope and key store to verifySignature, changing one thing at a time. A key
 * store has a production list and a local list of key files, and the id that an envelope names is
 * matched to a file name without its ".pub". The rest covers TrustRing, which reports the usable
 * keys and their origins, the pattern for key ids, and the store compiled into the program, which
 * must equal a folder on disk.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>

#include "core/encoding.h"
#include "keys/signing.h"
#include "sysbundle/signature.h"

namespace nx7::sysbundle {
namespace {

using testkeys::envelope;
using testkeys::kTestKeyID;

// Signatures cover these exact bytes, so each line ends in a single line feed and the tamper cases
// below can alter one byte or line ending.
const std::string kManifest = "vlm.format=1\nvlm.product=vlm-nx7-system\nrp.version=2.1.0\n";

// The test key goes in the production list here; the second, empty list is the local one.
KeyStore testStore() { return KeyStore{{testkeys::publicKey()}, {}}; }

// A PEM public key of a fresh key on the named curve.
std::string freshPublicKey(const char* curve) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen(curve), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  // BIO_get_mem_data only points into the BIO's own buffer, which has no terminating zero. The
  // string is therefore built with an explicit length, and copies the bytes before the BIO is
  // freed on return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

// ASSERT_FALSE leaves this helper when the result is a success, so error() is read only from a
// failed result. Comparing with kSignatureError pins down that a refusal reads the same whatever
// caused it.
void expectRefused(const Result<>& r, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().message(), kSignatureError) << what;
}

TEST(Signature, TheTestKeyProvesItsOwnManifest) {
  const auto env = testkeys::sign(kManifest);
  EXPECT_TRUE(verifySignature(kManifest, env, testStore()));
  // A local key proves as well as a production one.
  EXPECT_TRUE(verifySignature(kManifest, env, KeyStore{{}, {testkeys::publicKey()}}));
}

TEST(Signature, EveryTamperedEnvelopeOrMessageIsRefusedWithTheOneMessage) {
  // The raw signature is 64 bytes, r and then s at 32 bytes each. Base64 turns that into 21 full
  // groups plus one byte, so 22 * 4 = 88 characters ending in "==".
  const std::string raw = testkeys::rawSignature(kManifest);
  const std::string sig = core::base64Encode(raw);
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_TRUE(sig.ends_with("=="));
  std::string flipped = kManifest;
  flipped[5] ^= 0x01;
  // The last digit before "==" carries four bits that must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string looseBits = sig;
  // Index 85 is the last digit before the padding. Its valid values are multiples of 16, so
  // setting the lowest bit picks the next letter, for example Q (16) becomes R (17). A lenient
  // decoder would still return the same 64 bytes, so this case demands the one exact spelling.
  looseBits[85] = alphabet[alphabet.find(sig[85]) | 1];
  struct Case {
    const char* what;
    std::string message;
    std::string envelope;
  };
  // Each row departs from a valid pair in one respect. The CRLF row signs the LF text, so only the
  // carriage return differs. A 65-byte signature also encodes to 88 characters, with one "=", so
  // text length alone cannot catch it. The last row's 180 bytes become 240 digits, which with the
  // other members exceeds 256 bytes.
  const Case cases[] = {
      {"one message byte changed", flipped, envelope(sig)},
      {"message with a line feed more", kManifest + "\n", envelope(sig)},
      {"message in CRLF", "vlm.format=1\r\n", envelope(core::base64Encode(testkeys::rawSignature("vlm.format=1\n")))},
      {"empty envelope", kManifest, ""},
      {"not JSON", kManifest, "alg=ES256\n"},
      {"a space after a colon", kManifest,
       "{\"alg\": \"ES256\",\"kid\":\"" + std::string(kTestKeyID) + "\",\"sig\":\"" + sig + "\"}\n"},
      {"members in another order", kManifest,
       "{\"kid\":\"" + std::string(kTestKeyID) + "\",\"alg\":\"ES256\",\"sig\":\"" + sig + "\"}\n"},
      {"no line feed at the end", kManifest, envelope(sig).substr(0, envelope(sig).size() - 1)},
      {"two line feeds", kManifest, envelope(sig) + "\n"},
      {"CRLF at the end", kManifest, envelope(sig).insert(envelope(sig).size() - 1, "\r")},
      {"a member more", kManifest,
       "{\"alg\":\"ES256\",\"kid\":\"" + std::string(kTestKeyID) + "\",\"sig\":\"" + sig + "\",\"x\":\"\"}\n"},
      {"alg escaped", kManifest, envelope(sig, kTestKeyID, "\\u0045S256")},
      {"other algorithm", kManifest, envelope(sig, kTestKeyID, "ES384")},
      {"alg in lower case", kManifest, envelope(sig, kTestKeyID, "es256")},
      {"alg a number", kManifest, "{\"alg\":256,\"kid\":\"" + std::string(kTestKeyID) + "\",\"sig\":\"" + sig + "\"}\n"},
      {"unknown key id", kManifest, envelope(sig, "vlm-nx7-prod-1")},
      {"key id in upper case", kManifest, envelope(sig, "VLM-NX7-TEST-1")},
      {"key id too short", kManifest, envelope(sig, "ab")},
      {"key id with a slash", kManifest, envelope(sig, "../vlm-nx7-test-1")},
      {"key id beginning with a hyphen", kManifest, envelope(sig, "-vlm-nx7-test-1")},
      {"signature of 63 bytes", kManifest, envelope(core::base64Encode(raw.substr(0, 63)))},
      {"signature of 65 bytes", kManifest, envelope(core::base64Encode(raw + '\0'))},
      {"signature without padding", kManifest, envelope(sig.substr(0, 86))},
      {"signature with loose bits", kManifest, envelope(looseBits)},
      {"signature with a space", kManifest, envelope(sig.substr(0, 40) + " " + sig.substr(40))},
      {"signature with an escaped line break", kManifest, envelope(sig.substr(0, 44) + "\\n" + sig.substr(44))},
      {"signature in URL alphabet", kManifest, envelope(std::string(86, '_') + "==")},
      {"r and s swapped", kManifest, envelope(core::base64Encode(raw.substr(32) + raw.substr(0, 32)))},
      {"zero signature", kManifest, envelope(core::base64Encode(std::string(64, '\0')))},
      {"envelope over 256 bytes", kManifest, envelope(core::base64Encode(std::string(180, 'x')))},
  };
  // Were the two texts equal, the loose-bits row would hold a valid signature and its expected
  // refusal would fail for a misleading reason.
  ASSERT_NE(looseBits, sig);
  // The untampered pair passes, so each refusal below is the tampering's doing.
  ASSERT_TRUE(verifySignature(kManifest, envelope(sig), testStore()));
  for (const auto& c : cases) expectRefused(verifySignature(c.message, c.envelope, testStore()), c.what);
}

TEST(Signature, KeyFilesMustBeOneP256PublicKeyBlock) {
  const auto env = testkeys::sign(kManifest);
  const std::string pem = testkeys::publicKey().text;
  // The file name supplies the key id, so it has to match the kid in the envelope for the key to
  // be found.
  const std::string name = std::string(kTestKeyID) + ".pub";
  struct Case {
    const char* what;
    std::string name;
    std::string text;
    bool proves;
  };
  // In the wrong-label row, 26 is the length of the BEGIN PUBLIC KEY line without its line feed
  // and 25 that of the END line with it, so the body stays intact and just the labels change. The
  // other P-256 key is well formed and carries the right name, so it fails on the signature
  // itself.
  const Case cases[] = {
      {"as released", name, pem, true},
      {"white space after the block", name, pem + "\n \t\n", true},
      {"text after the block", name, pem + "comment\n", false},
      {"a second block", name, pem + pem, false},
      {"text before the block", name, "key:\n" + pem, false},
      {"empty file", name, "", false},
      {"another key of the curve", name, freshPublicKey("P-256"), false},
      {"a key on P-384", name, freshPublicKey("P-384"), false},
      {"a private key", name, testkeys::readFile(testkeys::folder() / (std::string(kTestKeyID) + ".pem")), false},
      {"wrong label", name, "-----BEGIN CERTIFICATE-----" + pem.substr(26, pem.size() - 26 - 25) + "-----END CERTIFICATE-----\n", false},
      {"named without .pub", kTestKeyID, pem, false},
      {"named .pem", std::string(kTestKeyID) + ".pem", pem, false},
  };
  for (const auto& c : cases) {
    // The store holds this one file and no local keys, so no other key can prove the signature in
    // its place.
    const auto r = verifySignature(kManifest, env, KeyStore{{{c.name, c.text}}, {}});
    if (c.proves) {
      EXPECT_TRUE(r) << c.what;
    } else {
      expectRefused(r, c.what);
    }
  }
}

// The folder the build names (NX7_TRUSTED_KEYS_DIR, keys/prod unless set).
TEST(Signature, TheCompiledStoreIsThePubFilesOfTheTrustedKeysFolder) {
  const std::filesystem::path folder = NX7_TRUSTED_KEYS_PATH;
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  std::vector<KeyFile> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".pub")) files.push_back({name, testkeys::readFile(e.path())});
  }
  // A directory iterator gives entries in no specified order, while the compiled store is compared
  // index by index, so it must be sorted by file name.
  std::sort(files.begin(), files.end(), [](const KeyFile& a, const KeyFile& b) { return a.name < b.name; });
  // This has to stop the test on a mismatch, because the loop indexes both lists up to the same
  // count.
  ASSERT_EQ(ProductionKeys().size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ProductionKeys()[i].name, files[i].name);
    EXPECT_EQ(ProductionKeys()[i].text, files[i].text) << files[i].name;
    EXPECT_EQ(ProductionKeys()[i].from, std::string(NX7_TRUSTED_KEYS_DIR) + "/" + files[i].name);
  }
  // A build that names another folder skips this check. With the default, the path must be
  // keys/prod two levels above the test key folder.
  if (std::string(NX7_TRUSTED_KEYS_DIR) == "keys/prod") {
    EXPECT_EQ(folder, testkeys::folder().parent_path().parent_path() / "keys" / "prod");
  }
}

TEST(Signature, TheTrustRingSaysWhereEachKeyCameFrom) {
  const std::string pem = testkeys::publicKey().text;
  const std::string name = std::string(kTestKeyID) + ".pub";
  struct Case {
    const char* what;
    KeyStore keys;
    std::map<std::string, std::string> sources;
  };
  // Keep the order of these rows: the JSON check after the loop picks the local case by its index,
  // 2.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"production", {{{name, pem, "keys/mine/" + name}}, {}}, {{kTestKeyID, "keys/mine/" + name}}},
      {"local", {{}, {{name, pem, "tests/keys/" + name}}}, {{kTestKeyID, "tests/keys/" + name}}},
      // The production key proves a signature first, so its origin is the one named.
      {"both", {{{name, pem, "/home/t/keys/" + name}}, {{name, pem, "tests/keys/" + name}}}, {{kTestKeyID, "/home/t/keys/" + name}}},
      {"no origin", {{{name, pem, ""}}, {}}, {{kTestKeyID, "compiled in"}}},
      // A file left out of the ring has no origin either.
      {"not a key", {{{name, "junk", "keys/mine/" + name}, {"README.md", "x", "keys/mine/README.md"}}, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustRing(c.keys).sources, c.sources) << c.what;
  // For the page: one more member after the three it always had.
  EXPECT_EQ(::nx7::json(TrustRing(cases[2].keys)).dump(),
            R"({"production":null,"development":false,"local":["vlm-nx7-test-1"],"sources":{"vlm-nx7-test-1":"tests/keys/vlm-nx7-test-1.pub"}})");
}

TEST(Signature, TheTestKeyProvesNothingAgainstTheProductionStore) {
  // The store holds no maker's key until a release supplies one; either way the test key
  // is not in it and nothing it signs passes a production check.
  const Trust ring = TrustRing();
  EXPECT_EQ(std::count(ring.production.begin(), ring.production.end(), kTestKeyID), 0);
  EXPECT_TRUE(ring.local.empty());
  expectRefused(verifySignature(kManifest, testkeys::sign(kManifest)), "test key against the production store");
  // Bytes of 1 give r and s that are nonzero and in range, unlike the zero signature above, so
  // this is refused either because the id is unknown or because the signature does not verify.
  expectRefused(verifySignature(kManifest, testkeys::envelope(core::base64Encode(std::string(64, '\1')), "vlm-nx7-prod-1")),
                "production key id");
}

TEST(Signature, KeyIDPattern) {
  // The digits count positions, so the long id here has 41 characters and the one in the refused
  // list 42. Together with "abc" and "ab" they fix the length at 3 to 41. "0a-" shows that a
  // leading digit and a trailing hyphen are allowed.
  for (const char* ok : {"abc", "vlm-nx7-prod-1", "0a-", "a2345678901234567890123456789012345678901"}) {
    EXPECT_TRUE(ValidKeyID(ok)) << ok;
  }
  for (const char* bad : {"", "ab", "-ab", "Abc", "a_b", "a.b", "ab c", "a23456789012345678901234567890123456789012"}) {
    EXPECT_FALSE(ValidKeyID(bad)) << bad;
  }
}

TEST(TrustRingTest, ListsTheValidKeysSortedAndNothingElse) {
  const std::string pem = testkeys::publicKey().text;
  KeyStore store;
  // The valid production keys stand in reverse order so that sorting shows in the result. The
  // others fail on the ending, the id pattern (a capital, two letters), a body that is no key, or
  // the wrong curve.
  store.production = {{"vlm-nx7-prod-2.pub", pem},
                      {"README.md", pem},
                      {"vlm-nx7-prod-1.pub", freshPublicKey("P-256")},
                      {"Upper.pub", pem},
                      {"ab.pub", pem},
                      {"broken.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
                      {"p384.pub", freshPublicKey("P-384")},
                      {"vlm-nx7-prod-1.pub.bak", pem}};
  store.local = {{"vlm-nx7-test-1.pub", pem}};
  const Trust t = TrustRing(store);
  EXPECT_EQ(t.production, (std::vector<std::string>{"vlm-nx7-prod-1", "vlm-nx7-prod-2"}));
  EXPECT_FALSE(t.development);
  EXPECT_EQ(t.local, (std::vector<std::string>{"vlm-nx7-test-1"}));
  // These key files give no origin, so each source reads "compiled in".
  EXPECT_EQ(::nx7::json(t).dump(),
            R"({"production":["vlm-nx7-prod-1","vlm-nx7-prod-2"],"development":false,"local":["vlm-nx7-test-1"],)"
            R"("sources":{"vlm-nx7-prod-1":"compiled in","vlm-nx7-prod-2":"compiled in","vlm-nx7-test-1":"compiled in"}})");
}

TEST(TrustRingTest, AnEmptyRingSendsNullLists) {
  // Empty lists and an empty source map are written as null, not as [] or {}, so a reader of this
  // JSON has to accept null.
  EXPECT_EQ(::nx7::json(TrustRing(KeyStore{})).dump(),
            R"({"production":null,"development":false,"local":null,"sources":null})");
}

}  // namespace
}  // namespace nx7::sysbundle
