#pragma once
// Pieces of the package reader shared by its source files (not for other modules).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sysbundle/bundle.h"

namespace nx7::sysbundle::parts {

// Little-endian words; the caller has checked that the bytes are there.
inline uint32_t le32(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
         uint32_t(uint8_t(d[at + 3])) << 24;
}
inline uint16_t le16(std::string_view d, size_t at) {
  return uint16_t(uint8_t(d[at]) | uint8_t(d[at + 1]) << 8);
}

// Exactly n lower-case hex digits.
bool lowerHex(std::string_view s, size_t n);
// Digits only, non-empty, at most 32 bits (leading zeros allowed).
std::optional<uint32_t> decimal(std::string_view s);
// Archive member names: 1..63 bytes, no leading ".", A-Z a-z 0-9 - _ . only.
bool memberName(std::string_view s);

// ---- archive ----

struct TarMember {
  std::string_view name;
  std::string_view data;
};
// Reads the member whose header starts at `pos` and moves `pos` past its padding.
// Nothing (and `pos` unchanged) at an all-zero block.
core::Result<std::optional<TarMember>> readMember(std::string_view file, size_t& pos);
// The end of the member list at `pos`, an all-zero block.
core::Result<> checkEnd(std::string_view file, size_t pos, bool manifestRead);
// True when the bytes open as a ZIP archive (end record and a central directory that reads).
bool opensAsZip(std::string_view file);

// ---- manifest ----

// Reads and checks manifest.txt; the images come back without data.
core::Result<Bundle> parseManifest(std::string_view text);

// ---- panel images ----

// The panel application and its recovery UF2 against each other and the manifest.
core::Result<> validateRP(const Bundle& b);

}  // namespace nx7::sysbundle::parts
