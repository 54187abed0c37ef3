#include <string>

#include "transport/serial.h"

namespace nx7::transport {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::string> CompleteNormal(std::string_view s) {
  if (!s.ends_with(')')) return std::nullopt;
  // A refusal: the last "!(" with no ")" before the final one.
  if (const auto i = s.rfind("!("); i != std::string_view::npos) {
    const auto between = s.substr(i + 2, s.size() - 1 - (i + 2));
    if (between.find(')') == std::string_view::npos) return std::string(s.substr(i));
  }
  // Cut leading noise: the reply starts at the last "(" or "!" before the final ")".
  const auto j = s.size() >= 2 ? s.find_last_of("(!", s.size() - 2) : std::string_view::npos;
  if (j == std::string_view::npos) return std::string(s);
  return std::string(s.substr(j));
}

// A long reply ends at "(OK)", or at an error at the very end: the leftmost match of
// !(\d{3}|\([^()]*\))\)?$ in a text that ends with ")".
std::optional<std::string> CompleteLong(std::string_view s) {
  if (s.ends_with("(OK)")) return std::string(s);
  if (!s.ends_with(')')) return std::nullopt;
  size_t start = std::string_view::npos;
  // "(" + reason + ")" [+ ")"]: the reason holds no brackets, so its "(" is the last one.
  if (const auto q = s.rfind('('); q != std::string_view::npos && q >= 1 && s[q - 1] == '!') {
    const auto rest = s.substr(q + 1);  // ends with ")", holds no "("
    const auto firstClose = rest.find(')');
    if (firstClose == rest.size() - 1 || (firstClose == rest.size() - 2 && rest.ends_with("))"))) start = q - 1;
  }
  // Three digits + ")": with the final ")" that is "!ddd)" at the end.
  if (s.size() >= 5) {
    const size_t p = s.size() - 5;
    if (s[p] == '!' && isDigit(s[p + 1]) && isDigit(s[p + 2]) && isDigit(s[p + 3]) && p < start) start = p;
  }
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(start));
}

}  // namespace nx7::transport
