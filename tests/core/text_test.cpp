// Text that comes from outside becomes valid UTF-8 where it enters a record.
#include <gtest/gtest.h>

#include "core/text.h"

namespace nx7::core {
namespace {

TEST(CoreText, ValidTextReplacesEveryBadByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"1.1.4.0", "1.1.4.0"},
      {"Flat \xC3\xA9", "Flat \xC3\xA9"},                    // é stays
      {"1.1.\xFE", "1.1." + fffd},                           // a byte that never starts a sequence
      {"a\xC3(", "a" + fffd + "("},                          // a sequence cut short
      {"\xE2\x82", fffd + fffd},                             // each stray byte on its own
      {"\xC0\xAF", fffd + fffd},                             // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},                  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},       // past U+10FFFF
      {"\xF0\x9F\x94\xA6 ok", "\xF0\x9F\x94\xA6 ok"},        // four-byte letter stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidText(c.in), c.out) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ValidText(c.in))) << Quote(c.in);
  }
}

TEST(CoreText, SerialNumbersCompareTrimmedAndRegardlessOfCase) {
  EXPECT_EQ(SerialKey(" e6614c311b7a8f2d\t"), "E6614C311B7A8F2D");
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"E6614C311B7A8F2D", "E6614C311B7A8F2D", true},
      {"E6614C311B7A8F2D ", "E6614C311B7A8F2D", true},
      {" e6614c311b7a8f2d", "E6614C311B7A8F2D", true},
      {"E6614C311B7A8F2D", "E6614C3100000001", false},
      {"E661 4C31", "E6614C31", false},  // blanks inside count
      {"", " ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSerial(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace nx7::core
