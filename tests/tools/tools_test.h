/*
 * Gives the tool tests their key pair, file access, digests and temporary folders, and checks
 * signatures without calling the code under test. The test keys are read from the source tree at
 * run time. A signature is checked by taking the envelope apart, rebuilding the signature in the
 * form OpenSSL expects and verifying it against the public key file. The digest and file helpers
 * do not report errors themselves, so a failure shows up in the comparison that follows.
 */
#pragma once
// Independent readers for what the package builder writes: OpenSSL for signatures, the
// formats' own rules for archives and images, and files on disk for the command-line tool.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace nx7::toolstest {

inline constexpr const char* kKid = "vlm-nx7-test-1";

// Found from the path of this header, two levels up and into keys, so the sources must still be in
// place when the tests run.
inline std::filesystem::path keysFolder() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "keys";
}
inline std::filesystem::path privateKeyPath() { return keysFolder() / "vlm-nx7-test-1.pem"; }
inline std::filesystem::path publicKeyPath() { return keysFolder() / "vlm-nx7-test-1.pub"; }

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

inline std::string privateKey() { return readFile(privateKeyPath()); }

// Reads four bytes, lowest first: 01 20 00 00 gives 0x2001. The casts to uint8_t keep bytes from
// 0x80 up from being sign-extended. There is no bounds check, so at + 4 must not exceed the size.
inline uint32_t le32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

inline std::string digestHex(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Receives the real digest length, 32 for SHA-256 and 16 for MD5, which limits the loop below.
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  std::string s;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    s += kDigits[out[i] >> 4];
    s += kDigits[out[i] & 15];
  }
  return s;
}
inline std::string sha256Hex(std::string_view data) { return digestHex(data, EVP_sha256()); }
inline std::string md5Hex(std::string_view data) { return digestHex(data, EVP_md5()); }

inline std::string sha256Raw(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Proves an envelope {"alg":"ES256","kid":KID,"sig":B64}\n over `message` with OpenSSL and
// the committed public key; the text says what is wrong, empty when it verifies.
inline std::string verifyEnvelope(std::string_view message, std::string_view envelope, std::string_view kid = kKid) {
  const std::string head = "{\"alg\":\"ES256\",\"kid\":\"" + std::string(kid) + "\",\"sig\":\"";
  const std::string tail = "\"}\n";
  // The comparison is by exact text, so other spacing or key order is refused. 64 signature bytes
  // take 22 base64 groups of four, hence 88 characters.
  if (!envelope.starts_with(head) || !envelope.ends_with(tail) || envelope.size() != head.size() + 88 + tail.size()) {
    return "envelope not in canonical form: " + std::string(envelope);
  }
  const std::string b64(envelope.substr(head.size(), 88));
  if (!b64.ends_with("==")) return "signature is not 64 bytes";
  // EVP_DecodeBlock counts padding as zero bytes: 22 groups give 66 bytes, of which the last two
  // are not part of the signature.
  unsigned char raw[66];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()), 88) != 66) return "bad base64";

  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // r and s are the two 32-byte halves. set0 hands both numbers over to sig, so they must not be
  // freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  // The null pointer makes i2d allocate the buffer, which is then freed with OPENSSL_free. The DER
  // form is needed because EVP_DigestVerify does not take raw r and s.
  unsigned char* derBytes = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &derBytes);
  if (derLen <= 0) return "cannot encode the signature";
  const std::string der(reinterpret_cast<char*>(derBytes), size_t(derLen));
  OPENSSL_free(derBytes);

  const std::string pub = readFile(publicKeyPath());
  // The BIO reads pub in place, so pub must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pub.data(), int(pub.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return "cannot load the public key";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Success is exactly 1; errors may be 0 or negative, so a plain truth test would accept some of
  // them.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return "signature does not verify";
  }
  return {};
}

// A private folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "nx7-pack-test-XXXXXX").string();
    // mkdtemp replaces the six X in t with a unique ending and creates the folder, so t holds the
    // real path afterwards.
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace nx7::toolstest
