// Feeds one input to the readers of boot-drive data: the mount table and the UF2 block
// check before a copy. No crash, and results consistent with the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/boot_drive.h"
#include "sysbundle/uf2.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t le32(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
         uint32_t(uint8_t(d[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // A mount point never grows by unescaping, and there is at most one per line.
  const auto points = nx7::backend::mountPoints(in);
  size_t lines = 1;
  for (char c : in) lines += c == '\n';
  check(points.size() <= lines);
  for (const auto& p : points) check(p.size() <= in.size());

  // An accepted image is whole blocks, each with the magics and the RP2040 family.
  if (nx7::sysbundle::CheckRP2040UF2(in)) {
    check(!in.empty() && in.size() % 512 == 0);
    for (size_t at = 0; at < in.size(); at += 512) {
      check(le32(in, at) == 0x0A324655 && le32(in, at + 4) == 0x9E5D5157 && le32(in, at + 508) == 0x0AB16F30);
      check((le32(in, at + 8) & 0x2000) != 0 && le32(in, at + 28) == nx7::sysbundle::kRP2040Family);
    }
  }
  return 0;
}
