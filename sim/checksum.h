#pragma once
// Checksums the simulated firmware computes on what it receives. Kept local so the
// simulator checks the program's own hashing instead of sharing it.
#include <cstdint>
#include <string>
#include <string_view>

namespace nx7::sim {

// CRC-32 (IEEE 802.3).
uint32_t crc32(std::string_view data);

// MD5 as 32 lower-case hex digits.
std::string md5Hex(std::string_view data);

// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace nx7::sim
