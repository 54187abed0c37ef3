// Decoders of the module's answers, the NaN rewrite, hosts, request ids and how a
// finished job reads.
#include "wifi/api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>

#include "wifi/client.h"

namespace nx7::wifi {
namespace {

TEST(NullNaN, RewritesOnlyNumberPositions) {
  struct Case {
    std::string in, want;
  };
  // A value position is the place after a colon, a comma or an opening bracket, with blanks
  // allowed between. Quotes have to be followed with their escapes: in "a\":nan" the escaped quote
  // does not end the text, so its nan stays, while in "a\\" the backslash is itself escaped and
  // the next quote does end it. The end of the input also ends a word, so a cut-off answer is
  // rewritten too and left for the parser to refuse.
  const Case cases[] = {
      {R"({"t":nan})", R"({"t":null})"},
      {R"({"t": nan, "u":1})", R"({"t": null, "u":1})"},
      {"{\"t\":\t\n nan}", "{\"t\":\t\n null}"},
      {R"([nan,1,nan])", R"([null,1,null])"},
      {R"([1, nan ])", R"([1, null ])"},
      {R"({"a":{"t":nan}})", R"({"a":{"t":null}})"},
      {"nan", "nan"},                                       // not after a value opener
      {R"({"name":"Dome:nan"})", R"({"name":"Dome:nan"})"},  // a text keeps its text
      {R"({"name":"a\":nan","t":nan})", R"({"name":"a\":nan","t":null})"},
      {R"({"name":"a\\","t":nan})", R"({"name":"a\\","t":null})"},
      {R"({"nan":nan})", R"({"nan":null})"},
      {R"({"t":nano})", R"({"t":nano})"},  // not a whole nan
      {R"({"t":nan)", R"({"t":null)"},
      {"", ""},
      // Other spellings of NaN and infinity, signed and with a blank after the sign.
      {R"({"t":-nan})", R"({"t":null})"},
      {R"({"t":NaN,"u":-NAN})", R"({"t":null,"u":null})"},
      {R"([inf, -inf, +inf])", R"([null, null, null])"},
      {R"({"t":Infinity,"u":-Infinity})", R"({"t":null,"u":null})"},
      {R"({"t":- nan,"u":-	inf})", R"({"t":null,"u":null})"},
      {R"({"t": -nan })", R"({"t": null })"},
      {R"({"t":info})", R"({"t":info})"},    // not a whole word
      {R"({"t":-nana})", R"({"t":-nana})"},  // not a whole word
      {R"({"t":-})", R"({"t":-})"},
      {R"({"s":"-inf","t":"NaN"})", R"({"s":"-inf","t":"NaN"})"},  // texts keep their text
  };
  for (const auto& c : cases) EXPECT_EQ(NullNaN(c.in), c.want) << c.in;
}

// Runs the rewrite and the decoder together, with the same spelling in two members. The resulting
// null leaves the optional temperature empty, and leaves the plain number sample_ms at 0.
TEST(NullNaN, EverySpellingDecodesAsNoTemperature) {
  for (const char* t : {"nan", "-nan", "NaN", "inf", "-inf", "- inf", "Infinity", "-Infinity"}) {
    const std::string body = std::string(R"({"panel":{"temperature":)") + t + R"(,"sample_ms":)" + t + "}}";
    auto s = DecodeState(NullNaN(body));
    ASSERT_TRUE(s) << body << ": " << s.error().message();
    EXPECT_FALSE(s->Panel.Temperature.has_value()) << body;
    EXPECT_EQ(s->Panel.SampleMs, 0) << body;
  }
}

// Not valid JSON as it stands because of the bare nan, so it has to pass through NullNaN before
// decoding. Some values sit at the edges: boot_id 4000000000 does not fit a signed 32-bit integer,
// command_id 9007199254740993 is 2^53 + 1, which a double cannot hold, and the name "Dome:nan"
// must survive the rewrite.
const char* kState = R"json({"ok":true,"token":"tok-1","version":"2.4.1","product":"vlm-nx7-wifi",
  "identity":"nx7w-3c71","boot_id":4000000000,"maintenance":false,
  "settings":{"name":"Dome:nan","hostname":"nx7-panel","alpaca":true},
  "network":{"connected":true,"ip":"127.0.0.1","ssid":"Observatory"},
  "panel":{"healthy":true,"pending":false,"ready":true,"serial":"A1B2","ownership_epoch":3,"boot_id":77,
    "command_id":9007199254740993,"age_ms":12.5,"cover_state":"Closed","motion_direction":-1,
    "operation":"Idle","moving":0,"position":0,"endpoint":270,"light":1,"brightness":800,
    "selected_brightness":900,"product":3,"heater":2,"heater_available":true,"temperature":nan,
    "identity":"(Board=NX7,Version=2.1.0)","status":"(OK)","sample_ms":1000},
  "presets":{"available":true,"revision":5,"entries":[{"slot":1,"active":true,"name":"Flat","value":1200}]}})json";

TEST(DecodeState, ReadsEveryMemberAndANaNTemperatureIsNone) {
  auto s = DecodeState(NullNaN(kState));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token, "tok-1");
  EXPECT_EQ(s->Product, "vlm-nx7-wifi");
  EXPECT_EQ(s->BootID, 4000000000u);
  EXPECT_EQ(s->Settings.Name, "Dome:nan");
  EXPECT_TRUE(s->Settings.Alpaca);
  EXPECT_EQ(s->Network.SSID, "Observatory");
  EXPECT_EQ(s->Panel.OwnershipEpoch, 3);
  EXPECT_EQ(s->Panel.BootID, 77u);
  // Exact only if the number is never passed through a double, which would turn it into
  // 9007199254740992.
  EXPECT_EQ(s->Panel.CommandID, 9007199254740993u);
  EXPECT_EQ(s->Panel.MotionDirection, -1);
  EXPECT_EQ(s->Panel.SelectedBrightness, 900);
  EXPECT_EQ(s->Panel.Heater, 2);
  // No value rather than 0, which would read as a real temperature.
  EXPECT_FALSE(s->Panel.Temperature.has_value());
  EXPECT_EQ(s->Panel.Identity, "(Board=NX7,Version=2.1.0)");
  ASSERT_TRUE(s->Presets.has_value());
  ASSERT_EQ(s->Presets->Entries.size(), 1u);
  EXPECT_EQ(s->Presets->Entries[0].Name, "Flat");

  // Members in another case match; null and absent leave zero values.
  s = DecodeState(R"({"Token":"t","PANEL":{"Temperature":-3.25,"boot_id":null,"ownership_epoch":null},"presets":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Token, "t");
  EXPECT_EQ(s->Panel.Temperature, -3.25);
  // A null boot id is told apart from the id 0 by the empty optional. The ownership epoch has no
  // optional and uses -1 for the same purpose, which no valid generation can be.
  EXPECT_FALSE(s->Panel.BootID.has_value());
  EXPECT_EQ(s->Panel.OwnershipEpoch, -1);
  EXPECT_FALSE(s->Presets.has_value());
}

TEST(DecodeState, NamesWhatIsWrong) {
  struct Case {
    std::string json, want;
  };
  // Byte positions count from 1. The object {"token":"t"} takes 13 bytes, so after a blank the
  // stray x is byte 15, and a NUL directly behind the object is byte 14. That row gives its length
  // of 23 explicitly, since a string built from the bare literal would end at the NUL. The other
  // rows name the full path of the member, and 4294967296 is the first value past 32 bits.
  const Case cases[] = {
      {"", "invalid JSON at byte 1"},
      {R"({"token":"t"} x)", "invalid JSON at byte 15"},
      {std::string("{\"token\":\"t\"}\0{\"t\":nan}", 23), "invalid JSON at byte 14"},
      {"[1]", "the answer must be an object"},
      {R"({"boot_id":-1})", R"("boot_id" must be a 32-bit unsigned number)"},
      {R"({"boot_id":4294967296})", R"("boot_id" must be a 32-bit unsigned number)"},
      {R"({"token":5})", R"("token" must be a text)"},
      {R"({"maintenance":"yes"})", R"("maintenance" must be true or false)"},
      {R"({"panel":[]})", R"("panel" must be an object)"},
      {R"({"panel":{"position":"1"}})", R"("panel"."position" must be an integer)"},
      {R"({"panel":{"position":1e300}})", R"("panel"."position" must be an integer)"},
      {R"({"panel":{"healthy":2}})", R"("panel"."healthy" must be true or false)"},
      {R"({"settings":{"name":0}})", R"("settings"."name" must be a text)"},
      {R"({"panel":{"temperature":"warm"}})", R"("panel"."temperature" must be a number)"},
      {R"({"panel":{"ownership_epoch":"5"}})", R"("panel"."ownership_epoch": invalid generation "5")"},
  };
  // The message is compared as a whole, so a change of wording or of the quoted path has to be
  // made here as well.
  for (const auto& c : cases) {
    auto s = DecodeState(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.want) << c.json;
  }
}

// Answers of other module implementations: members the program does not read may hold
// anything, and a member it reads may come in any form that carries its value.
TEST(ModuleAnswers, ReadEveryFormThatCarriesTheValue) {
  struct Case {
    std::string panel, top;  // members added to the state's panel object and to the state
    std::function<void(const State&)> check;
  };
  // Rows with an empty check only require that decoding succeeds in spite of the odd member. In
  // the first row "cover" is a different member from "cover_state", so the state stays at the
  // "Open" that the body below supplies. The largest 64-bit command id has to arrive exactly.
  const Case cases[] = {
      {R"("cover":"closed")", "", [](const State& s) { EXPECT_EQ(s.Panel.CoverState, "Open"); }},
      {"", R"("ok":1)", [](const State& s) { EXPECT_TRUE(s.OK); }},
      {"", R"("settings":{"name":"Dome","alpaca":1})", [](const State& s) { EXPECT_EQ(s.Settings.Name, "Dome"); }},
      {"", R"("settings":{"name":"Dome","hostname":0})", [](const State& s) { EXPECT_EQ(s.Settings.Name, "Dome"); }},
      {"", R"("network":{"connected":1})", [](const State& s) { EXPECT_TRUE(s.Network.Connected); }},
      {"", R"("network":{"ip":["10.0.0.7"]})", [](const State& s) { EXPECT_EQ(s.Network.IP, ""); }},
      {"", R"("network":"up")", [](const State&) {}},
      {"", R"("presets":false)", [](const State& s) { EXPECT_FALSE(s.Presets.has_value()); }},
      {"", R"("presets":{"revision":-1,"entries":[{"value":500.5}]})", [](const State&) {}},
      {R"("ready":1)", "", [](const State& s) { EXPECT_TRUE(s.Panel.Ready); }},
      {R"("command_id":18446744073709551615)", "",
       [](const State& s) { EXPECT_EQ(s.Panel.CommandID, UINT64_MAX); }},
      {R"("command_id":-5)", "", [](const State&) {}},
      {R"("last_result":0)", "", [](const State&) {}},
      {R"("age_ms":"180")", "", [](const State&) {}},
      {R"("motor_available":"yes","light_available":[],"controllable":{},"action":1,"last_error":false)", "",
       [](const State&) {}},
      {R"("position":135.5)", "", [](const State& s) { EXPECT_EQ(s.Panel.Position, 136); }},
      {R"("position":-0.4)", "", [](const State& s) { EXPECT_EQ(s.Panel.Position, 0); }},
      {R"("endpoint":270.0,"brightness":800.0,"product":3.0)", "",
       [](const State& s) {
         EXPECT_EQ(s.Panel.Endpoint, 270);
         EXPECT_EQ(s.Panel.Brightness, 800);
         EXPECT_EQ(s.Panel.Product, 3);
       }},
      {R"("healthy":1,"pending":0,"heater_available":1)", "",
       [](const State& s) {
         EXPECT_TRUE(s.Panel.Healthy);
         EXPECT_FALSE(s.Panel.Pending);
         EXPECT_TRUE(s.Panel.HeaterAvailable);
       }},
      {R"("boot_id":77.0)", R"("boot_id":4000000000.0,"maintenance":0)",
       [](const State& s) {
         EXPECT_EQ(s.Panel.BootID, 77u);
         EXPECT_EQ(s.BootID, 4000000000u);
         EXPECT_FALSE(s.Maintenance);
       }},
      {R"("sample_ms":1e300)", "", [](const State& s) { EXPECT_EQ(s.Panel.SampleMs, 1e300); }},
  };
  for (const auto& c : cases) {
    // Puts the extra members into a minimal valid state. With top = "ok":1 and no panel part the
    // result is
    // {"product":"vlm-nx7-wifi","identity":"m1","ok":1,"panel":{"serial":"A1","cover_state":"Open"}}.
    std::string body = R"({"product":"vlm-nx7-wifi","identity":"m1")";
    if (!c.top.empty()) body += "," + c.top;
    body += R"(,"panel":{"serial":"A1","cover_state":"Open")";
    if (!c.panel.empty()) body += "," + c.panel;
    body += "}}";
    auto s = DecodeState(body);
    ASSERT_TRUE(s) << body << ": " << s.error().message();
    // The members around the odd one must still be read, so tolerating it may not mean giving up
    // on the rest.
    EXPECT_EQ(s->Identity, "m1") << body;
    EXPECT_EQ(s->Panel.Serial, "A1") << body;
    // The checks do not print the body themselves; the trace adds it to any failure inside them.
    SCOPED_TRACE(body);
    c.check(*s);
  }

  // The schema: only "version" is read.
  for (const char* body : {R"({"version":2,"fields":[{"key":"speed","min":0.5}]})",
                           R"({"version":2,"queries":[{"name":"state"}]})", R"({"version":2.0,"queries":"all"})",
                           R"({"version":2,"fields":{"key":1},"brightness_min":"1","calibration_cancellable":"no"})"}) {
    auto schema = DecodeSchema(body);
    ASSERT_TRUE(schema) << body << ": " << schema.error().message();
    EXPECT_EQ(schema->Version, 2) << body;
  }
  auto schema = DecodeSchema(R"({"version":2,"fields":[{"key":"speed","min":0.5,"max":9.6}]})");
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->Fields.size(), 1u);
  // Fractions round to the nearest integer with halves away from zero: 0.5 becomes 1 and 9.6
  // becomes 10. Rounding halves to even would give 0 for the first.
  EXPECT_EQ(schema->Fields[0].Min, 1);
  EXPECT_EQ(schema->Fields[0].Max, 10);

  // The preset list: values in any number form are rounded.
  auto p = DecodePresets(R"({"available":1,"revision":5.0,"entries":[{"slot":1.0,"active":1,"value":500.5},
    {"slot":2,"active":0,"value":100.0}]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Available);
  EXPECT_EQ(p->Revision, 5u);
  ASSERT_EQ(p->Entries.size(), 2u);
  EXPECT_EQ(p->Entries[0].Slot, 1);
  EXPECT_TRUE(p->Entries[0].Active);
  // 500.5 becomes 501; rounding halves to even would give 500.
  EXPECT_EQ(p->Entries[0].Value, 501);
  EXPECT_FALSE(p->Entries[1].Active);
  EXPECT_EQ(p->Entries[1].Value, 100);

  // A job: "operation" and "cancellable" are not read.
  auto j = DecodeJob(R"({"id":7.0,"boot_id":3,"state":"Running","cancellable":0,"operation":7})");
  ASSERT_TRUE(j) << j.error().message();
  // An id written as 7.0 is a whole number and counts as 7.
  EXPECT_EQ(j->ID, 7u);
  EXPECT_FALSE(j->Cancellable);
  EXPECT_EQ(j->State, "Running");
}

TEST(DecodeGen, NullIsMinusOneElseAnUnsigned32BitDecimal) {
  struct Case {
    std::string json;
    Gen want;
    std::string error;
  };
  // The error shows the offending value as JSON, not as it was typed: 1e300 reads back as 1e+300,
  // a text keeps its quotes, and an array is shortened to […] so that a long one cannot flood the
  // message.
  const Case cases[] = {
      {"null", -1, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295, ""},
      {"4294967296", 0, "invalid generation 4294967296"},
      {"-1", 0, "invalid generation -1"},
      {"1.5", 0, "invalid generation 1.5"},
      {"3.0", 3, ""},
      {"4294967296.0", 0, "invalid generation 4294967296.0"},
      {"1e300", 0, "invalid generation 1e+300"},
      {R"("7")", 0, R"(invalid generation "7")"},
      {"true", 0, "invalid generation true"},
      {"[1]", 0, "invalid generation […]"},
  };
  for (const auto& c : cases) {
    auto g = DecodeGen(Json::parse(c.json));
    // An empty error text marks a row that must decode. `want` is not looked at in the other rows,
    // where its 0 is only a filler.
    if (c.error.empty()) {
      ASSERT_TRUE(g) << c.json;
      EXPECT_EQ(*g, c.want) << c.json;
    } else {
      ASSERT_FALSE(g) << c.json;
      EXPECT_EQ(g.error().message(), c.error);
    }
  }
}

TEST(DecodeJob, ReadsTheJobAndItsValues) {
  auto j = DecodeJob(R"({"id":7,"boot_id":3,"request_id":"cp-00","state":"Running","operation":"settings.read",
    "error":"","output":"a\nb","values":{"Speed":"5","name":null},"cancellable":true})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->ID, 7u);
  EXPECT_EQ(j->BootID, 3u);
  EXPECT_EQ(j->RequestID, "cp-00");
  EXPECT_FALSE(j->terminal());
  EXPECT_EQ(j->Values.at("Speed"), "5");
  // A null value keeps its key with an empty text, so at() finds it instead of throwing.
  EXPECT_EQ(j->Values.at("name"), "");
  EXPECT_TRUE(j->Cancellable);
  // These four states end a job. Running, checked above, does not.
  for (const char* s : {"Succeeded", "Failed", "Superseded", "OutcomeUnknown"}) {
    EXPECT_TRUE(Job{.State = s}.terminal()) << s;
  }
  // State names are compared exactly, so another case is not recognised as an end.
  EXPECT_FALSE(Job{.State = "succeeded"}.terminal());
  // Unlike null, a number is not turned into a text: the whole job is refused, and the error names
  // the key inside "values".
  auto bad = DecodeJob(R"({"values":{"a":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"("values"."a" must be a text)");
}

TEST(DecodeSchemaAndPresets, ReadTheirMembers) {
  auto s = DecodeSchema(R"({"version":2,"brightness_min":1,"brightness_max":4096,"calibration_cancellable":true,
    "queries":["status","identity"],"fields":[{"key":"speed","get":"GMSP","min":1,"max":10}]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, 2);
  EXPECT_EQ(s->BrightnessMax, 4096);
  EXPECT_EQ(s->Queries, (std::vector<std::string>{"status", "identity"}));
  ASSERT_EQ(s->Fields.size(), 1u);
  EXPECT_EQ(s->Fields[0].Get, "GMSP");
  EXPECT_EQ(s->Fields[0].Max, 10);
  // An entry of "queries" that is not a text is dropped and the rest are kept, so [1,"state"]
  // leaves only "state".
  EXPECT_EQ(DecodeSchema(R"({"version":2,"queries":[1,"state"]})")->Queries, std::vector<std::string>{"state"});

  auto p = DecodePresets(R"({"available":true,"revision":9,"entries":[{"slot":2,"active":false,"name":"Dusk","value":40}]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Revision, 9u);
  ASSERT_EQ(p->Entries.size(), 1u);
  EXPECT_EQ(p->Entries[0].Slot, 2);
  // A negative revision is refused when the preset list is decoded by itself, while the same kind
  // of value inside a state's "presets" does not make the state fail.
  EXPECT_FALSE(DecodePresets(R"({"revision":-2})"));
  // The preset list is read: its entries are type-checked there.
  p = DecodePresets(R"({"entries":[{"slot":"x"}]})");
  ASSERT_FALSE(p);
  // The path includes the index of the entry, counted from 0.
  EXPECT_EQ(p.error().message(), R"("entries"[0]."slot" must be an integer)");
}

TEST(NormalizeHost, LeavesTheBareLowerCaseHost) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  http://VLM-NX.local/api/state \t", "vlm-nx.local"},
      {"https://192.168.4.1:8080/", "192.168.4.1:8080"},
      {"http://https://Panel", "panel"},
      {"HTTP://Panel", "http:"},  // schemes are recognised in lower case only
      {"Panel.Local", "panel.local"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
}

TEST(RequestID, IsSixteenLowerCaseHexDigitsOfRandom) {
  auto a = Client::requestID();
  auto b = Client::requestID();
  // Making an id can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  // regex_match has to cover the whole text, so an id that is too long or has anything after the
  // digits fails as well.
  EXPECT_TRUE(std::regex_match(*a, std::regex("cp-[0-9a-f]{16}"))) << *a;
  // Sixteen hex digits are 64 bits, so two random ids being equal by chance is practically ruled
  // out.
  EXPECT_NE(*a, *b);
}

// Covers how a finished job becomes a result: Succeeded is a success, and the other three states
// become errors whose text comes from the job's own error.
TEST(Finish, TerminalStatesReadAsTheirErrors) {
  struct Case {
    std::string state, error, want;
    bool unknown;
  };
  // Taken from the constant, so the expected text follows it if its wording changes.
  const std::string u(kOutcomeUnknown.text);
  // The job's error is trimmed first, and if nothing is left the name of the state takes its
  // place. That is why Superseded with a single blank ends in "newer panel action: Superseded",
  // and Failed without a text reads "Failed". On success the error text is dropped.
  const Case cases[] = {
      {"Succeeded", "ignored", "", false},
      {"Failed", "  motor stalled \n", "motor stalled", false},
      {"Failed", "", "Failed", false},
      {"Superseded", "stop pressed", "superseded by a newer panel action: stop pressed", false},
      {"Superseded", " ", "superseded by a newer panel action: Superseded", false},
      {"OutcomeUnknown", " panel link lost ", u + " (panel link lost)", true},
  };
  for (const auto& c : cases) {
    auto r = Client::finish(Job{.ID = 4, .State = c.state, .Error = c.error});
    // The job comes back with each result, failed or not, so a caller can still see which one it
    // was.
    EXPECT_EQ(r.Job.ID, 4u);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.state;
      continue;
    }
    ASSERT_FALSE(r) << c.state;
    EXPECT_EQ(r.err.error().message(), c.want);
    // An error here is of exactly one kind. A job with an unknown outcome must not also count as a
    // failed operation, so that callers can tell "it failed" from "it may have been carried out"
    // without reading the text.
    EXPECT_EQ(r.err.error().is(kOutcomeUnknown), c.unknown) << c.state;
    EXPECT_EQ(r.err.error().is(kOperationFailed), !c.unknown) << c.state;
  }
}

}  // namespace
}  // namespace nx7::wifi
