#pragma once
// Signs test messages with the test key (tests/keys/vlm-nx7-test-1.pem) the way a release
// signs its manifests: an ES256 envelope over the exact bytes, made by the package builder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/encoding.h"
#include "sysbundle/signature.h"
#include "tools/pack/pack.h"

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

inline std::string privateKey() { return readFile(folder() / (std::string(kTestKeyID) + ".pem")); }

// r and s, 32 big-endian bytes each, of an ECDSA signature over SHA-256(message).
inline std::string rawSignature(const std::string& message, const std::string& privatePem) {
  auto raw = pack::RawSignature(message, privatePem);
  if (!raw) throw std::runtime_error(raw.error());
  return *raw;
}

inline std::string rawSignature(const std::string& message) { return rawSignature(message, privateKey()); }

// The canonical envelope.
inline std::string envelope(const std::string& sigText, const std::string& kid = kTestKeyID,
                            const std::string& alg = "ES256") {
  return "{\"alg\":\"" + alg + "\",\"kid\":\"" + kid + "\",\"sig\":\"" + sigText + "\"}\n";
}

inline std::string sign(const std::string& message) { return pack::Sign(message, privateKey(), kTestKeyID); }

}  // namespace nx7::testkeys
