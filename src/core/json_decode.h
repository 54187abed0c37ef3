#pragma once
// Reading untrusted JSON into records with type errors that say where they were found:
// `"release"."artifacts"[0]."size" must be an integer`. Null leaves a value as it was;
// members are matched without regard to case and unknown ones are ignored.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace nx7::core {

// How many bytes of a text from outside a message repeats.
inline constexpr size_t kJsonExcerpt = 64;
// How deeply lists and objects from outside may nest: every walk over a parsed document
// (redaction, dumps, destruction) stays far from the end of the stack.
inline constexpr size_t kJsonMaxDepth = 64;

// At most kJsonExcerpt bytes of s, with "…" when cut short.
std::string JsonExcerpt(std::string_view s);
// A whole document from outside, the one way such text is parsed; failures read
// "invalid JSON at byte N" (a NUL byte counts as one, as the parser would take it for
// the end of the input), and "invalid JSON: nested deeper than 64 levels at byte N"
// before anything deeper is built.
Result<nlohmann::ordered_json> ParseJson(std::string_view text);
// A JSON value as a short text for a message; nested values are not written out.
std::string JsonValueExcerpt(const nlohmann::ordered_json& j);

// Follows raw JSON text byte by byte and tells which bytes belong to a text (its
// quotes and escapes included), so a scan of the raw text leaves what texts hold alone.
class JsonTextTracker {
 public:
  bool inText(char c) {
    if (!in_) {
      in_ = c == '"';
      return in_;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_ = false;
    }
    return true;
  }

 private:
  bool in_ = false, escaped_ = false;
};

// d as an integer of type T, cut toward zero; none when d is not finite or the result
// lies outside T. The one conversion of outside numbers to integers.
template <std::integral T>
std::optional<T> ToInteger(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^digits is exact in a double: the first value beyond T's range.
  const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double begin = std::numeric_limits<T>::is_signed ? -end : 0.0;
  if (t < begin || t >= end) return std::nullopt;
  return static_cast<T>(t);
}

// How a decoder takes the forms of a value.
enum class JsonForms {
  // Each value in its own JSON type: integers without a fraction, true or false.
  Exact,
  // Every form that carries the value: a number with a fraction where an integer is
  // needed (rounded to the nearest), 0 and 1 for false and true.
  Tolerant,
};

// j as a whole number of T's width, or none. Tolerant: a fraction is rounded.
template <std::integral T, class J>
std::optional<T> JsonInteger(const J& j, JsonForms forms) {
  if (j.is_number_unsigned()) {
    const uint64_t u = j.template get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    const int64_t i = j.template get<int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (i < int64_t(std::numeric_limits<T>::min()) || i > int64_t(std::numeric_limits<T>::max())) return std::nullopt;
    } else {
      if (i < 0 || uint64_t(i) > uint64_t(std::numeric_limits<T>::max())) return std::nullopt;
    }
    return static_cast<T>(i);
  }
  if (forms == JsonForms::Tolerant && j.is_number_float()) return ToInteger<T>(std::round(j.template get<double>()));
  return std::nullopt;
}

// j as a boolean, or none. Tolerant: also the numbers 0 and 1.
template <class J>
std::optional<bool> JsonBoolean(const J& j, JsonForms forms) {
  if (j.is_boolean()) return j.template get<bool>();
  if (forms == JsonForms::Tolerant && j.is_number()) {
    const double d = j.template get<double>();
    if (d == 0) return false;
    if (d == 1) return true;
  }
  return std::nullopt;
}
class JsonDecoder {
 public:
  using Json = nlohmann::ordered_json;

  // document names the whole input when it is not an object: "the answer".
  explicit JsonDecoder(std::string document, JsonForms forms = JsonForms::Exact)
      : document_(std::move(document)), forms_(forms) {}

  // What was wrong, once a reader returned false.
  const std::string& failure() const { return failure_; }
  bool fail(const std::string& where, std::string_view what);
  // A failure already worded.
  bool failWith(std::string message);

  // `where."member"`, or `"member"` at the top.
  static std::string at(const std::string& where, std::string_view member);
  // `where[i]`.
  static std::string item(const std::string& where, size_t i);

  bool text(const Json& j, const std::string& where, std::string& out);
  bool boolean(const Json& j, const std::string& where, bool& out);
  bool integer(const Json& j, const std::string& where, int64_t& out);
  bool u32(const Json& j, const std::string& where, uint32_t& out);
  bool u64(const Json& j, const std::string& where, uint64_t& out);
  bool number(const Json& j, const std::string& where, double& out);

 private:
  // A whole number of T's width in this decoder's forms; `what` names it in a failure.
  template <class T>
  bool whole(const Json& j, const std::string& where, T& out, std::string_view what) {
    if (j.is_null()) return true;
    const auto v = JsonInteger<T>(j, forms_);
    if (!v) return fail(where, what);
    out = *v;
    return true;
  }

 public:

  // A member the program does not read but keeps: read(…) takes it when it carries a
  // value of its form, and whatever it holds never fails the decode.
  template <class Read>
  bool unread(Read&& read) {
    std::string kept = failure_;
    (void)read();
    failure_ = std::move(kept);
    return true;
  }
  // Null empties the list.
  bool texts(const Json& j, const std::string& where, std::vector<std::string>& out);

  // A list decoded item by item with fn(item, where, T&); null empties it.
  template <class T, class Fn>
  bool list(const Json& j, const std::string& where, std::vector<T>& out, Fn&& fn) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_array()) return fail(where, "a list");
    for (size_t i = 0; i < j.size(); ++i) {
      T value;
      if (!fn(j[i], item(where, i), value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }

  // Calls fn(lower-case name, value, key as written) for each member in document order,
  // so a later member of the same name (in any case) wins.
  template <class Fn>
  bool members(const Json& j, const std::string& where, Fn&& fn) {
    if (j.is_null()) return true;
    if (!j.is_object()) return fail(where.empty() ? document_ : where, "an object");
    for (const auto& [key, value] : j.items()) {
      if (!fn(ToLower(key), value, std::string_view(key))) return false;
    }
    return true;
  }

  // A map of texts whose keys are taken as written: null empties it, a null entry keeps
  // what it held. name(where, key) names an entry in a failure; the key comes from outside.
  template <class Name>
  bool textMap(const Json& j, const std::string& where, std::map<std::string, std::string>& out, Name&& name) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_object()) return fail(where, "an object");
    for (const auto& [key, value] : j.items()) {
      const auto it = out.find(key);
      std::string s = it != out.end() ? it->second : std::string();
      if (!text(value, name(where, key), s)) return false;
      out[key] = std::move(s);
    }
    return true;
  }

 private:
  std::string document_;
  JsonForms forms_;
  std::string failure_;
};

}  // namespace nx7::core
