#include "app/binder.h"

#include <cmath>
#include <limits>

#include "core/json_decode.h"

namespace nx7::app {

using core::fail;

namespace {

// Every number the page sends stands for a 64-bit integer (no record of the page
// holds a fraction). Checked before any conversion: converting a double outside
// the target's range is undefined behaviour.
struct Whole {
  int64_t value = 0;
  const char* fault = nullptr;  // why it is not one
};

Whole wholeNumber(const json& v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, "is out of range"};
    return {static_cast<int64_t>(u)};
  }
  if (v.is_number_integer()) return {v.get<int64_t>()};
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return {0, "must be an integer"};
    if (d < -kTwo63 || d >= kTwo63) return {0, "is out of range"};
    if (d != std::trunc(d)) return {0, "must be an integer"};
    return {*core::ToInteger<int64_t>(d)};  // in range: checked above
  }
  return {0, "must be an integer"};
}

std::string memberPath(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string itemPath(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Turns every number inside v into a checked 64-bit integer; the first that is
// not one, as "path fault".
std::optional<std::string> wholeNumbers(json& v, const std::string& path) {
  if (v.is_number()) {
    Whole w = wholeNumber(v);
    if (w.fault) return path + " " + w.fault;
    v = w.value;
  } else if (v.is_object()) {
    for (auto& [k, m] : v.items()) {
      if (auto e = wholeNumbers(m, memberPath(path, k))) return e;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = wholeNumbers(v[i], itemPath(path, i))) return e;
    }
  }
  return std::nullopt;
}

// A number the record could not hold (a narrower member type wrapped it): the
// path of the first input number that did not come back unchanged.
std::optional<std::string> changedNumber(const json& in, const json& back, const std::string& path) {
  if (in.is_number()) {
    if (back.is_number() && back != in) return path;
  } else if (in.is_object() && back.is_object()) {
    for (auto& [k, m] : in.items()) {
      auto it = back.find(k);
      if (it == back.end()) continue;
      if (auto e = changedNumber(m, *it, memberPath(path, k))) return e;
    }
  } else if (in.is_array() && back.is_array()) {
    for (size_t i = 0; i < in.size() && i < back.size(); ++i) {
      if (auto e = changedNumber(in[i], back[i], itemPath(path, i))) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Args::argument(size_t i) const { return method_ + ": argument " + std::to_string(i + 1); }

Result<const json*> Args::at(size_t i) const {
  if (!a_.is_array() || i >= a_.size()) return fail(method_ + ": missing argument " + std::to_string(i + 1));
  return &a_[i];
}

Result<int64_t> Args::integer(size_t i) const {
  auto v = at(i);
  if (!v) return fail(v.error());
  // JavaScript numbers may arrive as floats; whole values within range are fine.
  Whole w = wholeNumber(**v);
  if (w.fault) return fail(argument(i) + " " + w.fault);
  return w.value;
}

Result<bool> Args::boolean(size_t i) const {
  auto v = at(i);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(argument(i) + " must be true or false");
  return (*v)->get<bool>();
}

Result<std::string> Args::text(size_t i) const {
  auto v = at(i);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(argument(i) + " must be a text");
  return (*v)->get<std::string>();
}

Result<json> Args::wholeObject(size_t i) const {
  auto v = at(i);
  if (!v) return fail(v.error());
  if (!(*v)->is_object()) return fail(argument(i) + " must be an object");
  json in = **v;
  if (auto e = wholeNumbers(in, "")) return fail(argument(i) + ": " + *e);
  return in;
}

std::optional<std::string> Args::narrowed(size_t i, const json& in, const json& back) const {
  if (auto e = changedNumber(in, back, "")) return argument(i) + ": " + *e + " is out of range";
  return std::nullopt;
}

}  // namespace nx7::app
