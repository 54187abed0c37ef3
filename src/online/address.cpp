// Update sources, catalog folders and the checks every file location and redirect
// must pass before anything is fetched.
#include <fmt/format.h>

#include "core/text.h"
#include "online/online.h"
#include "online/quote.h"
#include "online/url.h"

namespace nx7::online {

namespace {

constexpr std::string_view kBadRepository =
    "Enter an HTTPS repository root without credentials, query, fragment or relative path segments.";
constexpr std::string_view kBadChannel = "Choose production or beta.";

bool plainPath(std::string_view path) {
  for (char c : path) {
    if (!url::PlainPathChar(c)) return false;
  }
  return true;
}

// Base adds its own slash, so every trailing one is dropped here: R// becomes R.
std::string trimmedRepository(std::string_view repo) {
  repo = core::TrimSpace(repo);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  return std::string(repo);
}

// A part of an address from outside, shown in a message: printable ASCII only and short.
std::string shown(std::string_view s) {
  constexpr size_t kMax = 64;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > kMax) out += "…";
  return out;
}

}  // namespace

// The checks run on the trimmed text and that same text is returned, so a caller keeps exactly
// what was checked.
Result<core::Source> Normalize(const core::Source& s) {
  const std::string repo = trimmedRepository(s.Repository);
  const auto bad = [] { return core::fail(std::string(kBadRepository)); };
  // Tested on the whole text before it is split, so an escape, query, fragment or backslash is
  // refused wherever it stands.
  if (repo.find_first_of("%?#\\") != std::string::npos) return bad();
  const auto p = url::Split(repo);
  if (!p.scheme || *p.scheme != "https" || !p.authority) return bad();
  const auto a = url::SplitAuthority(*p.authority);
  if (!a || a->hasUser || a->name.empty()) return bad();
  if (!plainPath(p.path)) return bad();
  // Cleaning must change nothing, which rules out relative segments. An empty path means a bare
  // host and is accepted, so it skips the comparison.
  if (!p.path.empty() && url::CleanPath(p.path) != p.path) return bad();
  if (s.Channel != "production" && s.Channel != "beta") return core::fail(std::string(kBadChannel));
  return core::Source{repo, s.Channel};
}

// The closing slash matters: relative locations then resolve inside this folder, and CheckRedirect
// can use the path as a prefix. Repository R/, kind K and channel beta give R/nx7/K/beta/.
std::string Base(const core::Source& s, std::string_view kind) {
  return fmt::format("{}/nx7/{}/{}/", trimmedRepository(s.Repository), kind, s.Channel);
}

Result<std::string> Resolve(std::string_view base, std::string_view location) {
  const auto bad = [&] { return core::fail("manifest contains an invalid file location " + QuoteExcerpt(location)); };
  // Two dots in a row are refused anywhere, even inside a name such as a..b, so no location can
  // climb out of the base folder.
  if (location.empty() || location.starts_with('/') || location.find("..") != std::string_view::npos ||
      location.find_first_of("%?#\\") != std::string_view::npos || !plainPath(location)) {
    return bad();
  }
  const auto ref = url::Split(location);
  if (ref.scheme || ref.authority || ref.path != location) return bad();
  // A colon in the first segment would read as a scheme.
  if (location.substr(0, location.find('/')).find(':') != std::string_view::npos) return bad();
  return url::ResolveReference(url::Split(base), ref);
}

Result<std::string> CheckRedirect(std::string_view base, std::string_view current, std::string_view location,
                                  size_t requests) {
  if (requests >= kMaxRequests) return core::fail("too many redirects");
  // The location is resolved against the address that sent the redirect, but the checks below
  // compare with base, so a chain of hops cannot drift away step by step.
  const std::string target = url::ResolveReference(url::Split(current), url::Split(location));
  const auto t = url::Split(target);
  const auto b = url::Split(base);
  const auto ta = url::SplitAuthority(t.authority.value_or(""));
  const auto ba = url::SplitAuthority(b.authority.value_or(""));
  // Used only in the refusal message; when the authority does not parse, its raw text stands in.
  const std::string host = ta ? ta->host : t.authority.value_or("");
  const auto refused = [&] {
    return core::fail(fmt::format("redirect to {}://{} refused", shown(t.scheme.value_or("")), shown(host)));
  };
  // Schemes are compared without regard to case, as addresses treat them.
  if (!t.scheme || !b.scheme || core::ToLower(*t.scheme) != core::ToLower(*b.scheme)) return refused();
  if (!t.authority || !ta || !ba || ta->hasUser) return refused();
  if (core::ToLower(ta->host) != core::ToLower(ba->host)) return refused();
  if (t.path.find_first_of("%\\") != std::string::npos || !plainPath(t.path)) return refused();
  // The path must already be clean, or one that starts with the base folder could still leave it
  // through dot segments. With base path /nx7/K/beta/, /nx7/K/beta/x passes and /nx7/K/beta2/x
  // does not.
  if (url::CleanPath(t.path) != t.path || !t.path.starts_with(b.path)) return refused();
  return target;
}

std::string UserAgent(std::string_view version) { return fmt::format("VLM-NX7-ControlPanel/{}", version); }

}  // namespace nx7::online
