/*
 * Checks an ES256 signature over a message against a set of PEM public keys, and lists the ids of
 * the keys that load. verifySignature narrows the envelope step by step, from size and JSON shape
 * through exact text and Base64 to the key file the id names, and only then runs the ECDSA check.
 * TrustRing puts its files through the same loader, so a file that does not load adds no id. Keys
 * are parsed again on each call, and OpenSSL's per-thread error queue is cleared after both key
 * loading and verification.
 */
#include "sysbundle/signature.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/encoding.h"
#include "core/json_decode.h"

namespace nx7::sysbundle {

namespace {

constexpr size_t kMaxEnvelope = 256;
constexpr size_t kSignatureBytes = 64;
constexpr std::string_view kPubSuffix = ".pub";
constexpr std::string_view kPemBegin = "-----BEGIN ";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// OPENSSL_free is a macro, so it cannot be a template argument like the functions above.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

core::Error bad() { return core::Error(std::string(kSignatureError)); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One PEM public-key block and nothing but white space after it; a DER
// SubjectPublicKeyInfo of an ECDSA key on P-256.
PKey loadKeyText(std::string_view text) {
  // PEM_read_bio skips text ahead of the first BEGIN line, so leading text has to be refused here.
  if (!text.starts_with(kPemBegin)) return nullptr;
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  // The BIO reads the caller's memory without copying it, so text must outlive it.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
  std::unique_ptr<char, OpenSSLFree> name(rawName), header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
  // ok is tested first because name is null after a failed read, and a string_view must not be
  // built from null.
  if (ok != 1 || std::string_view(name.get()) != "PUBLIC KEY" || (header && header.get()[0] != '\0')) return nullptr;
  // What follows the block must be white space only.
  char rest[256];
  for (int n; (n = BIO_read(bio.get(), rest, sizeof rest)) > 0;) {
    if (!std::all_of(rest, rest + n, blank)) return nullptr;
  }
  // d2i_PUBKEY moves p past what it parsed; stopping short of data + len means extra bytes follow
  // the key inside the block.
  const unsigned char* p = data.get();
  PKey key(d2i_PUBKEY(nullptr, &p, len));
  if (!key || p != data.get() + len) return nullptr;
  if (!EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1) {
    return nullptr;
  }
  if (std::string_view(group, groupLen) != SN_X9_62_prime256v1) return nullptr;
  return key;
}

PKey loadKey(std::string_view text) {
  PKey key = loadKeyText(text);
  // A refused key leaves nothing behind in this thread's error queue.
  ERR_clear_error();
  return key;
}

// The first file of that name wins. The pointer refers into files, so it is valid only while that
// vector is unchanged.
const KeyFile* findKey(const std::vector<KeyFile>& files, std::string_view fileName) {
  for (const auto& f : files) {
    if (f.name == fileName) return &f;
  }
  return nullptr;
}

// Stems of the names that end in ".pub", are valid key ids and load.
std::vector<std::string> ring(const std::vector<KeyFile>& files) {
  std::vector<std::string> ids;
  for (const auto& f : files) {
    if (!f.name.ends_with(kPubSuffix)) continue;
    std::string stem = f.name.substr(0, f.name.size() - kPubSuffix.size());
    // A file named just ".pub" has an empty stem, which ValidKeyID refuses.
    if (ValidKeyID(stem) && loadKey(f.text)) ids.push_back(std::move(stem));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Compact JSON text with non-ASCII characters left as they are; invalid UTF-8 is replaced instead
// of making dump throw.
std::string quoted(const std::string& s) {
  return ::nx7::json(s).dump(-1, ' ', false, ::nx7::json::error_handler_t::replace);
}

// raw must hold 64 bytes, which the caller has checked: r is bytes 0 to 31 and s is bytes 32 to
// 63, both big-endian.
bool verifyES256(EVP_PKEY* key, std::string_view message, std::string_view raw) {
  EcSig sig(ECDSA_SIG_new());
  if (!sig) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed by hand on
  // this path alone.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* rawDer = nullptr;
  // EVP_DigestVerify expects an ECDSA signature in DER, so the raw pair is encoded again.
  const int derLen = i2d_ECDSA_SIG(sig.get(), &rawDer);
  std::unique_ptr<unsigned char, OpenSSLFree> der(rawDer);
  if (derLen <= 0) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // A mismatch gives 0 and other failures may give a negative value, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), der.get(), static_cast<size_t>(derLen),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

KeyStore CompiledKeys() { return KeyStore{ProductionKeys(), {}}; }

bool ValidKeyID(std::string_view kid) {
  if (kid.size() < 3 || kid.size() > 41) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(kid[0])) return false;
  return std::all_of(kid.begin() + 1, kid.end(), [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

Result<> verifySignature(std::string_view message, std::string_view envelope, const KeyStore& keys) {
  // 1. A small JSON object of three texts.
  if (envelope.empty() || envelope.size() > kMaxEnvelope) return std::unexpected(bad());
  // A parse error becomes a discarded value, which then fails the object test.
  const auto doc = core::ParseJson(envelope).value_or(::nx7::json(::nx7::json::value_t::discarded));
  if (!doc.is_object() || doc.size() != 3) return std::unexpected(bad());
  for (const char* member : {"alg", "kid", "sig"}) {
    if (!doc.contains(member) || !doc[member].is_string()) return std::unexpected(bad());
  }
  const auto alg = doc["alg"].get<std::string>();
  const auto kid = doc["kid"].get<std::string>();
  const auto sig = doc["sig"].get<std::string>();
  // 2, 3.
  if (alg != "ES256" || !ValidKeyID(kid)) return std::unexpected(bad());
  // 4. Only the canonical writing is accepted, so one signature has one envelope.
  const std::string canonical = "{\"alg\":" + quoted(alg) + ",\"kid\":" + quoted(kid) + ",\"sig\":" + quoted(sig) + "}\n";
  // Catches what parsing hides, such as extra spaces, another member order, a repeated member or a
  // missing final newline.
  if (envelope != canonical) return std::unexpected(bad());
  // 5. Strict Base64 of exactly r and s.
  const auto raw = core::base64Decode(sig);
  // 64 bytes are 21 groups of three and one byte over, which leaves four spare bits in the last
  // Base64 group; encoding again refuses text that sets them.
  if (!raw || raw->size() != kSignatureBytes || core::base64Encode(*raw) != sig) return std::unexpected(bad());
  // 6. The key file named by the id.
  const std::string fileName = kid + std::string(kPubSuffix);
  const KeyFile* file = findKey(keys.production, fileName);
  // Local keys are tried only when production has no file of that name; a production file that
  // fails to load does not fall back to them.
  if (file == nullptr) file = findKey(keys.local, fileName);
  if (file == nullptr) return std::unexpected(bad());
  const PKey key = loadKey(file->text);
  if (!key) return std::unexpected(bad());
  // 7. ECDSA over the SHA-256 of the exact message bytes.
  const bool ok = verifyES256(key.get(), message, *raw);
  ERR_clear_error();
  if (!ok) return std::unexpected(bad());
  return {};
}

Trust TrustRing(const KeyStore& keys) {
  Trust t;
  t.production = ring(keys.production);
  t.local = ring(keys.local);
  auto note = [&](const std::vector<std::string>& ids, const std::vector<KeyFile>& files) {
    for (const auto& id : ids) {
      const KeyFile* f = findKey(files, id + std::string(kPubSuffix));
      if (f != nullptr) t.sources.emplace(id, f->from.empty() ? std::string("compiled in") : f->from);
    }
  };
  // emplace keeps the first entry for an id, so production must be noted before local.
  note(t.production, keys.production);
  note(t.local, keys.local);
  return t;
}

void to_json(::nx7::json& j, const Trust& t) {
  auto list = [](const std::vector<std::string>& ids) { return ids.empty() ? ::nx7::json(nullptr) : ::nx7::json(ids); };
  j = ::nx7::json{{"production", list(t.production)},
                 {"development", t.development},
                 {"local", list(t.local)},
                 {"sources", t.sources.empty() ? ::nx7::json(nullptr) : ::nx7::json(t.sources)}};
}

}  // namespace nx7::sysbundle
