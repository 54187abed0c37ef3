#pragma once
// Comparison of an installed firmware version with an offered one.
#include <string_view>

namespace nx7::sysbundle {

// Numbered as the install plan indexes its action table.
enum class Selection : int { skip = 0, install = 1, keep_newer = 2, unknown = 3 };

Selection Select(std::string_view installed, std::string_view offered, bool reinstall);

}  // namespace nx7::sysbundle
