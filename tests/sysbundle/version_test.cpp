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

TEST(NewerVersion, ProgramVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2.0.10", "2.0.9", true},
      {"2.0.9", "2.0.10", false},
      {"2.0.0", "2.0.0-rc1", true},
      {"2.0.0-rc1", "2.0.0", false},
      {"2.0.0-rc2", "2.0.0-rc1", true},
      {"2.0.0-beta3", "2.0.0-beta2", true},
      {"2.0.0-beta10", "2.0.0-beta9", true},  // by number, not by bytes
      {"2.0.0-rc1", "2.0.0-beta9", true},     // different prefixes: byte order
      {"2.0.0", "2.0.0", false},
      {"2.1", "2.1.0", false},                // missing parts count 0
      {"2.1.1", "2.1", true},
      {"2.x", "2.0", false},                  // a part without digits counts 0
      {"3rc", "2.9", true},                   // the number a part starts with
      {"2.0.0-rcX", "2.0.0-rc9", true},       // not a number after the prefix: byte order
      {"99999999999999999999999", "1", true}, // large parts saturate instead of wrapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace nx7::sysbundle
