/*
 * Splits web addresses into raw parts, resolves references and tidies paths by scanning text, with
 * no state between calls. Split produces the Parts that ResolveReference combines and writes back
 * through text(), while SplitAuthority takes the authority apart further. Nothing is
 * percent-decoded, so "%2e%2e" stays ordinary text and is not seen as "..". The two path routines
 * differ: removeDots keeps doubled and trailing slashes, CleanPath drops them.
 */
#include "online/url.h"

#include <vector>

namespace nx7::online::url {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The dot segments of a path removed, the way a reference is resolved.
std::string removeDots(std::string_view in) {
  std::string out;
  // For "/a/b/../c", "/a" and "/b" move to `out`, then "/../c" becomes "/c" and cuts "/b" off
  // again, which leaves "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go, so the second slash stays to open the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto cut = out.rfind('/');
      // With nothing left to cut, ".." is simply dropped: "/../x" gives "/x".
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash belongs to its segment; each pass then
      // takes at least one character and the loop ends.
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out += seg;
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

std::string Parts::text() const {
  std::string s;
  // Absent and empty parts differ: "a?" has an empty query and gets its "?" back, so Split
  // followed by text() returns the same text.
  if (scheme) s += *scheme + ":";
  if (authority) s += "//" + *authority;
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Parts Split(std::string_view ref) {
  Parts p;
  if (const auto colon = ref.find(':'); colon != std::string_view::npos) {
    // A colon ends a scheme only before the first "/", "?" or "#"; in "a/b:c" it belongs to the
    // path.
    const auto stop = ref.find_first_of("/?#");
    if ((stop == std::string_view::npos || colon < stop) && ValidScheme(ref.substr(0, colon))) {
      p.scheme = std::string(ref.substr(0, colon));
      ref.remove_prefix(colon + 1);
    }
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const auto end = ref.find_first_of("/?#");
    p.authority = std::string(ref.substr(0, end));
    ref.remove_prefix(end == std::string_view::npos ? ref.size() : end);
  }
  const auto pathEnd = ref.find_first_of("?#");
  p.path = std::string(ref.substr(0, pathEnd));
  ref.remove_prefix(pathEnd == std::string_view::npos ? ref.size() : pathEnd);
  if (ref.starts_with('?')) {
    const auto end = ref.find('#');
    // `end` counts from the "?", hence the minus one: in "?ab#c" it is 3 and two characters are
    // taken.
    p.query = std::string(ref.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    ref.remove_prefix(end == std::string_view::npos ? ref.size() : end);
  }
  if (ref.starts_with('#')) p.fragment = std::string(ref.substr(1));
  return p;
}

std::optional<Authority> SplitAuthority(std::string_view a) {
  Authority out;
  // The last "@" divides, so in "a@b@host" the host is "host". Of the user information only its
  // presence is kept.
  if (const auto at = a.rfind('@'); at != std::string_view::npos) {
    out.hasUser = true;
    a.remove_prefix(at + 1);
  }
  out.host = std::string(a);
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : a.substr(1, close - 1)) {
      if (!hexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    out.name = std::string(a.substr(0, close + 1));
    const auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // A second colon lands in the port and fails the digit test: "a:1:2" is refused.
    const auto colon = a.find(':');
    out.name = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = a.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    for (char c : out.name) {
      // "%" is in neither set, so a percent-encoded host name is refused.
      if (!unreserved(c) && !subDelim(c)) return std::nullopt;
    }
  }
  // Without a colon the port is empty and passes both tests; "host:" was refused above.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (!digit(c)) return std::nullopt;
  }
  return out;
}

std::string ResolveReference(const Parts& base, const Parts& ref) {
  Parts t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDots(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDots(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with('/')) {
          t.path = removeDots(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            const auto slash = base.path.rfind('/');
            // The base counts up to its last slash: "/fw/new/" with "../x" gives "/fw/x", but
            // "/fw/new" with "x" gives "/fw/x" too, so a folder needs its trailing slash.
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = removeDots(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment.reset();
  return t.text();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const auto seg = path.substr(i, next - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." removes the element before it. At the start it is dropped from a rooted path and
      // kept in a relative one: "/../a" becomes "/a", "../a" stays.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = next + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// "%", "?", "#" and the backslash are not among these, so an escaped path fails a test made with
// this.
bool PlainPathChar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@' || c == '/'; }

}  // namespace nx7::online::url
