// The POSIX USTAR container of a system package, and the test for the older ZIP form.
#include <algorithm>
#include <string_view>

#include "sysbundle/bundle_parts.h"

namespace nx7::sysbundle::parts {

namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxMember = 8388608;

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// An octal header field: spaces and zero bytes trimmed from both ends, empty reads 0;
// any other character or a value beyond 32 bits makes it invalid.
std::optional<uint32_t> octal(std::string_view f) {
  auto pad = [](char c) { return c == ' ' || c == '\0'; };
  while (!f.empty() && pad(f.front())) f.remove_prefix(1);
  while (!f.empty() && pad(f.back())) f.remove_suffix(1);
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return uint32_t(v);
}

bool checksumOK(std::string_view h) {
  const auto stored = octal(h.substr(148, 8));
  if (!stored) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32u : uint32_t(uint8_t(h[i]));
  return sum == *stored;
}

}  // namespace

bool memberName(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

core::Result<std::optional<TarMember>> readMember(std::string_view file, size_t& pos) {
  if (file.size() - pos < kBlock) return core::fail("Truncated archive");
  const std::string_view h = file.substr(pos, kBlock);
  if (allZero(h)) return std::optional<TarMember>{};
  if (!checksumOK(h)) return core::fail("Invalid TAR header checksum");
  if (h.substr(257, 6) != std::string_view("ustar\0", 6) || h.substr(263, 2) != "00") {
    return core::fail("Not a valid POSIX USTAR bundle");
  }
  if (h[156] != '\0' && h[156] != '0') return core::fail("Unsupported TAR entry type");
  const size_t nameLen = h.substr(0, 100).find('\0');
  if (nameLen == std::string_view::npos || nameLen < 1 || nameLen > 63 || !allZero(h.substr(157, 100)) ||
      !allZero(h.substr(345, 155))) {
    return core::fail("Unsupported TAR filename or path");
  }
  const std::string_view name = h.substr(0, nameLen);
  const auto size = octal(h.substr(124, 12));
  if (!size || *size > kMaxMember || !memberName(name)) return core::fail("Invalid TAR filename or size");

  // Remaining lengths are compared, so no sum can wrap.
  const size_t start = pos + kBlock;
  if (*size > file.size() - start) return core::fail("Truncated member");
  const size_t end = start + *size;
  const size_t padding = (kBlock - *size % kBlock) % kBlock;
  if (padding > file.size() - end || !allZero(file.substr(end, padding))) {
    return core::fail("Invalid or truncated TAR padding");
  }
  pos = end + padding;
  return TarMember{name, file.substr(start, *size)};
}

core::Result<> checkEnd(std::string_view file, size_t pos, bool manifestRead) {
  // At least two zero blocks, then nothing but zero bytes in whole blocks.
  if (file.size() - pos < 2 * kBlock || !allZero(file.substr(pos)) || file.size() % kBlock != 0 || !manifestRead) {
    return core::fail("Invalid archive end");
  }
  return {};
}

bool opensAsZip(std::string_view file) {
  constexpr size_t kEndLen = 22;
  constexpr size_t kDirLen = 46;
  if (file.size() < kEndLen) return false;
  // The end record sits within the last 64 KiB plus its own length, its comment
  // reaching no further than the file.
  const size_t lowest = file.size() > kEndLen + 0xFFFF ? file.size() - kEndLen - 0xFFFF : 0;
  for (size_t i = file.size() - kEndLen + 1; i-- > lowest;) {
    if (file.substr(i, 4) != std::string_view("PK\x05\x06", 4)) continue;
    if (le16(file, i + 20) > file.size() - i - kEndLen) continue;
    const uint16_t records = le16(file, i + 10);
    const uint32_t dirOffset = le32(file, i + 16);
    if (dirOffset >= file.size()) return false;
    // Every directory entry must read; their count matches the record's (16 bits).
    size_t at = dirOffset, count = 0;
    while (file.size() - at >= kDirLen && file.substr(at, 4) == std::string_view("PK\x01\x02", 4)) {
      const size_t len = kDirLen + size_t(le16(file, at + 28)) + le16(file, at + 30) + le16(file, at + 32);
      if (len > file.size() - at) break;
      at += len;
      ++count;
    }
    return uint16_t(count) == records;
  }
  return false;
}

}  // namespace nx7::sysbundle::parts
