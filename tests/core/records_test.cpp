/*
 * Checks how records turn into JSON and back. The first tests pin single records by hand: default
 * values, member names and order, and what is sent as null or left out. The last two walk all
 * listed records through the field lists, with fillRecord and fillMember calling each other to put
 * a value into each member. A record added to those lists is therefore covered without a new test,
 * while a renamed or moved member may also need the hand-written expectations changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/record_fields.h"
#include "core/records.h"

namespace nx7::core {
namespace {

TEST(Records, StatusWithoutSensorSendsHasTempFalseAndZeroTemperature) {
  Status s = initialStatus();
  json j = s;
  EXPECT_EQ(j["hasTemp"], false);
  EXPECT_EQ(j["tempC"], 0.0);
  EXPECT_EQ(j["position"], -1);
  EXPECT_EQ(j["heater"], -1);
  EXPECT_EQ(j["cover"], "Unknown");
  EXPECT_EQ(j["connected"], true);
}

// The names are compared as a whole list, so a member that is added, dropped or moved fails here.
// This relies on the JSON type keeping insertion order.
TEST(Records, StatusMembersFollowTheRecordOrder) {
  json j = Status{};
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"connected", "healthy", "busy", "operation", "cover", "position", "target",
                                   "moving", "direction", "endpoint", "light", "brightness", "selected",
                                   "ownership", "heater", "hasTemp", "tempC", "general", "wifiActive", "sampleMs"};
  EXPECT_EQ(keys, want);
}

TEST(Records, LightTimerLeftOutWhenEmptyAndEveryOtherMemberPresent) {
  GeneralStatus g;
  json j = g;
  EXPECT_FALSE(j.contains("lightTimer"));
  for (const char* k : {"text", "level", "message", "notCalibrated", "notInitialized", "asiairActive"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  g.LightTimer = "4:59";
  EXPECT_EQ(json(g)["lightTimer"], "4:59");
}

TEST(Records, LegacyDeviceInfoSendsNullDevCapsAndUnfilledListsAsNull) {
  DeviceInfo d;
  d.Protocol = "legacy";
  json j = d;
  EXPECT_TRUE(j["devCaps"].is_null());
  EXPECT_TRUE(j["missing"].is_null());
  EXPECT_TRUE(j["caps"]["motorFields"].is_null());
  EXPECT_TRUE(j["features"]["reasons"].is_null());
  // Setting the optional turns null into an object, even with nothing but defaults in it. Inside,
  // the empty raw map still goes out as null.
  d.DevCaps = DeviceCaps{};
  d.Missing = {"GLBS"};
  j = d;
  EXPECT_TRUE(j["devCaps"].is_object());
  EXPECT_EQ(j["devCaps"]["brightnessMax"], 4096);
  EXPECT_TRUE(j["devCaps"]["raw"].is_null());
  EXPECT_EQ(j["missing"], json::array({"GLBS"}));
}

// Only the presence of some names whose spelling is easy to get wrong is checked; other members of
// these records don't matter here.
TEST(Records, CamelCaseMemberNames) {
  struct Case {
    json got;
    std::vector<const char*> members;
  };
  std::vector<Case> cases = {
      {json(DeviceInfo{}), {"id", "conn", "panelSerial", "bootId", "moduleId", "moduleVersion", "moduleBootId", "cardId"}},
      {json(Features{}), {"namedPresets", "moduleBridge", "note"}},
      {json(PackageView{}), {"sha256", "appSize", "hasUf2", "espVersion"}},
      {json(PortInfo{}), {"nx7", "vid", "pid"}},
      {json(DeviceCard{}), {"wifiToo", "openRoute", "panelSerial"}},
      {json(UpdateManifest{}), {"fwUrl", "fwSha256", "sequence"}},
      {json(SaveResult{}), {"saved", "errors", "settings"}},
  };
  for (const auto& c : cases) {
    for (const char* m : c.members) EXPECT_TRUE(c.got.contains(m)) << m << " in " << c.got.dump();
  }
  EXPECT_TRUE(json(SaveResult{})["settings"].is_null());
  EXPECT_TRUE(json(SaveResult{})["saved"].is_null());
}

// Members that are absent keep their defaults, as Active does, and a null list reads as an empty
// one. That matches the sending side, where empty lists go out as null.
TEST(Records, PageInputIsReadLeniently) {
  auto e = json::parse(R"({"revision": 7, "slot": 2, "name": "Lum", "value": 1200})").get<PresetEdit>();
  EXPECT_EQ(e.Revision, 7u);
  EXPECT_EQ(e.Slot, 2);
  EXPECT_FALSE(e.Active);
  EXPECT_EQ(e.Name, "Lum");
  auto s = json::parse(R"({"has": {"settleMs": true}, "settleMs": 250, "buttonPresets": null})").get<Settings>();
  EXPECT_TRUE(s.Has["settleMs"]);
  EXPECT_EQ(s.SettleMs, 250);
  EXPECT_TRUE(s.ButtonPresets.empty());
  // A round trip keeps every value.
  Settings full;
  full.Has = {{"circuitLed", true}};
  full.ButtonPresets = {1, 2, 3, 4, 5, 6, 7};
  full.CircuitLed = true;
  full.ClosedPulse = 2100;
  EXPECT_EQ(json(full).get<Settings>(), full);
}

// A value in every member: texts, numbers and flags that differ from their defaults,
// lists and maps with two entries, optionals set and records filled in turn.
template <class R>
void fillRecord(R& r, int seed);

// The branches run from special to general: bool is also an integral type, and maps count as lists
// but have no emplace_back, so both are caught earlier. Seed 1 gives "v1", 1.5 or 4, and seed * 3
// + 1 is not zero for the small seeds used, so a number differs from a zero default.
template <class M>
void fillMember(M& m, int seed) {
  if constexpr (std::is_same_v<M, std::string>) {
    m = "v" + std::to_string(seed);
  } else if constexpr (std::is_same_v<M, bool>) {
    m = true;
  } else if constexpr (std::is_floating_point_v<M>) {
    m = seed + 0.5;
  } else if constexpr (std::is_integral_v<M>) {
    m = static_cast<M>(seed * 3 + 1);
  } else if constexpr (fields::IsOptional<M>::value) {
    // emplace creates the contained value first, which is then filled like a plain member.
    fillMember(m.emplace(), seed);
  } else if constexpr (requires { typename M::mapped_type; }) {
    for (int i = 0; i < 2; ++i) fillMember(m["k" + std::to_string(i)], seed + i);
  } else if constexpr (fields::IsList<M>::value) {
    for (int i = 0; i < 2; ++i) fillMember(m.emplace_back(), seed + i);
  } else {
    fillRecord(m, seed);
  }
}

// The seed goes up before each member: started with 0, the first gets 1 and the second 2. A nested
// record starts from the seed of the member that holds it, so its first member gets one more.
template <class R>
void fillRecord(R& r, int seed) {
  fields::forEachField<R>([&](const auto& f) { fillMember(r.*f.member, ++seed); });
}

std::vector<std::string> memberNames(const json& j) {
  std::vector<std::string> names;
  for (auto& [k, v] : j.items()) names.push_back(k);
  return names;
}

TEST(Records, EveryListedMemberGoesOutInListOrderAndEmptyListsAsNull) {
  fields::forEachRecord([]<class R>() {
    SCOPED_TRACE(fields::recordName<R>);
    std::vector<std::string> all, sentWhenEmpty;
    const json empty = R{};
    fields::forEachField<R>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using M = typename F::Member;
      all.push_back(f.name);
      // Leaves only this member's callback. Its name is already in the full list, but an empty
      // record must not send it.
      if (F::whenEmpty == fields::WhenEmpty::Omit) return;
      sentWhenEmpty.push_back(f.name);
      if constexpr (fields::IsList<M>::value || fields::IsOptional<M>::value) {
        EXPECT_TRUE(empty.contains(f.name) && empty.at(f.name).is_null()) << f.name;
      }
    });
    EXPECT_EQ(memberNames(empty), sentWhenEmpty);
    R full;
    // With each member filled, those left out when empty appear too, so the names must now equal
    // the whole list.
    fillRecord(full, 0);
    EXPECT_EQ(memberNames(json(full)), all);
  });
}

// Compares the JSON before and after a read, so the records need no comparison operator of their
// own. A member that is sent but not read back would return to its default and differ.
TEST(Records, EveryMemberReadsBackWhatWentOut) {
  fields::forEachRecord([]<class R>() {
    SCOPED_TRACE(fields::recordName<R>);
    R full;
    fillRecord(full, 0);
    json sent = full;
    json again = sent.get<R>();
    EXPECT_EQ(again, sent);
    // Makes sure the filling changed something; with a record still at its defaults, a reader that
    // ignores its input would pass the check above.
    EXPECT_NE(sent, json(R{}));
  });
}

}  // namespace
}  // namespace nx7::core
