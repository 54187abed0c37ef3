#pragma once
// The RP2040 UF2 container: the block rule every copy onto a boot drive must pass.
#include <string_view>

#include "core/error.h"

namespace nx7::sysbundle {

inline constexpr size_t kUF2BlockSize = 512;
inline constexpr uint32_t kRP2040Family = 0xE48BFF56;

// Every 512-byte block carries both start magics, the end magic and the RP2040
// family id (with the family flag set). Errors name the first bad block.
core::Result<> CheckRP2040UF2(std::string_view data);

}  // namespace nx7::sysbundle
