/*
 * Checks the hex, Base64 and checksum helpers against known values, round trips and malformed
 * input.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace nx7::core {
namespace {

TEST(Encoding, HexRoundTripAndCase) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  std::string bytes("\x00\x7f\x80\xff\x12", 5);
  EXPECT_EQ(hexEncode(bytes), "007f80ff12");
  EXPECT_EQ(hexEncode(bytes, true), "007F80FF12");
  EXPECT_EQ(hexDecode("007F80ff12").value(), bytes);
  EXPECT_EQ(hexDecode("").value(), "");
}

TEST(Encoding, HexRejectsBadInput) {
  for (std::string_view bad : {"0", "0g", "  ", "12 3"}) {
    auto r = hexDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid hex");
  }
}

TEST(Encoding, Base64KnownVectors) {
  struct Case {
    std::string_view plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.coded);
    EXPECT_EQ(base64Decode(c.coded).value(), c.plain);
  }
  // All 256 byte values make sure that none is changed by char being signed.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
}

TEST(Encoding, Base64RejectsBadInput) {
  // Decoding is strict. In "Zh==" the h is 33, binary 100001, whose last four bits belong to no
  // byte and must be zero; "Zg==" is the accepted form. Wrong padding, a line break and foreign
  // characters fail too.
  for (std::string_view bad : {"Zg=", "Z===", "Zm=v", "Zh==", "Zm9v\n", "Zm9*"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Encoding, Checksums) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace nx7::core
