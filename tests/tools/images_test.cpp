// Images checked against the rules of their formats, computed here from the bytes.
#include <map>
#include <vector>

#include "tools/pack/pack.h"
#include "tools_test.h"

namespace nx7::toolstest {
namespace {

// ESP-IDF application image: the text of the first rule broken, empty when the image holds.
std::string espImageFault(std::string_view d) {
  if (d.size() < 24 || uint8_t(d[0]) != 0xE9 || d[1] < 1 || d[1] > 16 || (le32(d, 12) & 0xFFFF) != 5) {
    return "header";
  }
  size_t at = 24;
  uint8_t checksum = 0xEF;
  for (int s = 0; s < d[1]; ++s) {
    if (d.size() - at < 8) return "segment header";
    const size_t len = le32(d, at + 4);
    at += 8;
    if (d.size() - at < len) return "segment data";
    for (size_t i = 0; i < len; ++i) checksum ^= uint8_t(d[at + i]);
    at += len;
  }
  const size_t end = (at + 16) / 16 * 16;
  if (d.size() < end || uint8_t(d[end - 1]) != checksum) return "checksum";
  for (size_t i = at; i + 1 < end; ++i) {
    if (d[i] != 0) return "padding";
  }
  if (d[23] == 1) {
    if (d.size() != end + 32) return "digest size";
    if (d.substr(end) != sha256Raw(d.substr(0, end))) return "digest";
  } else if (d.size() != end) {
    return "trailer";
  }
  return {};
}

std::string descriptorVersion(std::string_view d) {
  if (d.size() < 80 || le32(d, 32) != 0xABCD5432) return "<no descriptor>";
  std::string v(d.substr(48, 32));
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

TEST(PackImages, EspImagesHoldTheirChecksumDigestAndDescriptor) {
  // Segment lengths chosen so the last segment ends anywhere in its 16-byte unit, including
  // its very last byte (where the checksum then sits with no padding).
  const auto seg = [](size_t n, char fill) { return pack::EspSegment{0x40380000, std::string(n, fill)}; };
  struct Case {
    const char* what;
    pack::EspImageOptions options;
    std::string version;  // expected descriptor version, "<no descriptor>" without one
  };
  const Case cases[] = {
      {"default application", {.version = "2.1.0"}, "2.1.0"},
      {"bootloader", {.appDescriptor = false}, "<no descriptor>"},
      {"no digest", {.version = "1.0", .hashAppended = false}, "1.0"},
      {"32-byte version", {.version = std::string(32, 'v')}, std::string(32, 'v')},
      {"ends on a unit's last byte", {.segments = {seg(15, 'x')}, .appDescriptor = false}, "<no descriptor>"},
      {"ends on a unit's first byte", {.segments = {seg(16, 'x')}, .appDescriptor = false}, "<no descriptor>"},
      {"several segments", {.segments = {seg(5, 'a'), seg(300, 'b'), seg(1, 'c')}, .version = "3"}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = pack::EspImage(c.options);
    EXPECT_EQ(espImageFault(img), "");
    EXPECT_EQ(descriptorVersion(img), c.version);
    EXPECT_EQ(img[23], c.options.hashAppended ? 1 : 0);
    const size_t segments = c.options.segments.empty() ? 1 : c.options.segments.size();
    EXPECT_EQ(size_t(img[1]), segments + (c.options.appDescriptor ? 1 : 0));
  }
  // A flipped byte anywhere is caught by the checksum or the digest.
  std::string img = pack::EspImage({.version = "2.1.0"});
  img[40] ^= 1;
  EXPECT_NE(espImageFault(img), "");
}

TEST(PackImages, EspApplicationImagesComeInTheSizeAsked) {
  for (size_t size : {352, 4096, 1966080}) {
    SCOPED_TRACE(size);
    const std::string img = pack::EspAppImage("9.9.9", size);
    EXPECT_EQ(img.size(), size);
    EXPECT_EQ(espImageFault(img), "");
    EXPECT_EQ(descriptorVersion(img), "9.9.9");
  }
  for (size_t size : {336, 353, 4100}) EXPECT_THROW(pack::EspAppImage("1", size), std::invalid_argument) << size;
}

// The words of UF2 block n: magic, magic, flags, address, payload size, number, count, family.
TEST(PackImages, Uf2CarriesTheApplicationFrom0x10000000WithTheLastBlockZeroFilled) {
  for (size_t size : {264, 512, 4096, 4097}) {
    SCOPED_TRACE(size);
    const std::string app = pack::RpApp(size);
    const std::string uf2 = pack::Uf2(app);
    const size_t blocks = (size + 255) / 256;
    ASSERT_EQ(uf2.size(), blocks * 512);
    for (size_t n = 0; n < blocks; ++n) {
      const std::string_view b = std::string_view(uf2).substr(512 * n, 512);
      const uint32_t want[] = {0x0A324655, 0x9E5D5157,  0x00002000,       uint32_t(0x10000000 + 256 * n),
                               256,        uint32_t(n), uint32_t(blocks), 0xE48BFF56};
      for (size_t w = 0; w < 8; ++w) EXPECT_EQ(le32(b, 4 * w), want[w]) << "block " << n << " word " << w;
      EXPECT_EQ(le32(b, 508), 0x0AB16F30u);
      const std::string part = app.substr(256 * n, 256);
      EXPECT_EQ(b.substr(32, part.size()), part) << "block " << n;
      EXPECT_EQ(b.substr(32 + part.size(), 476 - part.size()), std::string(476 - part.size(), '\0')) << "block " << n;
    }
  }
}

// CRC-32 with the polynomial 0x04C11DB7, not reflected, as the RP2040 checks its boot block.
uint32_t crc32Mpeg2(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((crc >> 31) ^ (c >> bit)) & 1;
      crc = (crc << 1) ^ (top ? 0x04C11DB7 : 0);
    }
  }
  return crc;
}

TEST(PackImages, PanelApplicationHasItsBootBlockAndVectorTable) {
  ASSERT_EQ(crc32Mpeg2("123456789"), 0x0376E6E7u);  // the checker's own check value
  struct Case {
    size_t size;
    uint32_t stack, reset;
  };
  for (const Case c :
       {Case{4096, 0x20042000, 0x100001F7}, Case{512, 0x20000000, 0x10000101}, Case{2097152, 0x20041000, 0x101FFFFF}}) {
    SCOPED_TRACE(c.size);
    const std::string a = pack::RpApp(c.size, c.stack, c.reset);
    ASSERT_EQ(a.size(), c.size);
    EXPECT_EQ(le32(a, 252), crc32Mpeg2(std::string_view(a).substr(0, 252)));
    EXPECT_EQ(le32(a, 256), c.stack);
    EXPECT_EQ(le32(a, 260), c.reset);
    // What a loader asks of it: Thumb reset vector inside the image, stack in RAM.
    EXPECT_EQ(c.reset & 1, 1u);
    EXPECT_GE(c.reset, 0x10000100u);
    EXPECT_LT(c.reset, 0x10000000u + c.size);
  }
  EXPECT_THROW(pack::RpApp(263), std::invalid_argument);
}

TEST(PackImages, PartitionTableIsTheSupportedLayoutAndOtaDataIsErased) {
  const std::string t = pack::PartitionTable();
  ASSERT_EQ(t.size(), 3072u);
  struct Row {
    std::string label;
    int type, subtype;
    uint32_t offset, size;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  size_t at = 0;
  for (; at + 32 <= t.size() && uint8_t(t[at]) == 0xAA && uint8_t(t[at + 1]) == 0x50; at += 32) {
    std::string label = t.substr(at + 12, 16);
    while (!label.empty() && label.back() == '\0') label.pop_back();
    rows.push_back({label, uint8_t(t[at + 2]), uint8_t(t[at + 3]), le32(t, at + 4), le32(t, at + 8)});
  }
  const std::vector<Row> want = {{"nvs", 1, 2, 0x9000, 0x6000},
                                 {"phy_init", 1, 1, 0xF000, 0x1000},
                                 {"otadata", 1, 0, 0x10000, 0x2000},
                                 {"ota_0", 0, 0x10, 0x20000, 0x1E0000},
                                 {"ota_1", 0, 0x11, 0x200000, 0x1E0000}};
  EXPECT_EQ(rows, want);
  // The checksum row that partition tools add: 0xEBEB, fourteen 0xFF, the MD5 of the entries.
  EXPECT_EQ(t.substr(at, 16), "\xEB\xEB" + std::string(14, '\xFF'));
  unsigned char md[16];
  EVP_Digest(t.data(), at, md, nullptr, EVP_md5(), nullptr);
  EXPECT_EQ(t.substr(at + 16, 16), std::string(reinterpret_cast<char*>(md), 16));
  EXPECT_EQ(t.substr(at + 32), std::string(t.size() - at - 32, '\xFF'));

  EXPECT_EQ(pack::OtaData(), std::string(8192, '\xFF'));
}

}  // namespace
}  // namespace nx7::toolstest
