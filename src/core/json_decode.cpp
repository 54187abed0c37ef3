/*
 * Parses outside text into a JSON tree and copies single values from such a tree into the caller's
 * variables. ParseJson scans the raw bytes for a NUL and for too much nesting before the parser
 * builds anything. The decoder's readers return false after leaving one message in failure_, so a
 * caller can chain them with && and read failure() at the first false. The paths in those messages
 * grow through at() and item() as the caller descends.
 */
#include "core/json_decode.h"

#include <fmt/format.h>

#include <limits>

namespace nx7::core {

namespace {

// The byte (counted from 1) at which lists and objects open deeper than kJsonMaxDepth,
// brackets inside texts aside; 0 when they never do.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  JsonTextTracker texts;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (texts.inText(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

}  // namespace

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("invalid JSON at byte {}", nul + 1));
  }
  if (const size_t at = tooDeepAt(text); at != 0) {
    return fail(fmt::format("invalid JSON: nested deeper than {} levels at byte {}", kJsonMaxDepth, at));
  }
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // This handler must stand before the one for the base class, which would otherwise take parse
    // errors and lose their byte.
    return fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::ordered_json::exception&) {
    // Reached by errors that carry no byte, such as a number like 1e999 that overflows a double.
    return fail("invalid JSON");
  }
}

std::string JsonExcerpt(std::string_view s) {
  const std::string head = Utf8Prefix(s, kJsonExcerpt);
  // The mark comes on top of the limit: a cut text can take 64 bytes plus the three of "…".
  return head + (head.size() < s.size() ? "…" : "");
}

std::string JsonValueExcerpt(const nlohmann::ordered_json& j) {
  if (j.is_object()) return "{…}";
  if (j.is_array()) return "[…]";
  // The replace handler keeps dump from throwing on malformed UTF-8. A string keeps its JSON
  // quotes here, and a cut may drop the closing one.
  return JsonExcerpt(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool JsonDecoder::fail(const std::string& where, std::string_view what) {
  failure_ = fmt::format("{} must be {}", where, what);
  return false;
}

bool JsonDecoder::failWith(std::string message) {
  failure_ = std::move(message);
  return false;
}

std::string JsonDecoder::at(const std::string& where, std::string_view member) {
  return where.empty() ? fmt::format("\"{}\"", member) : fmt::format("{}.\"{}\"", where, member);
}

std::string JsonDecoder::item(const std::string& where, size_t i) { return fmt::format("{}[{}]", where, i); }

bool JsonDecoder::text(const Json& j, const std::string& where, std::string& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return fail(where, "a text");
  out = j.get_ref<const std::string&>();
  return true;
}

bool JsonDecoder::boolean(const Json& j, const std::string& where, bool& out) {
  if (j.is_null()) return true;
  const auto b = JsonBoolean(j, forms_);
  if (!b) return fail(where, "true or false");
  out = *b;
  return true;
}

bool JsonDecoder::integer(const Json& j, const std::string& where, int64_t& out) {
  // The type of out picks the range that whole() checks: 4294967296 passes here and in u64 but
  // fails in u32.
  return whole(j, where, out, "an integer");
}

bool JsonDecoder::u32(const Json& j, const std::string& where, uint32_t& out) {
  return whole(j, where, out, "a 32-bit unsigned number");
}

bool JsonDecoder::u64(const Json& j, const std::string& where, uint64_t& out) {
  return whole(j, where, out, "a 64-bit unsigned number");
}

bool JsonDecoder::number(const Json& j, const std::string& where, double& out) {
  if (j.is_null()) return true;
  if (!j.is_number()) return fail(where, "a number");
  out = j.get<double>();
  return true;
}

bool JsonDecoder::texts(const Json& j, const std::string& where, std::vector<std::string>& out) {
  // Null handling differs by level: a null list comes back empty, while a null item becomes an
  // empty text, because text() leaves the fresh string alone.
  return list(j, where, out, [&](const Json& v, const std::string& w, std::string& s) { return text(v, w, s); });
}

}  // namespace nx7::core
