// ES256 signing and the hashes, through OpenSSL's EVP interface.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "tools/pack/pack.h"

namespace nx7::pack {
namespace {

// Signs messages with ECDSA P-256 and computes hex digests through OpenSSL. RawSignature does the
// signing and yields a fixed 64-byte r and s; TrySign wraps that in the JSON envelope, and Sign
// turns its error text into an exception. OpenSSL objects are held by unique_ptr with this
// deleter, so an early error return frees whatever was already created.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bio = std::unique_ptr<BIO, Free>;
using Key = std::unique_ptr<EVP_PKEY, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using Sig = std::unique_ptr<ECDSA_SIG, Free>;

// Two digits per byte, high half first, with leading zeros kept: byte 0x0A gives "0a".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::string digestHex(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest's real length, 32 for SHA-256 and 16 for MD5, so the rest of the buffer
  // stays out of the text.
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return hex(out, n);
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return digestHex(data, EVP_sha256()); }
std::string Md5Hex(std::string_view data) { return digestHex(data, EVP_md5()); }

std::string Base64(std::string_view data) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. A 64-byte signature needs 4 * 22 + 1 = 89; the call returns 88 and the resize drops
  // the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(size_t(n));
  return out;
}

std::expected<std::string, std::string> RawSignature(std::string_view message, std::string_view privatePem) {
  Bio bio(BIO_new_mem_buf(privatePem.data(), int(privatePem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected("not a PEM private key");
  char group[64] = {};
  size_t groupLen = 0;
  // The group is read only once the key is known to be EC. "prime256v1" is OpenSSL's name for
  // P-256; other curves are refused because r and s must fit 32 bytes each.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
      std::string_view(group, groupLen) != "prime256v1") {
    return std::unexpected("not an ECDSA P-256 private key");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output, EVP_DigestSign only reports the largest size the DER signature can take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1) {
    return std::unexpected("signing failed");
  }
  std::string der(len, '\0');
  // Now len becomes the actual length, which can be shorter than the buffer because DER integers
  // vary in size. Parsing below therefore uses len, not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, msg, message.size()) != 1) {
    return std::unexpected("signing failed");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) return std::unexpected("signing failed");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Pads with zero bytes on the left, so a 31-byte r gets one leading zero and s still starts at
  // byte 32. The get0 calls lend numbers that sig keeps owning.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return std::unexpected("signing failed");
  }
  return raw;
}

std::expected<std::string, std::string> TrySign(std::string_view message, std::string_view privatePem,
                                                std::string_view kid) {
  auto raw = RawSignature(message, privatePem);
  if (!raw) return std::unexpected(raw.error());
  // The kid is inserted as it stands, so it must not contain characters that JSON requires to be
  // escaped.
  std::string env = "{\"alg\":\"ES256\",\"kid\":\"";
  env += kid;
  env += "\",\"sig\":\"";
  env += Base64(*raw);
  env += "\"}\n";
  return env;
}

std::string Sign(std::string_view message, std::string_view privatePem, std::string_view kid) {
  auto env = TrySign(message, privatePem, kid);
  if (!env) throw std::runtime_error(env.error());
  return *env;
}

}  // namespace nx7::pack
