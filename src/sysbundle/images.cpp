// Contents of the images: the panel application against its recovery UF2, and the
// module's flash images (partition table, OTA data, ESP32-C3 images).

#include <algorithm>
#include <array>

#include "core/encoding.h"
#include "sysbundle/bundle_parts.h"

namespace nx7::sysbundle::parts {

namespace {

// A UF2 block spends 512 bytes to carry 256 bytes of image.
constexpr size_t kRPBlock = 256;
constexpr size_t kUF2Block = 512;
constexpr uint64_t kFlashBase = 0x10000000;

// Needs the size relation validateRP has checked: one whole block for each started 256 bytes of
// the image. That keeps both substr calls inside their data.
core::Result<> uf2Carries(std::string_view a, std::string_view u) {
  const size_t blocks = u.size() / kUF2Block;
  for (size_t n = 0; n < blocks; ++n) {
    const std::string_view blk = u.substr(n * kUF2Block, kUF2Block);
    // The UF2 header fields must describe one gapless image: block n targets the flash base plus
    // 256 times n, so block 2 goes to 0x10000200, and every block states the same total.
    if (le32(blk, 0) != 0x0A324655 || le32(blk, 4) != 0x9E5D5157 || le32(blk, 8) != 0x00002000 ||
        le32(blk, 12) != kFlashBase + kRPBlock * n || le32(blk, 16) != kRPBlock || le32(blk, 20) != n ||
        le32(blk, 24) != blocks || le32(blk, 28) != 0xE48BFF56 || le32(blk, 508) != 0x0AB16F30) {
      return core::fail("Invalid RP UF2 block");
    }
    const std::string_view part = a.substr(n * kRPBlock, kRPBlock);
    const std::string_view payload = blk.substr(32, kRPBlock);
    // The last part can be shorter than 256 bytes; the rest of its payload must then be zeros. A
    // 1000-byte image leaves 232 bytes in block 3, followed by 24 zeros.
    if (payload.substr(0, part.size()) != part ||
        !std::all_of(payload.begin() + ptrdiff_t(part.size()), payload.end(), [](char c) { return c == '\0'; })) {
      return core::fail("RP BIN and UF2 differ");
    }
  }
  return {};
}

struct Partition {
  std::string_view label;
  uint8_t type, subtype;
  uint32_t offset, size;
};
// The two application slots adjoin: ota_0 ends at 0x20000 + 0x1E0000 = 0x200000, where ota_1
// starts.
constexpr std::array<Partition, 5> kPartitions{{
    {"nvs", 1, 2, 0x9000, 0x6000},
    {"phy_init", 1, 1, 0xF000, 0x1000},
    {"otadata", 1, 0, 0x10000, 0x2000},
    {"ota_0", 0, 0x10, 0x20000, 0x1E0000},
    {"ota_1", 0, 0x11, 0x200000, 0x1E0000},
}};

// Accepts the five known partitions in any order, each exactly once and equal in every field. The
// walk ends at the first slot without the entry magic.
core::Result<> partitionTable(std::string_view d) {
  constexpr size_t kEntry = 32;
  std::array<bool, kPartitions.size()> seen{};
  // The position moves on only after a full entry was there, so the subtraction cannot wrap.
  for (size_t at = 0; d.size() - at >= kEntry && d[at] == '\xAA' && d[at + 1] == '\x50'; at += kEntry) {
    std::string_view label = d.substr(at + 12, 16);
    while (!label.empty() && label.back() == '\0') label.remove_suffix(1);
    const auto type = uint8_t(d[at + 2]), subtype = uint8_t(d[at + 3]);
    const uint32_t offset = le32(d, at + 4), size = le32(d, at + 8);
    const auto it = std::find_if(kPartitions.begin(), kPartitions.end(), [&](const Partition& p) {
      return p.label == label && p.type == type && p.subtype == subtype && p.offset == offset && p.size == size;
    });
    const size_t i = size_t(it - kPartitions.begin());
    // For an unknown entry the index is one past the array, so the end test must come before the
    // look into seen.
    if (it == kPartitions.end() || seen[i]) return core::fail("Partition table does not match supported layout");
    seen[i] = true;
  }
  if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) return core::fail("Required partitions missing");
  return {};
}

// The descriptor starts at byte 32, after the 24-byte image header and the first 8-byte segment
// header. Its version field is 32 bytes padded with zeros, which are cut before the comparison.
core::Result<> appDescriptor(std::string_view d, std::string_view version) {
  constexpr size_t kMinApp = 80;
  if (d.size() < kMinApp || le32(d, 32) != 0xABCD5432) {
    return core::fail("Application version descriptor does not match manifest");
  }
  std::string_view field = d.substr(48, 32);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  if (field != version) return core::fail("Application version descriptor does not match manifest");
  return {};
}

}  // namespace


// Compares the two panel images with each other and the first with the manifest's MD5. Sizes come
// first, since the later reads rely on them.
core::Result<> validateRP(const Bundle& b) {
  const std::string_view a = RPApp(b), u = RPUF2(b);
  // Sizes are at most 8 MiB here, so the block arithmetic cannot wrap.
  if (a.size() <= 263 || u.size() != (a.size() + kRPBlock - 1) / kRPBlock * kUF2Block) {
    return core::fail("Invalid RP image sizes");
  }
  const uint32_t sp = le32(a, 256), reset = le32(a, 260);
  // An even reset vector cannot run (Thumb state), whatever its address.
  if (sp < 0x20000000 || sp > 0x20042000 || sp % 4 != 0 || reset % 2 == 0 || reset < 0x10000100 ||
      uint64_t(reset) >= kFlashBase + a.size()) {
    return core::fail("Invalid RP vector table");
  }
  if (core::md5Hex(a) != b.RPMD5) return core::fail("RP MD5 mismatch");
  return uf2Carries(a, u);
}

}  // namespace nx7::sysbundle::parts

namespace nx7::sysbundle {

using parts::le16;
using parts::le32;

// Walks the segments to find where the image must end, then demands that the file ends exactly
// there, or exactly one digest later.
core::Result<> CheckEspImage(std::string_view d) {
  constexpr size_t kHeader = 24, kSegHeader = 8, kDigest = 32;
  if (d.size() < kHeader || uint8_t(d[0]) != 0xE9 || uint8_t(d[1]) < 1 || uint8_t(d[1]) > 16 || le16(d, 12) != 5) {
    return core::fail("Not an ESP32-C3 application image");
  }
  // The checksum is an XOR over segment data only, starting from 0xEF; headers do not enter it.
  uint8_t sum = 0xEF;
  size_t at = kHeader;
  for (unsigned seg = 0; seg < uint8_t(d[1]); ++seg) {
    // The position never exceeds the file size, so this subtraction and the one below cannot wrap.
    if (d.size() - at < kSegHeader) return core::fail("Truncated ESP image");
    const uint32_t len = le32(d, at + 4);
    at += kSegHeader;
    // Compared with what is left, so a length near 4 GiB cannot wrap the position.
    if (len > d.size() - at) return core::fail("Truncated ESP segment");
    for (char c : d.substr(at, len)) sum ^= uint8_t(c);
    at += len;
  }
  // The checksum is the last byte of the 16-byte unit that follows the segments.
  const size_t end = (at + 16) & ~size_t(15);
  if (d.size() < end || uint8_t(d[end - 1]) != sum) return core::fail("ESP image checksum mismatch");
  // Header byte 23 set to 1 announces a SHA-256 over everything before it, checksum included.
  if (d[23] == 1) {
    if (d.size() - end != kDigest) return core::fail("ESP image digest size mismatch");
    if (core::sha256Hex(d.substr(0, end)) != core::hexEncode(d.substr(end))) {
      return core::fail("ESP image digest mismatch");
    }
  } else if (d.size() != end) {
    return core::fail("Unexpected ESP image trailer");
  }
  return {};
}

// Works on image data, so it needs a Bundle from Parse. Panel roles match no branch here;
// validateRP covers them.
core::Result<> ValidateFlashContent(const Bundle& b) {
  for (const auto& img : b.Images) {
    const std::string_view d = img.Data;
    if (img.Role == "ota-data") {
      // Erased flash reads as 0xFF.
      if (!std::all_of(d.begin(), d.end(), [](char c) { return uint8_t(c) == 0xFF; })) {
        return core::fail("OTA initialization must be erased bytes");
      }
    } else if (img.Role == "partition-table") {
      if (auto r = parts::partitionTable(d); !r) return r;
    } else if (img.Role == "bootloader" || img.Role == "application") {
      if (auto r = CheckEspImage(d); !r) return core::fail(core::Error::wrap(img.Role, r.error()));
      if (img.Role == "application") {
        // Comes after the image check, so the descriptor is read only from a well-formed image.
        if (auto r = parts::appDescriptor(d, b.Version); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace nx7::sysbundle
