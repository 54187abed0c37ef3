/*
 * Converts bytes to hex or base64 text and back, and computes checksums, with zlib doing the CRC
 * and OpenSSL the digests. Decoders return an error at the first malformed group, never partial
 * output. Digests come out of OpenSSL as raw bytes and pass through the hex encoder. Nothing is
 * kept between calls.
 */
#include "core/encoding.h"

#include <array>
#include <climits>

#include <openssl/evp.h>
#include <zlib.h>

namespace nx7::core {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hexEncode(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so byte 0xA7 gives the indexes 10 and 7; a negative char would index before the
  // table.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("invalid hex");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex");
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from sign-extending over their neighbours. "Man"
    // packs to 0x4D616E and comes out as "TWFu".
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the last group; an '=' anywhere else reaches b64Value and
    // fails. "TQ==" has pad 2 and v = 0x4D0000, giving the one byte "M", while "TR==" gives
    // 0x4D1000 and is refused for its leftover bits.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = b64Value(text[i + k]);
        if (d < 0) return fail("invalid base64");
      }
      v = (v << 6) | uint32_t(d);
    }
    // Bits below the last full byte must be zero, so every text has one decoding.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return fail("invalid base64");
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

uint32_t crc32(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // zlib takes the length as a uInt, so longer data goes in pieces with the running CRC carried
    // along.
    uInt n = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

namespace {
std::string digestHex(std::string_view data, const EVP_MD* type) {
  // Sized for the largest digest; len tells how much was filled, 16 bytes for MD5 and 32 for
  // SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, type, nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}
}  // namespace

std::string md5Hex(std::string_view data) { return digestHex(data, EVP_md5()); }
std::string sha256Hex(std::string_view data) { return digestHex(data, EVP_sha256()); }

}  // namespace nx7::core
