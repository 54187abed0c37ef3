#pragma once
// Just enough of web addresses for the update client: splitting, resolving a
// reference against a folder, and the clean-path test its checks rely on.
#include <optional>
#include <string>
#include <string_view>

namespace nx7::online::url {

// The parts of an address or reference, as written (nothing unescaped).
struct Parts {
  std::optional<std::string> scheme;     // without ":"
  std::optional<std::string> authority;  // after "//", with user information and port
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string text() const;
};

// Splits any text into the five parts (every text is a reference).
Parts Split(std::string_view ref);
// A scheme of a letter then letters, digits, "+", "-" or ".".
bool ValidScheme(std::string_view s);

// The authority's pieces.
struct Authority {
  bool hasUser = false;
  std::string host;  // host name or bracketed address, with ":port" when given
  std::string name;  // the host name alone
};
// nullopt when the host or port is not well formed.
std::optional<Authority> SplitAuthority(std::string_view authority);

// `ref` resolved against the absolute `base`: dot segments removed, fragment dropped.
std::string ResolveReference(const Parts& base, const Parts& ref);

// The path with doubled "/", "." and ".." elements and a trailing "/" removed, as a
// clean path is written ("" becomes ".").
std::string CleanPath(std::string_view path);

// Letters, digits and the characters an address path may hold as they are.
bool PlainPathChar(char c);

}  // namespace nx7::online::url
