#pragma once
// Decoding of what clients put into addresses and form bodies.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nx7::httpd {

// "%41b" -> "Ab"; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);
// An application/x-www-form-urlencoded body ("a=1&b=x+y") as its pairs in order;
// nullopt for a malformed escape or more than maxPairs pairs.
std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view body,
                                                                          size_t maxPairs = 64);

}  // namespace nx7::httpd
