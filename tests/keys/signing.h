#pragma once
// Signs test messages with the test key (tests/keys/vlm-nx7-test-1.pem) the way a release
// signs its manifests: an ES256 envelope over the exact bytes.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/encoding.h"
#include "sysbundle/signature.h"

namespace nx7::testkeys {

inline constexpr const char* kTestKeyID = "vlm-nx7-test-1";

inline std::filesystem::path folder() { return std::filesystem::path(__FILE__).parent_path(); }

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The public half as a key-store file.
inline sysbundle::KeyFile publicKey() {
  return {std::string(kTestKeyID) + ".pub", readFile(folder() / (std::string(kTestKeyID) + ".pub"))};
}

// r and s, 32 big-endian bytes each, of an ECDSA signature over SHA-256(message).
inline std::string rawSignature(const std::string& message, const std::string& privatePem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePem.data(), int(privatePem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(len)), ECDSA_SIG_free);
  if (!sig) throw std::runtime_error("bad signature");
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  return raw;
}

inline std::string rawSignature(const std::string& message) {
  return rawSignature(message, readFile(folder() / (std::string(kTestKeyID) + ".pem")));
}

// The canonical envelope.
inline std::string envelope(const std::string& sigText, const std::string& kid = kTestKeyID,
                            const std::string& alg = "ES256") {
  return "{\"alg\":\"" + alg + "\",\"kid\":\"" + kid + "\",\"sig\":\"" + sigText + "\"}\n";
}

inline std::string sign(const std::string& message) { return envelope(core::base64Encode(rawSignature(message))); }

}  // namespace nx7::testkeys
