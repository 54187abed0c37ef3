// The JSON decoder shared by the catalog and the Wi-Fi module's answers.
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nx7::core {
namespace {

using Json = nlohmann::ordered_json;

// Each row feeds one JSON text to one reader. The edges lie one step apart: 9223372036854775807 is
// the largest signed 64-bit number and the next one fails, as 4294967296 does after the largest
// 32-bit one. 1.0 is refused as an integer although its value is whole.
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
    // A new decoder for each row, so a failure left by an earlier row can't show up in this one.
    JsonDecoder d("the answer");
    const auto j = Json::parse(c.json);
    const std::string w = JsonDecoder::at("", "v");
    std::string s;
    bool b = false;
    int64_t i = 0;
    uint32_t u = 0;
    double n = 0;
    bool ok = false;
    // Only the variable of the chosen kind is handed to a reader. The rows check acceptance and
    // the message, not the value read.
    switch (c.kind) {
      case Text: ok = d.text(j, w, s); break;
      case Boolean: ok = d.boolean(j, w, b); break;
      case Integer: ok = d.integer(j, w, i); break;
      case U32: ok = d.u32(j, w, u); break;
      case Number: ok = d.number(j, w, n); break;
    }
    EXPECT_EQ(ok, c.failure.empty()) << c.json;
    EXPECT_EQ(d.failure(), c.failure) << c.json;
  }
}

// Null counts as read, not as a failure: the readers return true, report nothing and leave the
// caller's value, so defaults set beforehand survive.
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

// Shows how the readers nest: members hands each key over in lower case, list adds an element for
// each entry and passes its place on, and a false return from the innermost reader comes back out
// as the result. Unknown keys return true and are thereby skipped.
bool decodeDoc(JsonDecoder& d, const Json& j, Doc& doc) {
  return d.members(j, "", [&](const std::string& k, const Json& v, std::string_view) {
    const auto w = JsonDecoder::at("", k);
    if (k == "name") return d.text(v, w, doc.Name);
    if (k == "items") {
      return d.list(v, w, doc.Items, [&](const Json& e, const std::string& ew, Item& item) {
        return d.members(e, ew, [&](const std::string& ik, const Json& iv, std::string_view) {
          // The place grows on the way in: "items", then "items"[1] from list, then
          // "items"[1]."size" here. That text opens the failure message.
          if (ik == "size") return d.integer(iv, JsonDecoder::at(ew, ik), item.Size);
          return true;
        });
      });
    }
    return true;
  });
}

// A failure inside the document is named by its path. At the top the path is empty, and the name
// given to the decoder stands in, as in "the catalog must be an object".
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
  // NAME and name both arrive as "name", and the ordered JSON type keeps them in document order,
  // so "second" is written last.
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
  EXPECT_TRUE(doc.Items.empty());
  EXPECT_TRUE(decodeDoc(d, Json(), doc));
}

TEST(CoreJsonDecode, TextMapTakesKeysAsWritten) {
  // Builds the place of a map entry for messages. The key goes through the excerpt, so an overlong
  // key from outside can't swell the failure text.
  const auto name = [](const std::string& w, const std::string& key) { return JsonDecoder::at(w, JsonExcerpt(key)); };
  JsonDecoder d("the answer");
  std::map<std::string, std::string> m = {{"Kept", "old"}, {"gone", "x"}};
  ASSERT_TRUE(d.textMap(Json::parse(R"({"Kept":null,"New":"v"})"), "\"values\"", m, name));
  // Entries are merged into the map: null keeps "old", a new key is added, and "gone", which the
  // input doesn't mention, stays.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"Kept", "old"}, {"New", "v"}, {"gone", "x"}}));

  EXPECT_FALSE(d.textMap(Json::parse(R"({"Bad":1})"), "\"values\"", m, name));
  EXPECT_EQ(d.failure(), R"("values"."Bad" must be a text)");
  EXPECT_FALSE(d.textMap(Json::parse("[]"), "\"values\"", m, name));
  EXPECT_EQ(d.failure(), R"("values" must be an object)");

  // Null for the whole map empties it, while null for a single entry above kept that entry.
  ASSERT_TRUE(d.textMap(Json(), "\"values\"", m, name));
  EXPECT_TRUE(m.empty());
}

// The limit is 64 bytes before the ellipsis: exactly 64 pass whole, 70 are cut to 64. With 63
// letters and a two-byte one the cut would fall inside the last character, so it moves back to 63.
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

  EXPECT_EQ(JsonValueExcerpt(Json::parse(R"({"a":1})")), "{…}");
  EXPECT_EQ(JsonValueExcerpt(Json::parse("[1,2]")), "[…]");
  EXPECT_EQ(JsonValueExcerpt(Json::parse("-5")), "-5");
  // A lone 0xFF is not valid UTF-8 and comes out as the replacement character instead of failing
  // the dump.
  EXPECT_EQ(JsonValueExcerpt(Json("\xFF")), "\"\xEF\xBF\xBD\"");
  // The opening quote counts towards the 64 bytes, which leaves room for 63 letters; the closing
  // quote is lost in the cut.
  EXPECT_EQ(JsonValueExcerpt(Json(longKey)), "\"" + std::string(63, 'k') + "…");
}

}  // namespace
}  // namespace nx7::core
