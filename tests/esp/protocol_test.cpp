// The loader's wire format: SLIP frames, response packets, and what noise does to them.
#include <gtest/gtest.h>

#include <string>

#include "esp/protocol.h"

namespace nx7::esp {
namespace {

using namespace std::string_literals;

// Feeds the whole wire at once and drains the reader, so a caller sees the complete frames in
// order of arrival; dropped ones leave no trace.
std::vector<std::string> framesOf(std::string_view wire) {
  SlipReader r;
  r.feed(wire);
  std::vector<std::string> out;
  while (auto f = r.next()) out.push_back(*f);
  return out;
}

TEST(Slip, EscapesEndAndEscapeBytesAndReadsThemBack) {
  // The fourth packet holds raw bytes that look like escape pairs, which catches an encoder or
  // decoder that replaces in the wrong order. The last one doubles in size: 600 bytes become 1200
  // between the two end marks.
  const std::string packets[] = {"\x01\x02"s, "\xC0"s, "\xDB"s, "\xDB\xDC\xC0\xDD"s, std::string(600, '\xC0')};
  for (const auto& p : packets) {
    const std::string wire = SlipEncode(p);
    EXPECT_EQ(wire.front(), '\xC0');
    EXPECT_EQ(wire.back(), '\xC0');
    // This rule is what lets a reader split the stream at 0xC0 without looking at the content.
    EXPECT_EQ(wire.substr(1, wire.size() - 2).find('\xC0'), std::string::npos);
    auto frames = framesOf(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], p);
  }
}

TEST(Slip, NoiseAroundFramesIsDroppedAndLaterFramesSurvive) {
  const std::string good = SlipEncode("\x01\x0a"s);
  struct Case {
    const char* name;
    std::string wire;
    size_t frames;
  };
  // Each wire holds the good frame once, so a count of one means the noise yielded nothing and
  // cost nothing. In the last case 0xC0 follows an open escape: it must still end the frame, or
  // the good one behind it would be lost.
  const Case cases[] = {
      {"boot banner before the frame", "ESP-ROM:esp32c3\r\nwaiting for download\r\n"s + good, 1},
      {"a bad escape drops its frame only", "\xC0\x01\xDB\x41\xC0"s + good, 1},
      {"an oversized frame is dropped", "\xC0"s + std::string(kMaxFrame + 10, 'x') + "\xC0"s + good, 1},
      {"empty frames are nothing", "\xC0\xC0\xC0"s + good + "\xC0\xC0"s, 1},
      {"an unfinished frame is not a frame", good + "\xC0\x01\x02"s, 1},
      {"an escape at the frame's end", "\xC0\x01\xDB\xC0"s + good, 1},
  };
  for (const auto& c : cases) {
    auto frames = framesOf(c.wire);
    ASSERT_EQ(frames.size(), c.frames) << c.name;
    EXPECT_EQ(frames.back(), "\x01\x0a"s) << c.name;
  }
}

TEST(Slip, FedByteByByteGivesTheSameFrames) {
  const std::string wire = "junk"s + SlipEncode("\x01\xC0\xDB"s) + SlipEncode("\x01\x02"s);
  SlipReader r;
  // An escape pair is split across two calls here, so the reader has to keep its state between
  // them. The view covers the loop variable, so feed must also take the byte over before it
  // returns.
  for (char c : wire) r.feed(std::string_view(&c, 1));
  std::vector<std::string> got;
  while (auto f = r.next()) got.push_back(*f);
  EXPECT_EQ(got, (std::vector<std::string>{"\x01\xC0\xDB"s, "\x01\x02"s}));
}

TEST(Packet, CommandCarriesLengthAndChecksum) {
  const std::string data = "\x10\x20\x30"s;
  const std::string p = CommandPacket(Op::FlashData, data, Checksum(data));
  // Direction 0 for a request, op 3, then the length 3 with its low byte first. The checksum
  // follows at byte 4, three zero bytes fill up its word, and the data begins at byte 8.
  EXPECT_EQ(p.substr(0, 4), "\x00\x03\x03\x00"s);
  // The checksum starts from 0xEF and XORs in each data byte.
  EXPECT_EQ(static_cast<uint8_t>(p[4]), 0xEF ^ 0x10 ^ 0x20 ^ 0x30);
  EXPECT_EQ(p.substr(5, 3), "\x00\x00\x00"s);
  EXPECT_EQ(p.substr(8), data);
  EXPECT_EQ(Words({0x01020304}), "\x04\x03\x02\x01"s);
}

// Builds a well-formed answer whose length field counts the whole body, status included: 32 hex
// digits and a four-byte status give 36, sent as 0x24 0x00.
std::string response(uint8_t op, uint32_t value, const std::string& body) {
  std::string p = "\x01"s;
  p += static_cast<char>(op);
  p += static_cast<char>(body.size() & 0xFF);
  p += static_cast<char>(body.size() >> 8);
  p += Words({value});
  return p + body;
}

TEST(Packet, ResponsesInEveryFormThatCarriesTheValue) {
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    uint8_t status;
    std::string data;
  };
  const std::string md5hex = "0123456789abcdef0123456789abcdef";
  // The status sits at the end of the body and may be four or two bytes long, so the parser must
  // tell the forms apart: 32 + 4 bytes is an MD5 as hex, 16 + 2 a raw one. A body of no bytes has
  // no status and is refused.
  const Case cases[] = {
      {"ROM status", response(0x0A, 0x1234, "\x00\x00\x00\x00"s), true, 0, ""},
      {"short status", response(0x0A, 0x1234, "\x00\x00"s), true, 0, ""},
      {"failure with code", response(0x02, 0, "\x01\x05\x00\x00"s), true, 1, ""},
      {"MD5 as hex from the ROM", response(0x13, 0, md5hex + "\x00\x00\x00\x00"s), true, 0, md5hex},
      {"MD5 raw in the short form", response(0x13, 0, std::string(16, '\xAB') + "\x00\x00"s), true, 0,
       std::string(16, '\xAB')},
      {"request, not response", "\x00"s + response(0x0A, 0, "\x00\x00\x00\x00"s).substr(1), false, 0, ""},
      {"length larger than the packet", response(0x0A, 0, "\x00\x00\x00\x00"s) + "x", false, 0, ""},
      {"length smaller than the packet", response(0x0A, 0, "\x00\x00\x00\x00"s).substr(0, 10), false, 0, ""},
      {"header only", response(0x0A, 0, ""), false, 0, ""},
      {"too short", "\x01\x0a"s, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.frame);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // A refused frame has no status or data to compare.
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->data, c.data) << c.name;
  }
  auto r = ParseResponse(response(0x0A, 0xDEADBEEF, "\x00\x00\x00\x00"s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 0xDEADBEEFu);
  EXPECT_EQ(r->op, 0x0A);
}

TEST(Packet, GarbageNeverParsesIntoAResponseOfTheWrongLength) {
  // Every prefix of a valid response is refused: a length that names more than is
  // there is never taken on trust.
  const std::string full = response(0x14, 0, std::string(20, '\x01') + "\x00\x00\x00\x00"s);
  // The full answer is 8 + 20 + 4 = 32 bytes, so this tries each length from 0 to 31. The check
  // below shows that the prefixes fail for their length and not for their content.
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(ParseResponse(full.substr(0, n))) << n;
  EXPECT_TRUE(ParseResponse(full));
}

}  // namespace
}  // namespace nx7::esp
