#pragma once
// Comparison of an installed firmware version with an offered one.
#include <string_view>

namespace nx7::sysbundle {

// Numbered as the install plan indexes its action table.
enum class Selection : int { skip = 0, install = 1, keep_newer = 2, unknown = 3 };

Selection Select(std::string_view installed, std::string_view offered, bool reinstall);

}  // namespace nx7::sysbundle

namespace nx7::sysbundle {

// True when program version a is newer than b: numbers first, then a release beats a
// pre-release, "betaN" and "rcN" by their numbers, other suffixes by byte order.
bool NewerVersion(std::string_view a, std::string_view b);

}  // namespace nx7::sysbundle
