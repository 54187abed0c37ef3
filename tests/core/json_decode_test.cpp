// The JSON decoder shared by the catalog and the Wi-Fi module's answers.
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nx7::core {
namespace {

using Json = nlohmann::ordered_json;

// The strict readers, which take a value only in its own JSON form. 1.0 is refused as an integer
// although it is whole, because the parser stores it as a floating-point number.
// 9223372036854775808 is 2^63, one more than int64_t holds; the parser keeps it as unsigned, so a
// plain conversion would turn it negative.
TEST(CoreJsonDecode, ScalarReadersCheckTypesAndRanges) {
  enum Kind { Text, Boolean, Integer, U32, Number };
  struct Case {
    Kind kind;
    std::string json;
    std::string failure;  // empty: read
  } cases[] = {
      {Text, R"("abc")", ""},
      {Text, "1", "\"v\" must be a text"},
      {Text, "[]", "\"v\" must be a text"},
      {Boolean, "true", ""},
      {Boolean, "0", "\"v\" must be true or false"},
      {Boolean, R"("true")", "\"v\" must be true or false"},
      {Integer, "-9223372036854775808", ""},
      {Integer, "9223372036854775807", ""},
      {Integer, "9223372036854775808", "\"v\" must be an integer"},
      {Integer, "1.0", "\"v\" must be an integer"},
      {Integer, R"("1")", "\"v\" must be an integer"},
      {U32, "4294967295", ""},
      {U32, "4294967296", "\"v\" must be a 32-bit unsigned number"},
      {U32, "-1", "\"v\" must be a 32-bit unsigned number"},
      {U32, "1.5", "\"v\" must be a 32-bit unsigned number"},
      {Number, "1.5", ""},
      {Number, "-3", ""},
      {Number, "false", "\"v\" must be a number"},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, so that a failure cannot carry over into the next one.
    JsonDecoder d("the answer");
    const auto j = Json::parse(c.json);
    // With an empty outer path the result is the quoted name alone, "v", which is how the expected
    // messages begin.
    const std::string w = JsonDecoder::at("", "v");
    std::string s;
    bool b = false;
    int64_t i = 0;
    uint32_t u = 0;
    double n = 0;
    bool ok = false;
    switch (c.kind) {
      case Text: ok = d.text(j, w, s); break;
      case Boolean: ok = d.boolean(j, w, b); break;
      case Integer: ok = d.integer(j, w, i); break;
      case U32: ok = d.u32(j, w, u); break;
      case Number: ok = d.number(j, w, n); break;
    }
    // The return value and the failure text must agree: true goes with an empty text, false with a
    // message.
    EXPECT_EQ(ok, c.failure.empty()) << c.json;
    EXPECT_EQ(d.failure(), c.failure) << c.json;
  }
}

// JSON null counts as read but assigns nothing, so the caller's defaults survive. The starting
// values differ from zero to make an accidental reset visible.
TEST(CoreJsonDecode, NullLeavesEveryValueAsItWas) {
  JsonDecoder d("the answer");
  const Json null;
  std::string s = "kept";
  bool b = true;
  int64_t i = -7;
  uint32_t u = 7;
  double n = 2.5;
  EXPECT_TRUE(d.text(null, "\"s\"", s));
  EXPECT_TRUE(d.boolean(null, "\"b\"", b));
  EXPECT_TRUE(d.integer(null, "\"i\"", i));
  EXPECT_TRUE(d.u32(null, "\"u\"", u));
  EXPECT_TRUE(d.number(null, "\"n\"", n));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(n, 2.5);
  EXPECT_EQ(d.failure(), "");
}

struct Item {
  int64_t Size = 0;
};
struct Doc {
  std::string Name;
  std::vector<Item> Items;
};

// Shows how the decoder's calls nest: members walks an object, list builds the elements, and each
// level passes its path down for the messages. Unknown members return true, so they are skipped
// and do not end the decoding.
bool decodeDoc(JsonDecoder& d, const Json& j, Doc& doc) {
  return d.members(j, "", [&](const std::string& k, const Json& v, std::string_view) {
    const auto w = JsonDecoder::at("", k);
    if (k == "name") return d.text(v, w, doc.Name);
    if (k == "items") {
      // ew is the path of the element, such as "items"[1] with its index counted from 0. Adding
      // the member's name to it gives "items"[1]."size".
      return d.list(v, w, doc.Items, [&](const Json& e, const std::string& ew, Item& item) {
        return d.members(e, ew, [&](const std::string& ik, const Json& iv, std::string_view) {
          if (ik == "size") return d.integer(iv, JsonDecoder::at(ew, ik), item.Size);
          return true;
        });
      });
    }
    return true;
  });
}

// In the first case element 0 reads well and element 1 holds a text, so the message has to carry
// the index 1. When the document itself is of the wrong type there is no path, and the name given
// to the constructor is used: "the catalog must be an object".
TEST(CoreJsonDecode, FailuresNameWhereTheyWereFound) {
  struct Case {
    std::string json;
    std::string failure;
  } cases[] = {
      {R"({"items":[{"size":1},{"size":"2"}]})", R"("items"[1]."size" must be an integer)"},
      {R"({"items":{}})", R"("items" must be a list)"},
      {R"({"items":[3]})", R"("items"[0] must be an object)"},
      {R"([])", "the catalog must be an object"},
      {R"("x")", "the catalog must be an object"},
  };
  for (const auto& c : cases) {
    JsonDecoder d("the catalog");
    Doc doc;
    EXPECT_FALSE(decodeDoc(d, Json::parse(c.json), doc)) << c.json;
    EXPECT_EQ(d.failure(), c.failure) << c.json;
  }
}

TEST(CoreJsonDecode, MembersMatchInAnyCaseAndTheLaterOneWins) {
  JsonDecoder d("the catalog");
  Doc doc;
  // "NAME" and "name" are the same member to the callback, so the second value overwrites the
  // first. The null in the list still takes a place, which keeps the indexes in line with the
  // text.
  const auto j = Json::parse(R"({"NAME":"first","Unknown":[1],"name":"second","Items":[null,{"SIZE":5}]})");
  ASSERT_TRUE(decodeDoc(d, j, doc)) << d.failure();
  EXPECT_EQ(doc.Name, "second");
  ASSERT_EQ(doc.Items.size(), 2u);
  EXPECT_EQ(doc.Items[0].Size, 0);  // a null item stays at its zero value
  EXPECT_EQ(doc.Items[1].Size, 5);

  // The key as written is handed on with the lower-case name.
  std::vector<std::string> keys;
  ASSERT_TRUE(d.members(Json::parse(R"({"Boot_ID":1})"), "", [&](const std::string& k, const Json&, std::string_view key) {
    keys.push_back(k + "/" + std::string(key));
    return true;
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"boot_id/Boot_ID"});

  // A null list empties what was there; a null document is nothing to read.
  ASSERT_TRUE(decodeDoc(d, Json::parse(R"({"items":null})"), doc));
  // Unlike a null text or number, which keeps the old value, a null list clears the two items read
  // before.
  EXPECT_TRUE(doc.Items.empty());
  EXPECT_TRUE(decodeDoc(d, Json(), doc));
}

TEST(CoreJsonDecode, TextMapTakesKeysAsWritten) {
  // Builds the path used in messages for a map entry. The key comes from outside and may be long,
  // so it is shortened first.
  const auto name = [](const std::string& w, const std::string& key) { return JsonDecoder::at(w, JsonExcerpt(key)); };
  JsonDecoder d("the answer");
  std::map<std::string, std::string> m = {{"Kept", "old"}, {"gone", "x"}};
  // The map is merged, not replaced: "New" is added, "gone" is absent from the JSON and stays, and
  // the null for "Kept" leaves its old value.
  ASSERT_TRUE(d.textMap(Json::parse(R"({"Kept":null,"New":"v"})"), "\"values\"", m, name));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"Kept", "old"}, {"New", "v"}, {"gone", "x"}}));

  EXPECT_FALSE(d.textMap(Json::parse(R"({"Bad":1})"), "\"values\"", m, name));
  EXPECT_EQ(d.failure(), R"("values"."Bad" must be a text)");
  // The same decoder is used after a failure, and the newer message takes the place of the older
  // one.
  EXPECT_FALSE(d.textMap(Json::parse("[]"), "\"values\"", m, name));
  EXPECT_EQ(d.failure(), R"("values" must be an object)");

  // Null for the whole map empties it, in contrast to the null for one entry above.
  ASSERT_TRUE(d.textMap(Json(), "\"values\"", m, name));
  EXPECT_TRUE(m.empty());
}

// The bound is 64 bytes, with the ellipsis added on top. 63 letters and a two-byte character make
// 65 bytes; a cut at 64 would split the character, so it is made at 63.
TEST(CoreJsonDecode, ExcerptsStayShort) {
  const std::string longKey(70, 'k');
  const std::string e = "\xC3\xA9";  // two bytes: never split
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {longKey, std::string(64, 'k') + "…"},
      {std::string(63, 'a') + e, std::string(63, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonExcerpt(c.in), c.out);

  // Objects and lists are shown only by their brackets, so the length of the excerpt does not
  // depend on their content.
  EXPECT_EQ(JsonValueExcerpt(Json::parse(R"({"a":1})")), "{…}");
  EXPECT_EQ(JsonValueExcerpt(Json::parse("[1,2]")), "[…]");
  EXPECT_EQ(JsonValueExcerpt(Json::parse("-5")), "-5");
  // \xFF is not valid UTF-8, on which the JSON library's dump throws by default. The excerpt shows
  // the replacement character U+FFFD, three bytes, instead.
  EXPECT_EQ(JsonValueExcerpt(Json("\xFF")), "\"\xEF\xBF\xBD\"");
  // The opening quote counts toward the 64 bytes, which leaves room for 63 letters, and the
  // closing quote falls to the cut.
  EXPECT_EQ(JsonValueExcerpt(Json(longKey)), "\"" + std::string(63, 'k') + "…");
}

// The tolerant forms: whatever number form carries a whole number, rounded to the nearest,
// within the reader's width; 0 and 1 for booleans.
TEST(CoreJsonDecode, TolerantReadersTakeEveryFormThatCarriesTheValue) {
  enum Kind { Boolean, Integer, U32, U64 };
  // Halves round away from zero: 135.5 gives 136 and -2.5 gives -3. The range is checked on the
  // rounded value, so -0.4 is accepted as 0 while 4294967295.6 becomes 4294967296 and is refused.
  // 1.8446744073709552e19 is 2^64, just past the largest uint64_t. A text holding a digit is still
  // no number.
  struct Case {
    Kind kind;
    std::string json;
    uint64_t want;  // a boolean as 0 or 1, an integer as its bits
    std::string failure;
  } cases[] = {
      {Boolean, "1", 1, ""},
      {Boolean, "0", 0, ""},
      {Boolean, "1.0", 1, ""},
      {Boolean, "false", 0, ""},
      {Boolean, "2", 0, "\"v\" must be true or false"},
      {Boolean, R"("1")", 0, "\"v\" must be true or false"},
      {Integer, "270.0", 270, ""},
      {Integer, "135.5", 136, ""},
      {Integer, "-2.5", uint64_t(int64_t(-3)), ""},
      {Integer, "1e300", 0, "\"v\" must be an integer"},
      {Integer, "-1e300", 0, "\"v\" must be an integer"},
      {Integer, "9223372036854775808", 0, "\"v\" must be an integer"},
      {Integer, "9.3e18", 0, "\"v\" must be an integer"},
      {Integer, R"("1")", 0, "\"v\" must be an integer"},
      {U32, "0.5", 1, ""},
      {U32, "4294967295.0", 4294967295u, ""},
      {U32, "4294967295.6", 0, "\"v\" must be a 32-bit unsigned number"},
      {U32, "-0.4", 0, ""},
      {U32, "-1", 0, "\"v\" must be a 32-bit unsigned number"},
      {U64, "18446744073709551615", UINT64_MAX, ""},
      {U64, "-1", 0, "\"v\" must be a 64-bit unsigned number"},
      {U64, "1.8446744073709552e19", 0, "\"v\" must be a 64-bit unsigned number"},
  };
  for (const auto& c : cases) {
    JsonDecoder d("the answer", JsonForms::Tolerant);
    const auto j = Json::parse(c.json);
    const std::string w = JsonDecoder::at("", "v");
    bool b = false;
    int64_t i = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    bool ok = false;
    // Holds the result of whichever reader ran, so one comparison serves all kinds. The cast keeps
    // a negative integer's bits, matching how -3 is written in the table.
    uint64_t got = 0;
    switch (c.kind) {
      case Boolean: ok = d.boolean(j, w, b), got = b; break;
      case Integer: ok = d.integer(j, w, i), got = uint64_t(i); break;
      case U32: ok = d.u32(j, w, u), got = u; break;
      case U64: ok = d.u64(j, w, u64), got = u64; break;
    }
    EXPECT_EQ(ok, c.failure.empty()) << c.json;
    EXPECT_EQ(d.failure(), c.failure) << c.json;
    // After a failure the value is not compared, so the 0 given for those cases says nothing about
    // the target.
    if (ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(CoreJsonDecode, AnUnreadMemberNeverFails) {
  JsonDecoder d("the answer", JsonForms::Tolerant);
  std::string s = "kept";
  // The reader inside fails on the 5, but unread still returns true and no failure text remains,
  // so the surrounding decoding can go on.
  EXPECT_TRUE(d.unread([&] { return d.text(Json(5), "\"s\"", s); }));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(d.failure(), "");
  // A good value is stored as usual; only failures are swallowed.
  EXPECT_TRUE(d.unread([&] { return d.text(Json("new"), "\"s\"", s); }));
  EXPECT_EQ(s, "new");
}

// Every double from outside becomes an integer through one range-checked conversion.
TEST(CoreJsonDecode, ToIntegerCutsTowardZeroWithinTheTypesRange) {
  EXPECT_EQ(ToInteger<int64_t>(1000.9), 1000);
  EXPECT_EQ(ToInteger<int64_t>(-1000.9), -1000);
  // -2^63 is exactly representable as a double and is the smallest int64_t, so it must pass. 2^63
  // on the next line is one past the largest and must not, though int64_t's maximum itself rounds
  // up to that double.
  EXPECT_EQ(ToInteger<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(ToInteger<int64_t>(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(ToInteger<int64_t>(1e300), std::nullopt);
  EXPECT_EQ(ToInteger<int64_t>(-1e300), std::nullopt);
  EXPECT_EQ(ToInteger<int64_t>(std::numeric_limits<double>::infinity()), std::nullopt);
  // Comparisons with NaN are false, so a check that only asks whether the value is too small or
  // too large would let it through.
  EXPECT_EQ(ToInteger<int64_t>(std::nan("")), std::nullopt);
  // The fraction is cut before the range matters: 4294967295.9 still fits, and so does -0.9 as 0,
  // while -1.0 does not.
  EXPECT_EQ(ToInteger<uint32_t>(4294967295.9), 4294967295u);
  EXPECT_EQ(ToInteger<uint32_t>(4294967296.0), std::nullopt);
  EXPECT_EQ(ToInteger<uint32_t>(-0.9), 0u);
  EXPECT_EQ(ToInteger<uint32_t>(-1.0), std::nullopt);
  EXPECT_EQ(ToInteger<int>(2147483648.0), std::nullopt);
  EXPECT_EQ(ToInteger<uint64_t>(18446744073709551616.0), std::nullopt);
}

// Outside JSON nests at most kJsonMaxDepth levels: deeper text is refused before it is
// built, so no walk over a parsed document can run out of stack.
TEST(CoreJsonDecode, ParseRefusesNestingDeeperThanTheBound) {
  // depth opening brackets followed by as many closing ones, which is valid JSON for lists.
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly the maximum depth is still accepted.
  EXPECT_TRUE(ParseJson(nested(kJsonMaxDepth, '[', ']')));
  const std::string deep = nested(25000, '[', ']');  // 50 KB
  auto r = ParseJson(deep);
  ASSERT_FALSE(r);
  // Bytes are counted from 1. The first 64 brackets are allowed, so the one at byte 65 is
  // reported, and the thousands after it play no part.
  EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 64 levels at byte 65");
  std::string objects;
  // Each level adds five bytes, {"a": and nothing more. After 64 levels 320 bytes are used, so the
  // brace of level 65 is byte 321.
  for (int i = 0; i < 25000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(25000, '}');
  r = ParseJson(objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 64 levels at byte 321");
  // Brackets inside texts do not count, escaped quotes included.
  const std::string inText = R"({"a":"\")" + std::string(100, '[') + R"("})";
  // The text begins with an escaped quote. If the depth count took that quote for the end of the
  // text, the 100 brackets after it would count as nesting and the parse would be refused.
  ASSERT_TRUE(ParseJson(inText)) << inText;
  // Closing brackets never take the count below zero.
  EXPECT_FALSE(ParseJson("]]]" + nested(65, '[', ']')));
}

}  // namespace
}  // namespace nx7::core
