#pragma once
// Reading untrusted JSON into records with type errors that say where they were found:
// `"release"."artifacts"[0]."size" must be an integer`. Null leaves a value as it was;
// members are matched without regard to case and unknown ones are ignored.
#include <cstddef>
#include <cstdint>
#include <map>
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

// At most kJsonExcerpt bytes of s, with "…" when cut short.
std::string JsonExcerpt(std::string_view s);
// A whole document; failures read "invalid JSON at byte N" (a NUL byte counts as one,
// as the parser would take it for the end of the input).
Result<nlohmann::ordered_json> ParseJson(std::string_view text);
// A JSON value as a short text for a message; nested values are not written out.
std::string JsonValueExcerpt(const nlohmann::ordered_json& j);

class JsonDecoder {
 public:
  using Json = nlohmann::ordered_json;

  // document names the whole input when it is not an object: "the answer".
  explicit JsonDecoder(std::string document) : document_(std::move(document)) {}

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
  bool number(const Json& j, const std::string& where, double& out);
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
  std::string failure_;
};

}  // namespace nx7::core
