/*
 * Turns random bytes and text from outside into forms the host can use: hex tokens, comparisons,
 * URL escapes and bare file names. The functions share no state, and bad input comes back as an
 * error or nullopt.
 */
#include "shell/serve/util.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace nx7::shell::serve {

core::Result<std::string> randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return core::fail("no secure random numbers available");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// CRYPTO_memcmp takes one length for both buffers, so unequal sizes are settled first.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Works on bytes, so UTF-8 "é" becomes "%C3%A9".
std::string percentEncode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Both separators cut, so "C:\docs\a.vlm" gives "a.vlm", while "docs/" leaves nothing and gives
// nullopt. Bytes from 0x80 up pass, which keeps UTF-8 names.
std::optional<std::string> safeBaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return std::nullopt;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

}  // namespace nx7::shell::serve
