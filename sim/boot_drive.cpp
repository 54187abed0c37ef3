/*
 * Stands in for a chip's USB boot drive with an ordinary folder and decodes the UF2 files put
 * there into the flash image they would leave. Nothing is cached: Flashed reads the folder afresh
 * on each call, and its image can go to VersionIn, which looks for the version marker. The folder
 * lives as long as the object, from Create to the destructor.
 */
#include "sim/boot_drive.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace nx7::sim {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFlashStart = 0x10000000;
constexpr size_t kFlashSize = 2u << 20;

// Little-endian read; i + 3 must lie inside b, which the whole 512-byte blocks in flash ensure.
uint32_t at32(std::string_view b, size_t i) {
  return uint32_t(uint8_t(b[i])) | uint32_t(uint8_t(b[i + 1])) << 8 | uint32_t(uint8_t(b[i + 2])) << 16 |
         uint32_t(uint8_t(b[i + 3])) << 24;
}

// What the ROM does with one file: the flash it wrote once all blocks arrived.
std::optional<std::string> flash(std::string_view file) {
  std::map<uint32_t, std::pair<uint32_t, std::string_view>> blocks;  // block number → address, payload
  uint32_t total = 0;
  for (size_t off = 0; off + 512 <= file.size(); off += 512) {
    std::string_view b = file.substr(off, 512);
    if (at32(b, 0) != 0x0A324655 || at32(b, 4) != 0x9E5D5157 || at32(b, 508) != 0x0AB16F30) continue;
    if (!(at32(b, 8) & 0x2000) || at32(b, 28) != 0xE48BFF56) continue;  // another family's block
    const uint32_t addr = at32(b, 12), size = at32(b, 16), no = at32(b, 20), count = at32(b, 24);
    // 476 is what 512 bytes leave after the 32-byte header and the 4-byte end mark.
    if (size > 476 || count == 0 || no >= count) continue;
    if (addr < kFlashStart || uint64_t(addr) + size > uint64_t(kFlashStart) + kFlashSize) continue;
    total = count;
    // A repeated block number replaces the earlier entry, so duplicates do not count towards
    // total.
    blocks[no] = {addr, b.substr(32, size)};
  }
  if (total == 0 || blocks.size() != total) return std::nullopt;
  std::string image;
  for (const auto& [no, block] : blocks) {
    const size_t at = block.first - kFlashStart;
    // Gaps read as erased flash: 256-byte blocks at 0x10000000 and 0x10000200 give 768 bytes, with
    // 0xFF from 256 to 511.
    if (image.size() < at + block.second.size()) image.resize(at + block.second.size(), char(0xFF));
    image.replace(at, block.second.size(), block.second);
  }
  return image;
}

}  // namespace

std::unique_ptr<BootDrive> BootDrive::Create(const fs::path& parent, const std::string& label) {
  std::error_code ec;
  const fs::path root = parent / label;
  fs::create_directories(root, ec);
  if (ec) return nullptr;
  std::ofstream(root / "INFO_UF2.TXT") << "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n";
  std::ofstream(root / "INDEX.HTM") << "<html><head><meta http-equiv=\"refresh\" content=\"0;URL='about:blank'\"/></head></html>\r\n";
  return std::unique_ptr<BootDrive>(new BootDrive(root));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
BootDrive::~BootDrive() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::optional<std::string> BootDrive::Flashed() const {
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".uf2") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto image = flash(ss.str())) return image;
  }
  return std::nullopt;
}

std::optional<std::string> BootDrive::VersionIn(std::string_view image) {
  constexpr std::string_view kMarker = "NX7FW-VERSION=";
  const size_t at = image.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // The text is cut after 32 characters, and an empty one counts as no version.
  const size_t from = at + kMarker.size();
  size_t end = from;
  while (end < image.size() && end - from < 32 && image[end] != '\0' && image[end] != '\n' && image[end] != '\r') ++end;
  if (end == from) return std::nullopt;
  return std::string(image.substr(from, end - from));
}

}  // namespace nx7::sim
