// Feeds one input to every parser of panel replies and checks what must hold for
// any input: no crash, and results that are consistent with the input.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "nx7/nx7.h"
#include "transport/serial.h"

namespace {

namespace grammar = ::nx7::nx7;
namespace transport = ::nx7::transport;
namespace core = ::nx7::core;

// Aborts rather than using assert, so the check also stands in builds with NDEBUG and the fuzzer
// saves the input that broke it.
void check(bool ok) {
  if (!ok) std::abort();
}

// The long-reply rule written as its pattern.
std::optional<std::string> longByPattern(const std::string& s) {
  // An input ending in "(OK)" is a long reply as a whole, whatever stands before it.
  if (s.ends_with("(OK)")) return s;
  static const std::regex re(R"(!(\d{3}|\([^()]*\))\)?$)");
  std::smatch m;
  // The pattern's last bracket is optional, so "!123" alone would match; asking for ")" first
  // rules that out. "ab!123)" gives "!123)", taken from position 2.
  if (!s.ends_with(")") || !std::regex_search(s, m, re)) return std::nullopt;
  return s.substr(static_cast<size_t>(m.position(0)));
}

void replies(const std::string& s) {
  // Silence after the text ends every normal reply that ends with ")"; a reply taken at
  // once is the same one.
  const auto normal = transport::CompleteNormal(s, true);
  const auto atOnce = transport::CompleteNormal(s, false);
  // Taking a reply at once may find nothing yet, but it must not find something else than waiting
  // would.
  check(!atOnce || atOnce == normal);
  if (normal) {
    check(std::string_view(s).ends_with(*normal) && normal->ends_with(')'));
    // The transport's reply goes on to the grammar.
    const auto r = grammar::ParseReply(*normal);
    if (!r) {
      const auto& e = r.error();
      const bool dev = grammar::AsDeviceError(e).has_value(), ref = grammar::AsRefused(e).has_value();
      // An error is of one typed kind at most; with neither, it must be the malformed text.
      check(!(dev && ref));
      if (!dev && !ref) check(e.message().starts_with("malformed reply \""));
      if (ref) check(e.message() == grammar::Refused{grammar::AsRefused(e)->Reason}.message());
    }
  } else {
    check(!s.ends_with(')'));
  }
  const auto longer = transport::CompleteLong(s);
  if (longer) check(std::string_view(s).ends_with(*longer));
  // Only short inputs are compared, as std::regex may recurse deeply and run long on big ones.
  if (s.size() <= 64) check(longer == longByPattern(s));

  const auto r = grammar::ParseReply(s);
  // The two brackets are not part of the result: "(12)" may give two characters at most.
  if (r && s.starts_with('(')) check(r->size() + 2 <= s.size());
  (void)grammar::IsConflict(r ? core::Error("") : r.error());
}

void lines(const std::string& s) {
  const auto st = grammar::ParseStatus(s);
  check(st.Level == "ok" || st.Level == "warn" || st.Level == "info");

  if (const auto caps = grammar::ParseCaps(s)) {
    check(caps->Raw.contains("v"));
    (void)grammar::UsbBulkV2(*caps);
  }
  (void)grammar::ParseIdentity(s);
  if (const auto t = grammar::ParseTemp(s)) check(*t >= -40 && *t <= 125);
  // A number must survive being written out and read again.
  if (const auto n = grammar::Num(s)) {
    const auto back = grammar::Num(std::to_string(*n));
    check(back && *back == *n);
  }
  (void)grammar::Field(s, "v");

  // The quoted text must be valid UTF-8 even when the input is not.
  const auto q = grammar::Quote(s);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"' && grammar::ValidUTF8(q));
}

void presets(const std::string& s) {
  const auto name = grammar::ValidPresetName(s);
  if (name) check(grammar::ValidUTF8(s) && !s.empty() && s.size() <= 40);
  const auto p = grammar::ParseNamedPreset(s);
  if (p) {
    check(p->Revision != 0 && p->Value >= 0 && p->Value <= 4096 && grammar::ValidPresetName(p->Name).has_value());
    // Written back as revision|active|value|name, such as "3|1|200|Flat", the parsed fields must
    // give an equal preset, however the input spelled them.
    const std::string canon = std::to_string(p->Revision) + "|" + (p->Active ? "1" : "0") + "|" +
                              std::to_string(p->Value) + "|" + p->Name;
    const auto again = grammar::ParseNamedPreset(canon);
    check(again.has_value() && *again == *p);
  } else {
    check(p.error().message() == "malformed preset " + grammar::Quote(s));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  replies(s);
  lines(s);
  presets(s);
  return 0;
}
