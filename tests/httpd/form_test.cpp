/*
 * Checks that parseForm splits a form body into decoded pairs, in order, and returns no value for
 * a broken escape or too many pairs.
 */
#include <gtest/gtest.h>

#include "httpd/form.h"

namespace nx7::httpd {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Form, PairsInOrderWithEscapesAndPlus) {
  struct Case {
    std::string body;
    std::optional<Pairs> want;
  };
  // A plus becomes a space but %2B stays a plus, and only the first equals sign splits a pair.
  const std::vector<Case> cases = {
      {"", Pairs{}},
      {"Brightness=2047&ClientID=1", Pairs{{"Brightness", "2047"}, {"ClientID", "1"}}},
      {"a=x+y%2Bz", Pairs{{"a", "x y+z"}}},
      {"flag&&b=", Pairs{{"flag", ""}, {"b", ""}}},
      {"%41=%e2%80%94", Pairs{{"A", "\xe2\x80\x94"}}},
      {"a=1=2", Pairs{{"a", "1=2"}}},
      {"a=%4", std::nullopt},
      {"a=%zz", std::nullopt},
      {"%=1", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parseForm(k.body), k.want) << k.body;
}

TEST(Form, ManyPairsAreRefused) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += "k" + std::to_string(i) + "=v&";
  // The trailing ampersand adds no sixth pair, so exactly five meet the limit of 5.
  EXPECT_EQ(parseForm(body, 5)->size(), 5u);
  EXPECT_FALSE(parseForm(body + "k5=v", 5));
}

}  // namespace
}  // namespace nx7::httpd
