#pragma once
// Byte-level encodings and checksums used on the wire and in files.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nx7::core {

// Two hex digits per byte.
std::string hexEncode(std::string_view data, bool upper = false);
// The value of one hex digit of either case; -1 for any other character.
int hexValue(char c);
// Hex digits of either case, an even count; anything else fails with "invalid hex".
Result<std::string> hexDecode(std::string_view hex);

// Standard alphabet with padding.
std::string base64Encode(std::string_view data);
// Standard alphabet, padding required; blanks and line breaks are not accepted.
Result<std::string> base64Decode(std::string_view text);

// CRC-32 (IEEE 802.3), as used by zip and zlib.
uint32_t crc32(std::string_view data);

// MD5 of the data as 32 lower-case hex digits.
std::string md5Hex(std::string_view data);
// SHA-256 of the data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace nx7::core
