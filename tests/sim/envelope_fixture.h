#pragma once
// Component envelopes of the layout the simulated module reads, built from their parts
// with no code of the program's own package reader.
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

namespace nx7::sim {

inline std::string hexOf(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}
inline std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexOf(d, sizeof d);
}
inline std::string md5(const std::string& s) {
  unsigned char d[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexOf(d, sizeof d);
}
inline void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// An envelope of the layout the module reads, built here from its parts.
inline std::string envelope(unsigned flags, bool v2, const std::string& panelApp, const std::string& moduleApp,
                     bool spoilModule = false) {
  std::string manifest = "vlm.format=1\nnx7.version=2.1.0\nnx7.app.size=" + std::to_string(panelApp.size()) +
                         "\nnx7.app.md5=" + md5(panelApp) + "\nesp.version=2.5.0\nesp.size=" +
                         std::to_string(moduleApp.size()) + "\nesp.sha256=" + sha256(moduleApp) + "\n";
  const std::string sig = v2 ? R"({"alg":"ES256","kid":"k","sig":"AA=="})" "\n" : "";
  std::string out = v2 ? "N7C2" : "N7C1";
  le32(out, uint32_t(manifest.size()));
  out += char(flags);
  out += std::string(3, '\0');
  if (v2)
    le32(out, uint32_t(sig.size()));
  else
    out += std::string(4, '\0');
  out += manifest + sig;
  if (flags & 1) out += panelApp;
  if (flags & 2) out += spoilModule ? std::string(moduleApp.size(), 'z') : moduleApp;
  return out;
}

}  // namespace nx7::sim
