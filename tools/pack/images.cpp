// Firmware images that the readers accept: ESP32-C3 flash contents for the module and
// an RP2040 application with its UF2 for the panel.
#include <openssl/evp.h>

#include <stdexcept>

#include "tools/pack/pack.h"

namespace nx7::pack {
namespace {

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

void append32(std::string& s, uint32_t v) {
  s.append(4, '\0');
  put32(s, s.size() - 4, v);
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), 32);
}

// Filler that is not all one byte, so that a wrong offset shows up in a hash or a compare.
std::string filler(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed | 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// RISC-V: a few no-ops, then a jump to itself.
std::string littleCode() {
  std::string s;
  for (int i = 0; i < 3; ++i) append32(s, 0x00000013);
  append32(s, 0x0000006F);
  return s;
}

// The application description (256 bytes) that the module's boot code and the readers look for.
std::string appDescriptor(std::string_view version) {
  if (version.size() > 32) throw std::length_error("ESP application version longer than 32 bytes");
  std::string d(256, '\0');
  put32(d, 0, 0xABCD5432);
  d.replace(16, version.size(), version);
  const std::string_view project = "nx7-wifi";
  d.replace(48, project.size(), project);
  return d;
}

// CRC-32 as the RP2040 boot ROM checks the second-stage block: MSB first, no reflection.
uint32_t bootCrc(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= uint32_t(c) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

}  // namespace

std::string EspImage(const EspImageOptions& o) {
  std::vector<EspSegment> segments;
  if (o.appDescriptor) segments.push_back({0x3C000020, appDescriptor(o.version)});
  if (o.segments.empty()) {
    segments.push_back({0x40380000, littleCode()});
  } else {
    segments.insert(segments.end(), o.segments.begin(), o.segments.end());
  }
  std::string img(24, '\0');
  img[0] = char(0xE9);
  img[1] = char(segments.size());
  img[2] = 2;                 // flash mode DIO
  img[3] = 0x20;              // 4 MB, 40 MHz
  put32(img, 4, 0x40380000);  // entry point
  img[8] = char(0xEE);        // no write-protect pin
  img[12] = 5;                // chip id: ESP32-C3
  img[23] = o.hashAppended ? 1 : 0;
  uint8_t checksum = 0xEF;
  for (const auto& seg : segments) {
    append32(img, seg.load);
    append32(img, uint32_t(seg.data.size()));
    img += seg.data;
    for (unsigned char c : seg.data) checksum ^= c;
  }
  // Zero padding up to the last byte of the 16-byte unit, which holds the checksum.
  img.append(15 - img.size() % 16, '\0');
  img += char(checksum);
  if (o.hashAppended) img += sha256(img);
  return img;
}

std::string EspAppImage(std::string_view version, size_t size) {
  // Header, descriptor segment, code segment header: 24 + 8 + 256 + 8.
  constexpr size_t kFixed = 296;
  if (size % 16 != 0 || size < kFixed + 16 + 32 + 8) {
    throw std::invalid_argument("ESP application size must be a multiple of 16 and at least 352");
  }
  // The code ends four bytes before the checksum unit's end, then 32 bytes of digest follow.
  const size_t code = size - 32 - 4 - kFixed;
  std::string data = littleCode();
  data += filler(code - data.size(), uint32_t(size));
  EspImageOptions o;
  o.version = std::string(version);
  o.segments = {{0x40380000, std::move(data)}};
  return EspImage(o);
}

std::string PartitionTable() {
  struct Entry {
    uint8_t type, subtype;
    uint32_t offset, size;
    std::string_view label;
  };
  static constexpr Entry kEntries[] = {
      {1, 2, 0x9000, 0x6000, "nvs"},
      {1, 1, 0xF000, 0x1000, "phy_init"},
      {1, 0, 0x10000, 0x2000, "otadata"},
      {0, 0x10, 0x20000, 0x1E0000, "ota_0"},
      {0, 0x11, 0x200000, 0x1E0000, "ota_1"},
  };
  std::string t;
  for (const auto& e : kEntries) {
    std::string row(32, '\0');
    row[0] = char(0xAA);
    row[1] = char(0x50);
    row[2] = char(e.type);
    row[3] = char(e.subtype);
    put32(row, 4, e.offset);
    put32(row, 8, e.size);
    row.replace(12, e.label.size(), e.label);
    t += row;
  }
  // The MD5 row that the partition tool writes after the entries.
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(t.data(), t.size(), md, &n, EVP_md5(), nullptr);
  std::string row(16, char(0xFF));
  row[0] = char(0xEB);
  row[1] = char(0xEB);
  row.append(reinterpret_cast<const char*>(md), 16);
  t += row;
  t.resize(3072, char(0xFF));
  return t;
}

std::string OtaData() { return std::string(8192, char(0xFF)); }

std::string RpApp(size_t size, uint32_t stack, uint32_t reset) {
  if (size < 264) throw std::invalid_argument("RP2040 application must be at least 264 bytes");
  std::string a = filler(size, uint32_t(size) ^ 0x9E3779B9u);
  // Second-stage boot block: its last word is the CRC of the 252 bytes before it.
  put32(a, 252, bootCrc(std::string_view(a).substr(0, 252)));
  put32(a, 256, stack);
  put32(a, 260, reset);
  // Where the reset vector points, a branch to itself (Thumb "b .").
  const uint64_t at = uint64_t(reset & ~1u) - 0x10000000u;
  if (reset >= 0x10000000u && at >= 264 && at + 2 <= size) {
    a[at] = char(0xFE);
    a[at + 1] = char(0xE7);
  }
  return a;
}

std::string Uf2(std::string_view app) {
  const size_t blocks = (app.size() + 255) / 256;
  std::string out;
  out.reserve(blocks * 512);
  for (size_t n = 0; n < blocks; ++n) {
    std::string b(512, '\0');
    put32(b, 0, 0x0A324655);
    put32(b, 4, 0x9E5D5157);
    put32(b, 8, 0x00002000);  // family id present
    put32(b, 12, uint32_t(0x10000000 + 256 * n));
    put32(b, 16, 256);
    put32(b, 20, uint32_t(n));
    put32(b, 24, uint32_t(blocks));
    put32(b, 28, 0xE48BFF56);  // RP2040
    const auto part = app.substr(256 * n, 256);
    b.replace(32, part.size(), part);
    put32(b, 508, 0x0AB16F30);
    out += b;
  }
  return out;
}

}  // namespace nx7::pack
