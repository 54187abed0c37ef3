/*
 * Prepares calls to the Wi-Fi module and judges what comes back. A mailbox caller turns an
 * operation and its arguments into request bytes, hands them to the mailbox and passes the answer
 * through Decode to DecodeReply, which separates replies from refusals. ExportRecording sits on
 * top of a Caller, so it does not depend on the route: it begins an export, fetches the events and
 * then the summaries page by page, and returns one redacted document. CheckSettings tests a change
 * against a constant table without sending it.
 */
#include "panel/module_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/json_decode.h"
#include "core/text.h"
#include "wifi/device.h"

namespace nx7::panel {

using core::fail;

namespace {

constexpr const char* kStateSections[] = {"settings", "network", "panel",      "presets",
                                          "service",  "asiair",  "update",     "diagnostics",
                                          "debug",    "status_led", "accessory_diagnostics"};

// A JSON number without a fractional part.
std::optional<double> whole(const json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // Infinity equals its own floor, so it has to be excluded separately. 5.0 passes as 5, while 5.5
  // gives nothing.
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  return d;
}

// Selects the check in checkOne. Only Range and Text read the bounds of a Rule; the other kinds
// carry their limits in the code.
enum class Kind { Text, Bool, Range, Wheel, Slots, AirIdentity };

struct Rule {
  const char* key;
  Kind kind;
  double lo = 0, hi = 0;  // Range bounds; Text: the byte maximum in hi
};

// The module stores its texts in fixed byte buffers, so every limit counts bytes.
constexpr Rule kRules[] = {
    {"name", Kind::Text, 0, 26},
    {"hostname", Kind::Text, 0, 63},
    {"ssid", Kind::Text, 0, 32},
    {"password", Kind::Text, 0, kPasswordMax},
    {"ap_password", Kind::Text, 0, kPasswordMax},
    {"ip", Kind::Text, 0, 15},
    {"mask", Kind::Text, 0, 15},
    {"gateway", Kind::Text, 0, 15},
    {"dns", Kind::Text, 0, 15},
    {"manual_ip", Kind::Bool},
    {"alpaca", Kind::Bool},
    {"led_auto_hide", Kind::Bool},
    {"air_enabled", Kind::Bool},
    {"air_reconnect", Kind::Bool},
    {"idle_enabled", Kind::Bool},
    {"air_filter_enabled", Kind::Bool},
    {"air_close_bias", Kind::Bool},
    {"air_close_dark", Kind::Bool},
    {"air_brightness", Kind::Range, 0, 4096},
    {"idle_minutes", Kind::Range, 1, 1440},
    {"air_wheel_size", Kind::Wheel},
    {"air_slot_brightness", Kind::Slots},
    {"air_host", Kind::AirIdentity},
    {"air_mac", Kind::AirIdentity},
    {"air_name", Kind::AirIdentity},
    {"air_mdns", Kind::AirIdentity},
    {"air_firmware", Kind::AirIdentity},
};

bool validHostname(std::string_view h) {
  // The empty test comes first because front() and back() are undefined on an empty string.
  if (h.empty() || h.size() > 63 || h.front() == '-' || h.back() == '-') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// kRules is an allow list: a key without a row is refused, so a new setting needs a row here
// before CheckSettings lets it through.
Result<> checkOne(const std::string& key, const json& v) {
  const Rule* rule = nullptr;
  for (const auto& r : kRules) {
    if (key == r.key) rule = &r;
  }
  if (rule == nullptr) return fail(core::JsonExcerpt(key) + " cannot be set here");
  switch (rule->kind) {
    case Kind::AirIdentity:
      // The type test must come first, since get_ref throws when the value is not a string. Only
      // the empty string passes, which clears the member.
      if (!v.is_string() || !v.get_ref<const std::string&>().empty())
        return fail(key + " is set by selecting an ASIAIR; it can only be cleared here");
      return {};
    case Kind::Bool:
      if (!v.is_boolean()) return fail(key + " must be on or off");
      return {};
    case Kind::Range: {
      auto n = whole(v);
      // Both bounds are allowed: idle_minutes takes 1 and 1440 but refuses 0 and 1441.
      if (!n || *n < rule->lo || *n > rule->hi) return fail(fmt::format("{} must be {:.0f}–{:.0f}", key, rule->lo, rule->hi));
      return {};
    }
    case Kind::Wheel: {
      auto n = whole(v);
      if (!n || (*n != 5 && *n != 7 && *n != 8)) return fail("choose a 5, 7 or 8 slot wheel");
      return {};
    }
    case Kind::Slots:
      // The array has eight entries whatever air_wheel_size says; a 5 slot wheel still needs all
      // eight.
      if (!v.is_array() || v.size() != 8) return fail("expected eight slot brightness values");
      for (const auto& e : v) {
        auto n = whole(e);
        if (!n || *n < 0 || *n > 4096) return fail("slot brightness must be 0–4096");
      }
      return {};
    case Kind::Text: {
      // size() counts bytes, not characters: a name of 13 two-byte UTF-8 letters fills the 26
      // bytes, and a 14th is refused.
      if (!v.is_string() || v.get_ref<const std::string&>().size() > size_t(rule->hi)) return fail(key + " is too long");
      const auto& s = v.get_ref<const std::string&>();
      // Only ap_password has a minimum here; password may be empty.
      if (key == "ap_password" && s.size() < kAPPasswordMin)
        return fail("the direct-access password needs 8–63 characters");
      if (key == "hostname" && !validHostname(s)) return fail("hostname: letters, digits and hyphens, 1–63 characters");
      // Trimming serves the test alone. The value itself is not changed, so its outer spaces still
      // count towards the byte limit above.
      if (key == "name" && core::TrimSpace(s).empty()) return fail("enter a display name");
      return {};
    }
  }
  return {};
}

// Matches part of the key in any letter case, so "ap_password" and "WifiToken" both count as
// secret.
bool secretKey(const std::string& key) {
  const std::string k = core::ToLower(key);
  return k.find("password") != std::string::npos || k.find("token") != std::string::npos ||
         k.find("secret") != std::string::npos;
}

// The export's id: a whole number 1 … 2^32-1.
std::optional<uint32_t> exportId(const json& reply) {
  auto it = reply.find("export_id");
  if (it == reply.end()) return std::nullopt;
  auto n = whole(*it);
  // The range is tested before the conversion, so the number fits 32 bits. Zero is not a valid id.
  if (!n || *n < 1 || *n > 4294967295.0) return std::nullopt;
  return core::ToInteger<uint32_t>(*n);
}

Result<int64_t> expectedCount(const json& capture, const char* key) {
  std::optional<double> n;
  if (capture.is_object()) {
    if (auto it = capture.find(key); it != capture.end()) n = whole(*it);
  }
  // A capture that is not an object, a missing count and a fractional one all leave n empty and
  // end here. 0 and 1000 are accepted, 1001 is not.
  if (!n || *n < 0 || *n > double(kRecordingMaxItems)) return fail(fmt::format("the Wi-Fi module reported an invalid {}", key));
  return *core::ToInteger<int64_t>(*n);  // within 0 … kRecordingMaxItems
}

// Collects one kind of item by following the module's cursor. With 120 expected and pages of 50,
// the offsets are 0, 50 and 100; the last page brings 20 items, next 120 and done, and the total
// matches. Any mismatch fails the whole read instead of returning a shortened list.
Result<json> exportKind(const Caller& c, const std::string& kind, int64_t expected, uint32_t id) {
  int64_t offset = 0;
  json items = json::array();
  for (int pages = 0;; ++pages) {
    // Bounds the loop even if the module never reports done: after 64 pages no further call is
    // made.
    if (pages >= kRecordingMaxPages) return fail(fmt::format("incomplete recording: too many {} pages", kind));
    json args = {{"action", "page"}, {"export_id", id}, {"kind", kind}, {"offset", offset}};
    auto r = c.ModuleCall("debug.export", std::move(args), kModuleCallLimit);
    if (!r) return fail(r.error());
    auto page = r->find("items");
    auto next = r->find("next");
    auto done = r->find("done");
    if (page == r->end() || !page->is_array() || next == r->end() || !next->is_number() || done == r->end() ||
        !done->is_boolean())
      return fail(fmt::format("incomplete recording: the {} page at {} is malformed", kind, offset));
    auto n = whole(*next);
    // The cursor must move by exactly the number of items received, on the last page too. This
    // rules out gaps and repeats between pages.
    if (!n || *n != double(offset) + double(page->size()))
      return fail(fmt::format("incomplete recording: the {} cursor did not advance correctly at {}", kind, offset));
    for (const auto& item : *page) items.push_back(item);
    const auto got = static_cast<int64_t>(items.size());
    if (done->get<bool>()) {
      // The total must equal the count announced at the beginning; too many items fail just as too
      // few do.
      if (got == expected) return items;
      return fail(fmt::format("incomplete recording: {} of {} {}", got, expected, kind));
    }
    const auto at = core::ToInteger<int64_t>(*n);
    if (!at) return fail(fmt::format("incomplete recording: the {} cursor did not advance correctly at {}", kind, offset));
    // An empty page that is not done would ask for the same offset again. A cursor equal to
    // expected may go on, because the module may report done on a following empty page.
    if (page->empty() || *at > expected)
      return fail(fmt::format("incomplete recording: the {} pages stopped at {} of {}", kind, *at, expected));
    offset = *at;
  }
}

// Ends an export on every way out of the reading.
class ExportEnd {
 public:
  ExportEnd(const Caller& c, uint32_t id) : c_(c), id_(id) {}
  // Not copyable, since a second object would send the end call twice for the same id.
  ExportEnd(const ExportEnd&) = delete;
  ExportEnd& operator=(const ExportEnd&) = delete;
  // The result is dropped because a destructor has no way to return it; the outcome of the reading
  // stands either way.
  ~ExportEnd() { (void)c_.ModuleCall("debug.export", json{{"action", "end"}, {"export_id", id_}}, kExportEndLimit); }

 private:
  // Held by reference, so the caller must outlive this object.
  const Caller& c_;
  uint32_t id_;
};

}  // namespace

std::string EncodeRequest(const std::string& operation, const json& args) {
  json doc = json::object();
  doc["operation"] = operation;
  doc["args"] = args.is_null() ? json::object() : args;
  return doc.dump();
}

Caller MailboxCaller(Mailbox mb) {
  Caller c;
  c.usb = true;
  // The closure owns the mailbox, so the returned Caller stays usable after this function ends.
  c.call = [mb = std::move(mb)](const std::string& operation, json args, core::Duration limit) -> Result<json> {
    auto answer = mb(EncodeRequest(operation, args), limit);
    // An error of the exchange itself goes back unchanged; only an actual answer is decoded.
    if (!answer) return fail(answer.error());
    return Decode(operation, *answer);
  };
  return c;
}

Result<json> Decode(std::string_view operation, std::string_view bytes) {
  auto reply = core::ParseJson(bytes);
  if (!reply || !reply->is_object()) return fail(wifi::kInvalidReply);
  return DecodeReply(operation, std::move(*reply));
}

Result<json> DecodeReply(std::string_view operation, json reply) {
  // Decode has tested this already, but callers with a parsed answer enter here directly.
  if (!reply.is_object()) return fail(wifi::kInvalidReply);
  // This operation is recognised by its phase, so a missing "ok" is accepted, unlike for the other
  // operations below.
  if (operation == "update.status") {
    auto phase = reply.find("phase");
    if (phase == reply.end() || !phase->is_string()) return fail(wifi::kInvalidReply);
    // A status that says it failed keeps its error for the caller; without one it is a refusal.
    if (auto it = reply.find("ok"); it != reply.end()) {
      // An "ok" that is present but cannot be read as a boolean makes the answer invalid, not a
      // refusal.
      const auto ok = core::JsonBoolean(*it, core::JsonForms::Tolerant);
      if (!ok) return fail(wifi::kInvalidReply);
      auto err = reply.find("error");
      const bool said = err != reply.end() && err->is_string() && !err->get_ref<const std::string&>().empty();
      if (!*ok && !said) return fail(kRefused);
    }
    return reply;
  }
  auto it = reply.find("ok");
  const auto ok = it == reply.end() ? std::nullopt : core::JsonBoolean(*it, core::JsonForms::Tolerant);
  // Missing and unreadable "ok" end up the same: an invalid answer. Only a clear false is treated
  // as a refusal.
  if (!ok) return fail(wifi::kInvalidReply);
  if (*ok) return reply;
  auto err = reply.find("error");
  if (err != reply.end() && err->is_string() && !err->get_ref<const std::string&>().empty())
    return fail(err->get<std::string>());
  return fail(kRefused);
}

json Redact(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : v.items()) {
      // A secret member is dropped with everything below it. The decision rests on key names
      // alone, and v itself is left unchanged.
      if (!secretKey(key)) out[key] = Redact(value);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Redact(e));
    return out;
  }
  return v;
}

Result<> CheckSettings(const json& settings) {
  if (!settings.is_object() || settings.empty()) return fail("nothing to change");
  for (const auto& [key, value] : settings.items()) {
    if (auto r = checkOne(key, value); !r) return r;
  }
  return {};
}

bool IsStateSection(std::string_view name) {
  // Compares the text, not the pointers, and is exact about letter case.
  return std::find(std::begin(kStateSections), std::end(kStateSections), name) != std::end(kStateSections);
}

std::string ValueText(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (!v.is_number()) return v.dump();
  const double d = v.get<double>();
  // NaN and infinity have to leave before the formatting below, whose text would hold no exponent
  // to read.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest digits; exponent form below 1e-4 and from 1e6 on.
  char buf[64];
  // to_chars writes no terminating zero, so the string is built from the returned end pointer.
  // This first form serves to learn the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  const int exp = std::atoi(text.c_str() + e + 1);
  // 250000 has exponent 5 and is written in fixed form; 1000000 has exponent 6 and stays "1e+06".
  // 0.0001 is still fixed, 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

Result<json> ExportRecording(const Caller& caller, const std::string& exported) {
  auto begin = caller.ModuleCall("debug.export", json{{"action", "begin"}}, kModuleCallLimit);
  if (!begin) return fail(begin.error());
  auto id = exportId(*begin);
  if (!id) return fail("the Wi-Fi module started an export without a valid export id");
  // Must be created as soon as the id is known and before the first check that can fail. It is
  // destroyed after the return value is built, so the export stays open during all page reads.
  ExportEnd end(caller, *id);

  json capture = nullptr;
  // Anything but an object leaves capture null, and the first expectedCount then fails.
  if (auto it = begin->find("capture"); it != begin->end() && it->is_object()) capture = *it;
  auto events = expectedCount(capture, "event_count");
  if (!events) return fail(events.error());
  auto samples = expectedCount(capture, "sample_count");
  if (!samples) return fail(samples.error());

  auto eventItems = exportKind(caller, "events", *events, *id);
  if (!eventItems) return fail(eventItems.error());
  // The summaries are measured against the capture's sample_count, under the same export id as the
  // events.
  auto summaryItems = exportKind(caller, "summaries", *samples, *id);
  if (!summaryItems) return fail(summaryItems.error());

  json doc = json::object();
  doc["format"] = kRecordingFormat;
  doc["capture"] = capture;
  doc["exported"] = exported;
  doc["events"] = std::move(*eventItems);
  doc["summaries"] = std::move(*summaryItems);
  // Redacts the finished document as a whole, so the capture and each item are covered as well.
  return Redact(doc);
}

}  // namespace nx7::panel
