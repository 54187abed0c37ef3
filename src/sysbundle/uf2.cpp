/*
 * Accepts a firmware image only if it is whole 512-byte blocks that each carry the UF2 magics and
 * the RP2040 family, stopping at the first that does not.
 */
#include "sysbundle/uf2.h"

#include <fmt/format.h>

#include "sysbundle/bundle_parts.h"

namespace nx7::sysbundle {

core::Result<> CheckRP2040UF2(std::string_view data) {
  using parts::le32;
  if (data.empty() || data.size() % kUF2BlockSize != 0) {
    return core::fail(fmt::format("not a UF2 image ({} bytes is no whole number of blocks)", data.size()));
  }
  for (size_t n = 0; n < data.size() / kUF2BlockSize; ++n) {
    const std::string_view blk = data.substr(n * kUF2BlockSize, kUF2BlockSize);
    if (le32(blk, 0) != 0x0A324655 || le32(blk, 4) != 0x9E5D5157 || le32(blk, 508) != 0x0AB16F30) {
      return core::fail(fmt::format("not a UF2 image (block {})", n));
    }
    // The word at offset 28 is a family id only when flag 0x2000 is set, so both are tested.
    if ((le32(blk, 8) & 0x00002000) == 0 || le32(blk, 28) != kRP2040Family) {
      return core::fail(fmt::format("UF2 block {} is not for the RP2040", n));
    }
  }
  return {};
}

}  // namespace nx7::sysbundle
