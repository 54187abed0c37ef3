#include <string>

#include "transport/serial.h"

namespace nx7::transport {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

namespace {

// Where the reply begins: the input was drained before the command, so it is the
// first "(" or the first "!" that opens an error ("!(" reason or "!" code); bytes
// before it are noise.
size_t replyStart(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') return i;
    if (s[i] == '!' && i + 1 < s.size() && (s[i + 1] == '(' || isDigit(s[i + 1]))) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> CompleteNormal(std::string_view s, bool quiet) {
  if (!s.ends_with(')')) return std::nullopt;
  const auto start = replyStart(s);
  if (start == std::string_view::npos) return std::string(s);  // all noise: the grammar refuses it
  const auto reply = s.substr(start);
  // The text between the opening ("(", "!(" or "!") and the final ")".
  const size_t open = reply.starts_with("!(") ? 2 : 1;
  const auto inner = reply.substr(open, reply.size() - open - 1);
  // With no bracket or "!" inside, this ")" ends the reply. Otherwise the value (a preset
  // named "Flat (L)", a status line with "!") may hold an earlier ")", so only silence
  // after the ")" says that the reply is over.
  if (quiet || inner.find_first_of("()!") == std::string_view::npos) return std::string(reply);
  return std::nullopt;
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
