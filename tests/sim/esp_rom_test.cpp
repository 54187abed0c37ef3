// The simulated ESP32-C3 ROM loader on its own: hand-written frames in, answers out,
// and the flash rules it models (sector erase, NOR programming, the settings' place).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/esp_rom.h"

namespace nx7::sim {
namespace {

using namespace std::string_literals;

std::string le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A request frame written out byte by byte (no escaping needed for these payloads
// unless they hold 0xC0 or 0xDB, which the tests choose to avoid or escape by hand).
std::string request(uint8_t op, const std::string& data, uint32_t check = 0) {
  std::string p = "\x00"s;
  p += static_cast<char>(op);
  p += static_cast<char>(data.size() & 0xFF);
  p += static_cast<char>(data.size() >> 8);
  p += le(check) + data;
  std::string out = "\xC0"s;
  for (char c : p) {
    if (c == '\xC0') {
      out += "\xDB\xDC"s;
    } else if (c == '\xDB') {
      out += "\xDB\xDD"s;
    } else {
      out += c;
    }
  }
  return out + "\xC0"s;
}

struct Answer {
  uint8_t op;
  uint32_t value;
  std::string data;
  uint8_t status, error;
};

std::vector<Answer> answers(const std::string& wire) {
  std::vector<Answer> out;
  std::string cur;
  bool esc = false;
  for (char c : wire) {
    if (c == '\xC0') {
      if (cur.size() >= 12) {
        const uint32_t v = uint8_t(cur[4]) | uint32_t(uint8_t(cur[5])) << 8 | uint32_t(uint8_t(cur[6])) << 16 |
                           uint32_t(uint8_t(cur[7])) << 24;
        std::string body = cur.substr(8);
        out.push_back({uint8_t(cur[1]), v, body.substr(0, body.size() - 4), uint8_t(body[body.size() - 4]),
                       uint8_t(body[body.size() - 3])});
      }
      cur.clear();
    } else if (esc) {
      cur += c == '\xDC' ? '\xC0' : '\xDB';
      esc = false;
    } else if (c == '\xDB') {
      esc = true;
    } else {
      cur += c;
    }
  }
  return out;
}

std::string sync() { return request(0x08, "\x07\x07\x12\x20"s + std::string(32, '\x55')); }

uint8_t xorSum(const std::string& d) {
  uint8_t x = 0xEF;
  for (char c : d) x ^= uint8_t(c);
  return x;
}

TEST(EspChip, SyncIsAnsweredSeveralTimesAndIgnoredWhenSwitchedOff) {
  EspChip chip;
  auto a = answers(chip.Feed(sync()));
  ASSERT_GE(a.size(), 2u);
  for (const auto& x : a) EXPECT_EQ(x.op, 0x08);
  chip.Set(EspFault::IgnoreSync, true);
  EXPECT_TRUE(answers(chip.Feed(sync())).empty());
}

TEST(EspChip, RegistersNameTheChipAndItsMac) {
  EspChip chip({.mac = {0x34, 0x85, 0x18, 0x7a, 0x1c, 0x40}});
  struct Case {
    uint32_t reg, value;
  };
  const Case cases[] = {{0x40001000, 0x1B31506F}, {0x60008844, 0x187a1c40}, {0x60008848, 0x3485}};
  for (const auto& c : cases) {
    auto a = answers(chip.Feed(request(0x0A, le(c.reg))));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].value, c.value) << std::hex << c.reg;
    EXPECT_EQ(a[0].status, 0);
  }
  chip.Set(EspFault::OtherChip, true);
  EXPECT_EQ(answers(chip.Feed(request(0x0A, le(0x40001000))))[0].value, 9u);
  auto sec = answers(chip.Feed(request(0x14, "")));
  ASSERT_EQ(sec.size(), 1u);
  ASSERT_EQ(sec[0].data.size(), 20u);
  EXPECT_EQ(uint8_t(sec[0].data[12]), 9);
}

TEST(EspChip, FlashIsErasedBySectorAndProgrammedLikeNor) {
  EspChip chip({.layout = EspLayout::Blank});
  // Two plain writes at 0x20000 without an erase between them: the second can only clear bits.
  const std::string first(0x400, '\x0F'), second(0x400, '\xF3');
  for (const std::string& block : {first, second}) {
    ASSERT_EQ(answers(chip.Feed(request(0x02, le(0) + le(1) + le(0x400) + le(0x20000) + le(0))))[0].status, 0);
    // An erase size of 0 erases nothing; the data lands on what was there.
    auto a = answers(chip.Feed(request(0x03, le(0x400) + le(0) + le(0) + le(0) + block, xorSum(block))));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, 0);
  }
  EXPECT_EQ(chip.Flash(0x20000, 0x400), std::string(0x400, '\x03'));
  // An erase of one byte clears its whole sector and no more.
  chip.WriteFlash(0x21000, "\x11");
  ASSERT_EQ(answers(chip.Feed(request(0x02, le(1) + le(0) + le(0x400) + le(0x20010) + le(0))))[0].status, 0);
  EXPECT_EQ(chip.Flash(0x20000, 0x1000), std::string(0x1000, '\xFF'));
  EXPECT_EQ(chip.Flash(0x21000, 1), "\x11");
}

TEST(EspChip, DataPacketsAreCheckedBeforeTheyLand) {
  EspChip chip({.layout = EspLayout::Blank});
  ASSERT_EQ(answers(chip.Feed(request(0x02, le(0x800) + le(2) + le(0x400) + le(0x30000) + le(0))))[0].status, 0);
  const std::string block(0x400, '\x21');
  struct Case {
    const char* name;
    std::string frame;
    uint8_t error;
  };
  const Case cases[] = {
      {"bad checksum", request(0x03, le(0x400) + le(0) + le(0) + le(0) + block, xorSum(block) ^ 1), 0x07},
      {"sequence skipped", request(0x03, le(0x400) + le(1) + le(0) + le(0) + block, xorSum(block)), 0x06},
      {"length field lies", request(0x03, le(0x3FF) + le(0) + le(0) + le(0) + block, xorSum(block)), 0x05},
      {"deflated data in a plain write", request(0x11, le(0x400) + le(0) + le(0) + le(0) + block, xorSum(block)), 0x06},
  };
  for (const auto& c : cases) {
    auto a = answers(chip.Feed(c.frame));
    ASSERT_EQ(a.size(), 1u) << c.name;
    EXPECT_EQ(a[0].status, 1) << c.name;
    EXPECT_EQ(a[0].error, c.error) << c.name;
  }
  EXPECT_EQ(chip.Flash(0x30000, 0x800), std::string(0x800, '\xFF'));
}

TEST(EspChip, Md5IsOfTheFlashAsItIs) {
  EspChip chip({.layout = EspLayout::Blank});
  auto a = answers(chip.Feed(request(0x13, le(0x10000) + le(8192) + le(0) + le(0))));
  ASSERT_EQ(a.size(), 1u);
  // MD5 of 8192 erased bytes, as the ROM sends it: 32 hex digits.
  EXPECT_EQ(a[0].data, "84d04c9d6cc8ef35bf825d51a5277699");
}

TEST(EspChip, TheWatchdogStartsTheApplicationWhichReportsItself) {
  EspChip chip({.appVersion = "1.1.0", .bootTime = std::chrono::milliseconds(0)});
  // Armed without its key the watchdog does nothing.
  EXPECT_EQ(answers(chip.Feed(request(0x09, le(0x60008090) + le(0x80000000) + le(0xFFFFFFFF) + le(0)))).size(), 1u);
  EXPECT_TRUE(chip.InLoader());
  chip.Feed(request(0x09, le(0x600080A8) + le(0x50D83AA1) + le(0xFFFFFFFF) + le(0)));
  EXPECT_TRUE(answers(chip.Feed(request(0x09, le(0x60008090) + le(0x80000000) + le(0xFFFFFFFF) + le(0)))).empty());
  EXPECT_FALSE(chip.InLoader());
  const std::string started = chip.TakeDue();
  EXPECT_NE(started.find("NX7_STATUS {\"identity\":\"3485187a1c40\",\"version\":\"1.1.0\""), std::string::npos) << started;
  EXPECT_NE(chip.Feed("status\n").find("NX7_STATUS "), std::string::npos);
  chip.Set(EspFault::NeverStarts, true);
  EXPECT_EQ(chip.Feed("status\n").find("NX7_STATUS "), std::string::npos);
  // A frame is the host resetting it into the loader.
  chip.Feed("\xC0"s);
  EXPECT_TRUE(chip.InLoader());
}

}  // namespace
}  // namespace nx7::sim
