#include <gtest/gtest.h>

#include "sysbundle/version.h"

namespace nx7::sysbundle {
namespace {

TEST(Select, EveryRule) {
  struct Case {
    const char* installed;
    const char* offered;
    bool reinstall;
    Selection want;
  };
  using enum Selection;
  const Case cases[] = {
      // Empty texts: unknown, whatever reinstall says.
      {"", "2.1.0", false, unknown},
      {"", "2.1.0", true, unknown},
      {"2.1.0", "", true, unknown},
      {"", "", true, unknown},
      // Equal texts.
      {"2.1.0", "2.1.0", false, skip},
      {"2.1.0", "2.1.0", true, install},
      {"v2", "v2", false, skip},
      // No readable numbers: unknown even with reinstall.
      {"v2", "2.1.0", true, unknown},
      {"2.1.0", "v2", false, unknown},
      {"2..1", "2.1", true, unknown},
      {"2.1.", "2.1", true, unknown},
      {".2", "2", true, unknown},
      {"1.2.3.4.5", "1.2.3.5", true, unknown},
      {"4294967296", "1", true, unknown},
      {"-dev1", "1", true, unknown},
      {"2.+1", "2.1", true, unknown},
      // Numbers decide.
      {"2.0.9", "2.1.0", false, install},
      {"2.1.0", "2.0.9", true, keep_newer},
      {"2.1", "2.1.0.1", false, install},
      {"2.1.0.1", "2.1", false, keep_newer},
      {"2.1.0-dev3", "2.2", false, install},
      {"2.2-rc1", "2.1.0", false, keep_newer},
      {"1.9", "1.10", false, install},
      {"4294967295", "4294967294", false, keep_newer},
      {"1.2.3.4", "1.2.3.5", false, install},
      // A release is newer than a pre-release of the same numbers.
      {"2.1.0", "2.1.0-dev3", false, keep_newer},
      {"2.1.0", "2.1.0-dev3", true, keep_newer},
      {"2.1.0-dev3", "2.1.0", false, install},
      {"2.1.0-rc1", "2.1", false, install},
      // Development numbers.
      {"2.1.0-dev3", "2.1.0-dev10", false, install},
      {"2.1.0-dev10", "2.1.0-dev3", true, keep_newer},
      {"2.1-dev3", "2.1.0-dev4", false, install},
      {"2.1.0-dev3", "2.1.0-dev03", false, unknown},
      {"2.1.0-dev3", "2.1.0-dev03", true, install},
      {"2.1.0-dev", "2.1.0-dev1", false, unknown},
      {"2.1.0-dev1", "2.1.0-dev4294967296", false, unknown},
      {"2.1.0-dev1", "2.1.0-dev4294967295", false, install},
      {"2.1.0-dev1x", "2.1.0-dev2", false, unknown},
      // Anything else asks for reinstall.
      {"2.1", "2.1.0", false, unknown},
      {"2.1", "2.1.0", true, install},
      {"2.1.0-rc1", "2.1.0-rc2", false, unknown},
      {"2.1.0-rc1", "2.1.0-rc2", true, install},
      {"2.1.0-rc1", "2.1.0-dev2", false, unknown},
      {"02.1", "2.1", false, unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Select(c.installed, c.offered, c.reinstall), c.want)
        << c.installed << " / " << c.offered << (c.reinstall ? " (reinstall)" : "");
  }
}

TEST(Select, NumbersAreTheActionTableIndex) {
  EXPECT_EQ(int(Selection::skip), 0);
  EXPECT_EQ(int(Selection::install), 1);
  EXPECT_EQ(int(Selection::keep_newer), 2);
  EXPECT_EQ(int(Selection::unknown), 3);
}

}  // namespace
}  // namespace nx7::sysbundle
