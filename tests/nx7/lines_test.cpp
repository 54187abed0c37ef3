/*
 * Pins down how single lines of text from the panel become typed values: status lines, capability
 * lists and stored presets, together with the product table, the name rules and the quoting that
 * error messages rely on. The tests are mostly tables that run one pure function over many inputs
 * and compare the whole outcome, so no device or session is needed. The functions build on each
 * other in places: a stored preset must carry a name that follows the preset name rules, and its
 * error message contains the quoted input.
 */
#include <gtest/gtest.h>

#include "nx7/nx7.h"

namespace nx7::nx7 {
namespace {

// Known phrases are found regardless of case, and the first matching rule decides: a line that
// says both "not calibrated" and "not initialized" sets NotInitialized alone. Whatever matches no
// rule is passed through as "info", which is why "OK" is ok but "ok " with a trailing space is
// not.
TEST(ParseStatus, Table) {
  struct Case {
    std::string in;
    // The flags follow the three texts in the order not initialized, not calibrated, cable
    // control, so a row names just as many as it needs and the rest stay false.
    std::string level, message, timer;
    bool notInit = false, notCal = false, asiair = false;
  };
  const std::vector<Case> cases = {
      {"", "ok", "", ""},
      {"100", "ok", "", ""},
      {"ERROR: motor NOT INITIALIZED", "warn",
       "The cover motor is not initialized. Check the motor cable and power, then restart the panel.", "", true},
      {"not calibrated, not initialized", "warn",
       "The cover motor is not initialized. Check the motor cable and power, then restart the panel.", "", true},
      {"cover not calibrated", "warn",
       "The cover is not calibrated. Run the calibration in Settings before using the cover.", "", false, true},
      {"ASIAIR control mode active", "info",
       "ASIAIR cable control is active — the ASIAIR power port drives the panel.", "", false, false, true},
      {"light off: manual timer expired", "info", "The light turned off after its manual timer expired.", ""},
      {"light off: timeout expired", "info", "The light turned off after its 180-minute timeout.", ""},
      {"light off: motor moving", "info", "The light is off while the cover moves.", ""},
      {"light off: panel opened", "info", "The light is off because the cover is open.", ""},
      {"OK, Light Off In: 12 MIN ", "ok", "Remote control mode", "12 min"},
      {"ok, manual button mode - 05:00", "ok", "Manual button mode", "05:00"},
      {"OK, Manual Button Mode Active", "ok", "Manual button mode", ""},
      {"Ok, Remote CONTROL mode", "ok", "Remote control mode", ""},
      {"OK", "ok", "OK", ""},
      {"ok ", "info", "ok ", ""},
      {"Something New", "info", "Something New", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto st = ParseStatus(c.in);
    EXPECT_EQ(st.Level, c.level);
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(st.LightTimer, c.timer);
    EXPECT_EQ(st.NotInitialized, c.notInit);
    EXPECT_EQ(st.NotCalibrated, c.notCal);
    EXPECT_EQ(st.AsiairActive, c.asiair);
    // Text keeps the raw line, except that an empty line and "100" both mean there is nothing to
    // show and leave it empty.
    EXPECT_EQ(st.Text, (c.in.empty() || c.in == "100") ? "" : c.in);
  }
}

// Spaces around keys, values and heater entries are dropped, and a heater entry that is not a
// number is skipped, so "0| 1 |x|3" gives 0, 1 and 3.
TEST(ParseCaps, Full) {
  const auto c = ParseCaps(
      "v=2, bridge=1,bulk=2,bulk_window=4,bulk_baud_max=921600,component_stream=1,upload_bulk=1,staging=1,"
      "guard=1,presets=1,brightness_min=1,brightness_max=1023,heater=0| 1 |x|3,extra = thing ,noequals");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->V, 2);
  EXPECT_TRUE(c->Bridge);
  EXPECT_EQ(c->Bulk, 2);
  EXPECT_EQ(c->BulkWindow, 4);
  EXPECT_EQ(c->BulkBaudMax, 921600);
  EXPECT_TRUE(c->ComponentStream);
  EXPECT_TRUE(c->UploadBulk);
  EXPECT_TRUE(c->Staging);
  EXPECT_TRUE(c->Guard);
  EXPECT_TRUE(c->Presets);
  EXPECT_EQ(c->BrightnessMin, 1);
  EXPECT_EQ(c->BrightnessMax, 1023);
  EXPECT_EQ(c->HeaterModes, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(c->Raw.at("extra"), "thing");
  // Thirteen known keys plus "extra"; "noequals" has no equals sign and leaves no entry.
  EXPECT_EQ(c->Raw.size(), 14u);
  EXPECT_TRUE(UsbBulkV2(*c));
}

TEST(ParseCaps, Defaults) {
  // "v" of 1 still parses; the session treats it as legacy.
  const auto c = ParseCaps("v=1,bridge=2,bulk=x,brightness_min=5");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->V, 1);
  EXPECT_FALSE(c->Bridge);  // only exactly 1 counts
  // A value that is not a number falls back to 0 and does not make the whole list fail.
  EXPECT_EQ(c->Bulk, 0);
  EXPECT_EQ(c->BrightnessMin, 0);  // brightness_min alone is ignored
  EXPECT_EQ(c->BrightnessMax, 4096);
  EXPECT_TRUE(c->HeaterModes.empty());
  EXPECT_FALSE(UsbBulkV2(*c));

  // The key "v" must be present for the list to count at all, but its value may be empty, which
  // reads as 0. Unlike the minimum, a maximum given alone is used, with 0 as the lower end.
  const auto d = ParseCaps("brightness_max=100, v =");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->V, 0);
  EXPECT_EQ(d->BrightnessMin, 0);
  EXPECT_EQ(d->BrightnessMax, 100);

  EXPECT_FALSE(ParseCaps("").has_value());
  EXPECT_FALSE(ParseCaps("bridge=1,bulk=2").has_value());
  EXPECT_FALSE(ParseCaps("V=2").has_value());  // keys are exact
}

// Starts from capabilities that just qualify and breaks one condition at a time. Restoring c from
// good before each change matters, since otherwise an earlier failure would hide whether the next
// condition is checked.
TEST(UsbBulkV2, EachConditionMatters) {
  core::DeviceCaps good;
  good.Bridge = true, good.Bulk = 2, good.BulkWindow = 4, good.ComponentStream = true;
  EXPECT_TRUE(UsbBulkV2(good));
  auto c = good;
  c.Bridge = false;
  EXPECT_FALSE(UsbBulkV2(c));
  c = good, c.Bulk = 1;
  EXPECT_FALSE(UsbBulkV2(c));
  c = good, c.BulkWindow = 3;
  EXPECT_FALSE(UsbBulkV2(c));
  c = good, c.ComponentStream = false;
  EXPECT_FALSE(UsbBulkV2(c));
}

TEST(CapsOf, Table) {
  using V = std::vector<std::string>;
  struct Case {
    int64_t product;
    std::string name;
    bool known, motor, sts, light, heater, manualCal, asiairLight, asiairMotor;
    V fields;
  };
  // Product numbers outside 1 to 5 share one cautious entry: Known is false, a motor and a light
  // are assumed, and settleMs is the only motor field. Product 2 has no motor and therefore no
  // motor fields.
  const std::vector<Case> cases = {
      {1, "NX7", true, true, false, true, true, true, true, true,
       V{"openingOffset", "closingOffset", "settleMs", "customOpen", "customOpenCurrent", "obstacle"}},
      {2, "RQ5", true, false, false, true, false, false, true, false, V{}},
      {3, "ONX7", true, true, true, true, true, false, true, true, V{"settleMs"}},
      {4, "NX7+", true, true, true, true, true, false, true, true, V{"settleMs", "customOpen", "obstacle"}},
      {5, "SNX7", true, true, true, false, false, false, false, true, V{"settleMs", "customOpen", "obstacle"}},
      {0, "NX7 (unknown type)", false, true, false, true, false, false, false, false, V{"settleMs"}},
      {6, "NX7 (unknown type)", false, true, false, true, false, false, false, false, V{"settleMs"}},
      {-1, "NX7 (unknown type)", false, true, false, true, false, false, false, false, V{"settleMs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    const auto caps = CapsOf(c.product);
    // The number is handed back even when it is unknown, so a caller can still report what the
    // panel said.
    EXPECT_EQ(caps.Product, c.product);
    EXPECT_EQ(caps.Name, c.name);
    EXPECT_EQ(caps.Known, c.known);
    EXPECT_EQ(caps.Motor, c.motor);
    EXPECT_EQ(caps.STS, c.sts);
    EXPECT_EQ(caps.Light, c.light);
    EXPECT_EQ(caps.Heater, c.heater);
    EXPECT_EQ(caps.ManualCal, c.manualCal);
    EXPECT_EQ(caps.AsiairLight, c.asiairLight);
    EXPECT_EQ(caps.AsiairMotor, c.asiairMotor);
    EXPECT_EQ(caps.MotorFields, c.fields);
  }
}

TEST(ValidPresetName, Table) {
  struct Case {
    std::string in;
    std::string err;  // empty: valid
  };
  // Length is counted in characters, not bytes: ten four-byte characters pass at 40 bytes while
  // eleven ASCII letters fail. The literal "\xff" "abc" is split because a hex escape would
  // otherwise swallow the letters a, b and c as further digits, and the NUL case needs its
  // explicit length of 5 to keep what follows the zero byte. U+009F is still a control character,
  // U+00A0 is not.
  const std::vector<Case> cases = {
      {"Flats", ""},
      {"Ha 3nm", ""},
      {"ÄÖÜäöüßéèê", ""},                    // 10 two-byte letters
      {"✓✓✓✓✓✓✓✓✓✓", ""},                    // 10 three-byte characters, 30 bytes
      {"𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞", ""},                    // 10 four-byte characters, 40 bytes
      {"abcdefghijk", "at most 10 characters"},  // 11 one-byte letters
      {"ÄÖÜäöüßéèêa", "at most 10 characters"},
      {std::string("\xff" "abc"), "the name is not valid text"},
      {std::string("\xc3"), "the name is not valid text"},
      {std::string("\xed\xa0\x80"), "the name is not valid text"},  // a surrogate
      {std::string("\xc0\xaf"), "the name is not valid text"},      // overlong
      {"", "enter a name"},
      {"a[b", "[ ] and | are not allowed"},
      {"a]b", "[ ] and | are not allowed"},
      {"a|b", "[ ] and | are not allowed"},
      {" lead", "no leading or trailing spaces"},
      {"trail ", "no leading or trailing spaces"},
      {"tab\there", "control characters are not allowed"},
      {std::string("nul\0x", 5), "control characters are not allowed"},
      {"del\x7f", "control characters are not allowed"},
      {"c1\xc2\x85", "control characters are not allowed"},
      {"c1\xc2\x9f", "control characters are not allowed"},
      {"nbsp\xc2\xa0ok", ""},
      {"[abcdefghijk", "at most 10 characters"},  // order: length before brackets
      {" a|", "[ ] and | are not allowed"},      // brackets before spaces
      {"\t", "control characters are not allowed"},
  };
  for (const auto& c : cases) {
    // Quoted because several inputs hold control characters or invalid UTF-8 that would garble the
    // test log.
    SCOPED_TRACE(Quote(c.in));
    const auto r = ValidPresetName(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The layout is id|active|brightness|name. The id runs from 1 to 4294967295, active is exactly 0
// or 1, and brightness is 0 to 4096; numbers take neither a plus sign nor spaces. Thus
// "7|1|2048|Flats" becomes id 7, active, 2048, "Flats", and a name with a leading space or another
// bar spoils the whole line.
TEST(ParseNamedPreset, Table) {
  struct Case {
    std::string in;
    std::optional<NamedPreset> want;
  };
  const std::vector<Case> cases = {
      {"7|1|2048|Flats", NamedPreset{7, true, 2048, "Flats"}},
      {"4294967295|0|0|Ha 3nm", NamedPreset{4294967295u, false, 0, "Ha 3nm"}},
      {"1|0|4096|ÄÖÜäöüßéèê", NamedPreset{1, false, 4096, "ÄÖÜäöüßéèê"}},
      {"0|1|100|Zero", std::nullopt},
      {"4294967296|1|100|Big", std::nullopt},
      {"-1|1|100|Neg", std::nullopt},
      {"+1|1|100|Plus", std::nullopt},
      {"1|2|100|Two", std::nullopt},
      {"1|1|4097|Over", std::nullopt},
      {"1|1|-1|Under", std::nullopt},
      {"1|1|100|", std::nullopt},
      {"1|1|100| Lead", std::nullopt},
      {"1|1|100|a|b", std::nullopt},
      {"1|1|100", std::nullopt},
      {"", std::nullopt},
      {"1|1| 100|x", std::nullopt},
      {"x|1|100|x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseNamedPreset(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // The reason is not told apart: every rejected line gives the same message around its quoted
      // text.
      EXPECT_EQ(r.error().message(), "malformed preset " + Quote(c.in));
    }
  }
}

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain (OK)", "\"plain (OK)\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t\a\b\f\v", R"("\r\n\t\a\b\f\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: byte by byte
      {"Grüße ✓ 𝄞", "\"Grüße ✓ 𝄞\""},
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace nx7::nx7
