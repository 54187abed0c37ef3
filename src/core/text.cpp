/*
 * Holds the UTF-8 and ASCII text helpers. The functions that look at code points share decodeRune
 * and walk a text the same way: on by the sequence's length, or by a single byte when it is
 * malformed, so bad input neither stalls them nor hides the good text after it. Case and blank
 * handling covers ASCII alone and does not depend on the locale.
 */
#include <cstdint>

#include "core/text.h"

namespace nx7::core {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// length 0 for a malformed sequence.
struct Rune {
  uint32_t cp = 0;
  size_t len = 0;
};

// Needs i < s.size(). The lead byte gives the number of continuation bytes and the first value
// bits, and each further byte adds six. For E2 82 AC the value goes 0x2, 0x82, 0x20AC, with length
// 3.
Rune decodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t need = 0;
  uint32_t cp = 0, min = 0;
  // C0 and C1 are left out because they could only start overlong forms, and F5 upward because
  // they lie past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // i + need is the index of the last byte needed, so a sequence cut off by the end of the text
  // counts as malformed.
  if (i + need >= s.size()) return {};
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800. F4
  // 90 80 80 gives 0x110000 and fails the upper bound.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, need + 1};
}

// Characters a quoted text shows as they are: everything that prints, leaving out
// control, format, separator (other than the ASCII space) and private-use characters.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators, bidi embedding
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;                 // supplementary private use
  // The mask ignores the lowest bit and the plane, so one test finds the last two code points of
  // each plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags, variation selectors supplement
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first: 0x1B with two digits gives "1b". Bits above the requested digits are
  // dropped.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only the one bad byte is escaped and decoding starts again at the next: E2 followed by "("
      // becomes \xe2 and a plain "(".
      ++i;
      continue;
    }
    const uint32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(s.substr(i, r.len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// The result points into s, so it must not outlive the caller's text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string SerialKey(std::string_view serial) { return ToUpper(TrimSpace(serial)); }

bool SameSerial(std::string_view a, std::string_view b) { return SerialKey(a) == SerialKey(b); }

std::vector<std::string> TrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    // Removes carriage returns anywhere in the line, not just at its end: "a\rb" becomes "ab".
    std::erase(line, '\r');
    // t points into line and is copied into out before line goes away.
    if (auto t = TrimSpace(line); !t.empty()) out.emplace_back(t);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string Utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s is longer than n here, so s[n] exists. Stepping back from a continuation byte ends at the
  // sequence's first byte: "ab€" cut at 4 moves from 4 to 2 and gives "ab".
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.len == 0) return false;
    i += r.len;
  }
  return true;
}

std::string ValidText(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.len == 0) {
      // U+FFFD in UTF-8, once for each bad byte: a lone E2 82 yields two of them, and the text can
      // grow threefold.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const Rune r = decodeRune(s, i);
    i += r.len == 0 ? 1 : r.len;
  }
  return n;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.len == 0) {
      ++i;
      continue;
    }
    // Tests decoded code points, so C2 85 counts as a C1 control while a stray byte 85 was skipped
    // as malformed.
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return true;
    i += r.len;
  }
  return false;
}

}  // namespace nx7::core
