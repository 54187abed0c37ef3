// The existing layout, the start check and the erase rule: pure functions.
#include <gtest/gtest.h>

#include <string>

#include "esp/loader.h"
#include "esp/recover.h"

namespace nx7::esp {
namespace {

// One partition entry. In the table it takes 32 bytes: two of magic, type, subtype, four each for
// offset and size, sixteen for the label and four of flags.
struct E {
  std::string label;
  uint8_t type, sub;
  uint32_t off, size;
};

std::string le(uint32_t v) { return Words({v}); }

// Entries lie back to back from offset 0, and the space after them reads as erased flash. The size
// argument makes short or long reads, or a single bare entry when it is 32.
std::string table(const std::vector<E>& entries, size_t size = 4096) {
  std::string t;
  for (const auto& e : entries) {
    t += "\xAA\x50";
    t += static_cast<char>(e.type);
    t += static_cast<char>(e.sub);
    t += le(e.off) + le(e.size);
    std::string l = e.label;
    // The label field has a fixed width; without the zero padding the flags and each later entry
    // would shift.
    l.resize(16, '\0');
    t += l + le(0);
  }
  // This both pads and cuts: 4095 drops the last filler byte, 4097 adds one.
  t.resize(size, '\xFF');
  return t;
}

// These regions adjoin: nvs ends at 0xF000, where phy_init begins, and that ends at 0x10000.
const E nvs{"nvs", 1, 2, 0x9000, 0x6000};
const E phy{"phy_init", 1, 1, 0xF000, 0x1000};
// Starts at the same address as otadata below, so the two describe different layouts and never
// share a valid table.
const E factory{"factory", 0, 0, 0x10000, 0x300000};
const E otadata{"otadata", 1, 0, 0x10000, 0x2000};
// Ends at 0x200000, exactly where ota_1 begins.
const E ota0{"ota_0", 0, 0x10, 0x20000, 0x1E0000};
const E ota1{"ota_1", 0, 0x11, 0x200000, 0x1E0000};

TEST(IdentifyLayout, EachLayoutAndEachRefusal) {
  struct Case {
    const char* name;
    std::string table;
    std::string want;  // description, or the error text
    bool ok;
  };
  // The two refusals separate two stages. A missing or altered nvs entry gives "unrecognized"; a
  // correct nvs among partitions that match no known set gives "unsupported".
  const std::string unsupported = "unsupported existing partition layout; nothing was flashed";
  const std::string unrecognized = "unrecognized flash layout: refusing to overwrite this device";
  // Size is judged before content: the short and long reads hold a complete factory table and are
  // still refused. Entry order does not matter, but offset, size and subtype do.
  const Case cases[] = {
      {"blank", std::string(4096, '\xFF'), "First installation", true},
      {"factory", table({nvs, phy, factory}), "Migrate existing controller to OTA layout", true},
      {"factory in another order", table({phy, factory, nvs}), "Migrate existing controller to OTA layout", true},
      {"production", table({nvs, otadata, phy, ota0, ota1}), "Recover / reinstall production firmware", true},
      {"short read", table({nvs, phy, factory}, 4095), "incomplete partition table read; nothing was flashed", false},
      {"long read", table({nvs, phy, factory}, 4097), "incomplete partition table read; nothing was flashed", false},
      {"empty read", "", "incomplete partition table read; nothing was flashed", false},
      {"duplicate label", table({nvs, phy, factory, {"nvs", 1, 2, 0x9000, 0x6000}}),
       "duplicate partition names; refusing an ambiguous flash layout", false},
      {"no nvs", table({phy, factory}), unrecognized, false},
      {"nvs moved", table({{"nvs", 1, 2, 0xA000, 0x6000}, phy, factory}), unrecognized, false},
      {"nvs smaller", table({{"nvs", 1, 2, 0x9000, 0x5000}, phy, factory}), unrecognized, false},
      {"nvs of another subtype", table({{"nvs", 1, 3, 0x9000, 0x6000}, phy, factory}), unrecognized, false},
      {"factory of another size", table({nvs, phy, {"factory", 0, 0, 0x10000, 0x100000}}), unsupported, false},
      {"factory plus one", table({nvs, phy, factory, {"storage", 1, 0x82, 0x310000, 0xF0000}}), unsupported, false},
      {"production without phy", table({nvs, otadata, ota0, ota1, {"spare", 1, 1, 0xF000, 0x1000}}), unsupported,
       false},
      {"production with ota_1 moved", table({nvs, otadata, phy, ota0, {"ota_1", 0, 0x11, 0x210000, 0x1E0000}}),
       unsupported, false},
      {"nvs alone", table({nvs}), unsupported, false},
      // All zero is not erased flash: no entry starts, so nvs is missing.
      {"all zero", std::string(4096, '\0'), unrecognized, false},
  };
  for (const auto& c : cases) {
    auto r = IdentifyLayout(c.table);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error().message());
    // The want column holds the description or the error text, so one comparison serves both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
}

TEST(IdentifyLayout, EntriesEndAtTheFirstOtherEntry) {
  // What follows a non-entry (the table's MD5 record, garbage) is not read.
  std::string t = table({nvs, phy, factory});
  // Two marker bytes and thirty of filler make exactly one 32-byte slot.
  std::string tail = "\xEB\xEB" + std::string(30, '\x11');
  // Three entries take 3 * 32 = 96 bytes, so the non-entry lands directly behind them.
  t.replace(96, 32, tail);
  // A second, well-formed factory entry follows at 128. If the scan went past the non-entry, it
  // would meet a duplicate label and refuse the table.
  t.replace(128, 32, table({{"factory", 0, 0, 0x10000, 0x300000}}, 32));
  auto r = IdentifyLayout(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Migrate existing controller to OTA layout");
}

TEST(MatchesBoot, IdentityAndVersion) {
  struct Case {
    const char* name;
    json status;
    bool want;
  };
  const std::string mac = "34:85:18:7a:1c:40";
  // The identity is the MAC without separators, compared regardless of case, and the version must
  // be equal as text. A missing field, a number or an array must give false and not throw.
  const Case cases[] = {
      {"same", {{"identity", "3485187a1c40"}, {"version", "2.1.0"}}, true},
      {"upper-case identity", {{"identity", "3485187A1C40"}, {"version", "2.1.0"}}, true},
      {"other version", {{"identity", "3485187a1c40"}, {"version", "2.0.9"}}, false},
      {"other module", {{"identity", "3485187a1c41"}, {"version", "2.1.0"}}, false},
      {"identity with colons", {{"identity", "34:85:18:7a:1c:40"}, {"version", "2.1.0"}}, false},
      {"identity too short", {{"identity", "3485187a1c4"}, {"version", "2.1.0"}}, false},
      {"identity as number", {{"identity", 3485187}, {"version", "2.1.0"}}, false},
      {"no version", {{"identity", "3485187a1c40"}}, false},
      {"not an object", json::array({"3485187a1c40", "2.1.0"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesBoot(c.status, "2.1.0", mac), c.want) << c.name;
  // Separators and case are forgiven in the MAC argument, though not separators in the reported
  // identity: the case with colons above is false.
  EXPECT_TRUE(MatchesBoot({{"identity", "3485187a1c40"}, {"version", "2.1.0"}}, "2.1.0", "34-85-18-7A-1C-40"));
}

TEST(EraseExtent, WholeSectorsAroundTheData) {
  struct Case {
    uint32_t offset, size, start, length;
  };
  // The start rounds down and the end rounds up to 0x1000. For 0x8800 + 0x1000 the end is 0x9800,
  // so the extent runs from 0x8000 to 0xA000 and is 0x2000 long. A size of zero stays zero and
  // does not become one sector.
  const Case cases[] = {
      {0x8000, 3072, 0x8000, 0x1000}, {0x8000, 4096, 0x8000, 0x1000}, {0x8000, 4097, 0x8000, 0x2000},
      {0x0, 0x8000, 0x0, 0x8000},     {0x10000, 8192, 0x10000, 0x2000}, {0x8800, 0x1000, 0x8000, 0x2000},
      {0x20000, 1, 0x20000, 0x1000},  {0x9000, 0, 0x9000, 0},
  };
  for (const auto& c : cases) {
    const Region r = EraseExtent(c.offset, c.size);
    EXPECT_EQ(r.offset, c.start) << std::hex << c.offset << "+" << c.size;
    EXPECT_EQ(r.size, c.length) << std::hex << c.offset << "+" << c.size;
  }
}

}  // namespace
}  // namespace nx7::esp
