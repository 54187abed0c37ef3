/*
 * Turns records into JSON and back by walking each record's field table, so no record has
 * conversion code of its own. The macro near the end gives each listed type a to_json and
 * from_json that forward to writeRecord and readRecord, and nested records come back through the
 * same functions.
 */
#include "core/records.h"

#include "core/record_fields.h"

namespace nx7::core {

namespace {

using fields::WhenEmpty;

template <class M>
json memberValue(const M& m) {
  if constexpr (fields::IsOptional<M>::value) {
    return m ? json(*m) : json(nullptr);
  } else if constexpr (fields::IsList<M>::value) {
    // An empty list becomes null, which readRecord skips, so a new record still reads back with an
    // empty list.
    return m.empty() ? json(nullptr) : json(m);
  } else {
    return json(m);
  }
}

template <class R>
void writeRecord(json& j, const R& v) {
  j = json::object();
  fields::forEachField<R>([&](const auto& f) {
    const auto& m = v.*f.member;
    if constexpr (std::remove_cvref_t<decltype(f)>::whenEmpty == WhenEmpty::Omit) {
      if (m.empty()) return;
    }
    j[f.name] = memberValue(m);
  });
}

// Page input is read leniently: absent or null members keep their defaults.
template <class R>
void readRecord(const json& j, R& v) {
  if (!j.is_object()) return;
  fields::forEachField<R>([&](const auto& f) {
    auto it = j.find(f.name);
    if (it == j.end() || it->is_null()) return;
    auto& m = v.*f.member;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (fields::IsOptional<M>::value) {
      // Filled through the value type. A value that can't be converted throws, and the members
      // read before it stay set.
      m = it->template get<typename M::value_type>();
    } else {
      it->get_to(m);
    }
  });
}

}  // namespace

#define NX7_RECORD_JSON(T)                                 \
  void to_json(json& j, const T& v) { writeRecord(j, v); } \
  void from_json(const json& j, T& v) { readRecord(j, v); }
NX7_RECORDS(NX7_RECORD_JSON)
#undef NX7_RECORD_JSON

Status initialStatus() {
  Status s;
  s.Connected = true;
  s.Cover = "Unknown";
  s.Position = -1;
  s.Target = -1;
  s.Endpoint = -1;
  s.Selected = -1;
  s.Ownership = -1;
  s.Heater = -1;
  return s;
}

}  // namespace nx7::core
