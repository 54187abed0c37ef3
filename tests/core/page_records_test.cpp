// The page declares the records it receives in TypeScript (frontend/src). This test
// writes what the field lists send, as TypeScript members, into a file that the page's
// own test (frontend/test/records.test.ts) holds those declarations to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <type_traits>

#include "core/record_fields.h"

namespace nx7::core {
namespace {

// Picks the TypeScript type at compile time and calls itself for what an optional, map or list
// contains. The order of the branches matters: bool is also arithmetic and would become "number",
// and maps count as lists too, so they must be caught before the list branch.
template <class M>
std::string tsType() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<M>) {
    return "number";
  } else if constexpr (fields::IsOptional<M>::value) {
    return tsType<typename M::value_type>() + " | null";
  } else if constexpr (requires { typename M::mapped_type; }) {
    static_assert(std::is_same_v<typename M::key_type, std::string>);
    return "Record<string, " + tsType<typename M::mapped_type>() + ">";
  } else if constexpr (fields::IsList<M>::value) {
    // An optional element would give "T | null[]", which TypeScript reads as T or a list of nulls.
    static_assert(!fields::IsOptional<typename M::value_type>::value);
    return tsType<typename M::value_type>() + "[]";
  } else {
    // A member type without a record name stops the build here instead of sending an empty type to
    // the page.
    static_assert(!fields::recordName<M>.empty(), "a member is a plain value, a list, a map, an optional or a record");
    return std::string(fields::recordName<M>);
  }
}

// {"Record": ["member: type", "omitted?: type", ...], ...} in record and member order.
json pageRecords() {
  json all = json::object();
  fields::forEachRecord([&]<class R>() {
    json members = json::array();
    fields::forEachField<R>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using M = typename F::Member;
      std::string line = f.name;
      if (F::whenEmpty == fields::WhenEmpty::Omit) line += "?";
      line += ": " + tsType<M>();
      // Added here and not in tsType, because it is the member that goes out as null when its list
      // or map is empty; lists nested in other types don't get it.
      if (fields::IsList<M>::value) line += " | null";
      members.push_back(line);
    });
    all[std::string(fields::recordName<R>)] = members;
  });
  return all;
}

// The numbers are positions in the field lists, so a member put in front of one of these shifts it
// and the index must follow.
TEST(PageRecords, MemberTypesFollowTheRules) {
  json r = pageRecords();
  EXPECT_EQ(r["GeneralStatus"][2], "lightTimer?: string");
  EXPECT_EQ(r["Status"][16], "tempC: number");
  EXPECT_EQ(r["Status"][17], "general: GeneralStatus");
  EXPECT_EQ(r["DeviceInfo"][14], "devCaps: DeviceCaps | null");
  EXPECT_EQ(r["DeviceCaps"][13], "raw: Record<string, string> | null");
  EXPECT_EQ(r["Settings"][0], "has: Record<string, boolean> | null");
  EXPECT_EQ(r["Presets"][3], "entries: Preset[] | null");
  EXPECT_EQ(r["Caps"][10], "motorFields: string[] | null");
}

TEST(PageRecords, FileThePageChecksMatchesTheFieldLists) {
  const std::string path = NX7_PAGE_RECORDS;
  const json want = pageRecords();
  json have;
  // A missing file leaves null, and unreadable JSON gives a discarded value instead of an
  // exception. Both differ from the wanted records and so reach the rewrite or the failure message
  // below.
  if (std::ifstream in(path); in) have = json::parse(in, nullptr, false);
  // The file is written only when it differs and the variable is set; an ordinary run just reports
  // the difference.
  if (have != want && std::getenv("NX7_UPDATE_PAGE_RECORDS")) {
    std::ofstream(path) << want.dump(2) << "\n";
    have = want;
  }
  EXPECT_TRUE(have == want) << path << " differs from the field lists; changes (JSON patch): "
                        << json::diff(have, want).dump()
                        << "\nRewrite it with NX7_UPDATE_PAGE_RECORDS=1 test_core, then bring the page's"
                           " declarations in step (cd frontend && npx vitest run test/records.test.ts).";
}

}  // namespace
}  // namespace nx7::core
