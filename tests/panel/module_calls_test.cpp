// Module calls without a module: the reply rule, redaction, the settings rules and the
// recording export against a scripted caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <functional>

#include "module_rig.h"
#include "core/json_decode.h"
#include "panel/module_calls.h"
#include "wifi/device.h"

namespace nx7::panel {
namespace {

// Decode either hands back the parsed reply or fails with a text for the user. For an ordinary
// operation "ok" decides: true or 1 passes; false or 0 fails with the module's own "error" when
// that is a non-empty string and with the general refusal otherwise; a missing "ok" or a value
// such as 2 or "true" is kInvalid. For update.status a text "phase" is what makes the reply valid,
// and "ok" may be absent.
TEST(ModuleDecode, RepliesByTheOkRuleAndUpdateStatusByItsPhase) {
  struct Case {
    const char* op;
    const char* bytes;
    const char* error;  // "" when the reply is returned
  };
  // Each row differs from a neighbour in one point. {"networks":[]} holds usable data yet is
  // invalid, because without "ok" nothing says the operation worked; {"ok":true} is enough for a
  // scan but invalid as update.status, which needs its phase.
  const Case cases[] = {
      {"state.read", R"({"ok":true,"identity":"x"})", ""},
      {"state.read", R"({"ok":false})", "the Wi-Fi module refused the operation"},
      {"state.read", R"({"ok":false,"error":""})", "the Wi-Fi module refused the operation"},
      {"state.read", R"({"ok":false,"error":7})", "the Wi-Fi module refused the operation"},
      {"wifi.scan", R"({"ok":false,"error":"busy"})", "busy"},
      {"wifi.scan", R"({"networks":[]})", kInvalid},
      {"wifi.scan", R"({"ok":"true"})", kInvalid},
      {"wifi.scan", "null", kInvalid},
      {"wifi.scan", "[1,2]", kInvalid},
      {"wifi.scan", "<html>", kInvalid},
      {"wifi.scan", "", kInvalid},
      {"update.status", R"({"phase":"idle"})", ""},
      // A status that failed without saying why is a refusal, never a success; one
      // that says why keeps its error for the install.
      {"update.status", R"({"phase":"idle","ok":false})", "the Wi-Fi module refused the operation"},
      {"update.status", R"({"phase":"idle","ok":0,"error":""})", "the Wi-Fi module refused the operation"},
      {"update.status", R"({"phase":"Failed","ok":false,"error":"image hash mismatch"})", ""},
      {"update.status", R"({"phase":"Validating","ok":true,"active":true})", ""},
      {"update.status", R"({"phase":"idle","ok":"no"})", kInvalid},
      {"update.status", R"({"ok":true})", kInvalid},
      {"update.status", R"({"phase":3})", kInvalid},
      {"update.upload", R"({"ok":false,"error":"image too large"})", "image too large"},
      // "ok" in another form that carries it.
      {"wifi.scan", R"({"ok":1,"networks":[]})", ""},
      {"wifi.scan", R"({"ok":0,"error":"busy"})", "busy"},
      {"wifi.scan", R"({"ok":2})", kInvalid},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.op, c.bytes);
    if (std::string(c.error).empty()) {
      // ASSERT guards the dereference of r below. The streamed r.error() is evaluated only when
      // the assertion fails, so it is not touched for a good reply.
      ASSERT_TRUE(r) << c.op << " " << c.bytes << ": " << r.error().message();
      // The whole document must come back as it was sent: the row with "ok":1 still holds the
      // number 1 afterwards, which does not compare equal to true.
      EXPECT_EQ(*r, json::parse(c.bytes));
    } else {
      ASSERT_FALSE(r) << c.op << " " << c.bytes;
      EXPECT_EQ(r.error().message(), c.error) << c.op << " " << c.bytes;
    }
  }
}

// A reply nested far deeper than any document the module writes (50 KB, within the read
// limits) is refused at parse time over both routes, before redaction or a dump walks it.
TEST(ModuleDecode, ADeeplyNestedReplyIsAnInvalidAnswer) {
  // The brackets balance and "ok" is true, so depth is the one thing that can get this document
  // refused. It is 15 bytes of opening, 50,000 brackets and one closing brace.
  std::string deep = R"({"ok":true,"x":)";
  deep += std::string(25000, '[') + std::string(25000, ']') + "}";
  auto r = Decode("state.read", deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInvalid);
  // RawReply is a separate way in from Decode, so it has to apply the depth limit itself and
  // answer with the same message.
  auto raw = wifi::RawReply("state.read", deep);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), kInvalid);
  // The mailbox route gets the same bytes through its exchange function. The lambda holds deep by
  // reference, so the string has to live as long as c is used.
  Caller c = MailboxCaller([&](std::string_view, core::Duration) -> Result<std::string> { return deep; });
  r = c.ModuleCall("state.read", nullptr, kModuleCallLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInvalid);

  // The deepest reply that is read redacts and dumps.
  std::string deepest = R"({"ok":true,"x":)" + std::string(core::kJsonMaxDepth - 2, '[') + R"({"password":1})" +
                        std::string(core::kJsonMaxDepth - 2, ']') + "}";
  // The nesting here is exactly kJsonMaxDepth: the outer object is one level, the arrays are
  // kJsonMaxDepth - 2, and the innermost object is the last one.
  r = Decode("state.read", deepest);
  ASSERT_TRUE(r) << r.error().message();
  // The password key sits in the innermost object, so it disappears only if Redact walks all the
  // way down, and dump must then get through the same depth.
  EXPECT_EQ(Redact(*r).dump().find("password"), std::string::npos);
}

// MailboxCaller wraps a function that exchanges text for text. ModuleCall builds the request
// document, passes the caller's time limit on as given, and puts the answer through the same reply
// rule as Decode.
TEST(ModuleDecode, TheMailboxCallerSendsTheRequestDocumentAndDecodes) {
  std::vector<std::string> sent;
  // The lambda captures answer by reference, so assigning a new text later in the test changes
  // what the next call receives without building another caller.
  std::string answer = R"({"ok":false})";
  Caller c = MailboxCaller([&](std::string_view request, core::Duration limit) -> Result<std::string> {
    sent.emplace_back(request);
    EXPECT_EQ(limit, kModuleCallLimit);
    return answer;
  });
  EXPECT_TRUE(c.usb);
  // The null arguments matter: the request must still carry "args" as an empty object, which is
  // checked below once both requests have been recorded.
  auto r = c.ModuleCall("ap_password.read", nullptr, kModuleCallLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Wi-Fi module refused the operation");
  answer = R"({"ok":true,"n":1})";
  r = c.ModuleCall("state.read", json{{"sections", {"network"}}}, kModuleCallLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["n"], 1);
  ASSERT_EQ(sent.size(), 2u);
  // Both sides are parsed before comparing, so key order and spacing in the request are free to
  // change while names and values are not.
  EXPECT_EQ(json::parse(sent[0]), json::parse(R"({"operation":"ap_password.read","args":{}})"));
  EXPECT_EQ(json::parse(sent[1]), json::parse(R"({"operation":"state.read","args":{"sections":["network"]}})"));
  // The exchange's own failure comes back unchanged.
  Caller broken = MailboxCaller([](std::string_view, core::Duration) -> Result<std::string> {
    return core::fail("this panel firmware has no Wi-Fi module mailbox");
  });
  EXPECT_EQ(broken.ModuleCall("state.read", nullptr, kModuleCallLimit).error().message(),
            "this panel firmware has no Wi-Fi module mailbox");
}

// Redaction goes by key and not by value. A key is dropped with everything under it when it
// contains password, token or secret in either letter case, whatever the type of its value:
// "tokens": 3 goes, while the text "password" inside a list stays.
TEST(ModuleRedact, SecretsGoAtEveryDepthAndInsideLists) {
  const json in = json::parse(R"({
    "ok": true, "password": "a", "AP_Password": "b", "tokens": 3,
    "service": {"write_token": "c", "uptime": 5, "cloud": {"client_secret": "d", "region": "eu"}},
    "network": {"saved": [{"ssid": "Obs", "password": "e"}, [{"Secret": "f", "keep": 1}]], "ssid": "Obs"},
    "list": ["password", 1, null]
  })");
  const json out = Redact(in);
  // The sweep over the remaining keys states the rule on its own; the exact comparison that
  // follows shows that nothing else was removed with them.
  std::vector<std::string> keys;
  keysOf(out, keys);
  for (const auto& k : keys) {
    // k is a const reference, so a copy is lowered; without that, a leftover "AP_Password" or
    // "Secret" would slip past the searches below.
    std::string low = k;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    EXPECT_EQ(low.find("password"), std::string::npos) << k;
    EXPECT_EQ(low.find("token"), std::string::npos) << k;
    EXPECT_EQ(low.find("secret"), std::string::npos) << k;
  }
  // Lists keep their length and order. The inner list [{"Secret":"f","keep":1}] becomes
  // [{"keep":1}], and an object that loses a key stays in its place.
  EXPECT_EQ(out, json::parse(R"({
    "ok": true,
    "service": {"uptime": 5, "cloud": {"region": "eu"}},
    "network": {"saved": [{"ssid": "Obs"}, [{"keep": 1}]], "ssid": "Obs"},
    "list": ["password", 1, null]
  })"));
  // Plain values pass unchanged.
  EXPECT_EQ(Redact(json("password")), json("password"));
  EXPECT_EQ(Redact(json(4)), json(4));
}

// CheckSettings takes the object of changed settings and fails with the message for the user. Each
// failing row breaks one rule; a limit usually has a row on its last good value and one just
// beyond it, as with 1440 and 1441 minutes.
TEST(ModuleSettingsRules, EveryRuleAndItsMessage) {
  std::string e4, e32;  // "é" four and thirty-two times: 8 and 64 bytes
  // e4 reaches the minimum of eight with only four characters, and e32 exceeds the maximum of 63
  // with only thirty-two, so counting characters would turn both password outcomes round.
  for (int i = 0; i < 4; ++i) e4 += "\xC3\xA9";
  for (int i = 0; i < 32; ++i) e32 += "\xC3\xA9";
  struct Case {
    json settings;
    std::string error;  // "" when it passes
  };
  // A wrong type gets the message of the key's range or length rule: "30" as idle_minutes is out
  // of range, and 5 as name is too long. Numbers are judged by value, so 1440.0 and a wheel size
  // of 7.0 pass while 1440.5 fails. The air_ identity keys accept only an empty text, not null. An
  // empty password passes, whereas ap_password needs eight bytes.
  const std::vector<Case> cases = {
      {json::object(), "nothing to change"},
      {nullptr, "nothing to change"},
      {json::array(), "nothing to change"},
      {{{"flavour", 1}}, "flavour cannot be set here"},
      {{{"air_host", "x"}}, "air_host is set by selecting an ASIAIR; it can only be cleared here"},
      {{{"air_mac", nullptr}}, "air_mac is set by selecting an ASIAIR; it can only be cleared here"},
      {{{"air_host", ""}, {"air_mac", ""}, {"air_name", ""}, {"air_mdns", ""}, {"air_firmware", ""}}, ""},
      {{{"alpaca", 1}}, "alpaca must be on or off"},
      {{{"air_close_dark", "true"}}, "air_close_dark must be on or off"},
      {{{"manual_ip", false}, {"led_auto_hide", true}, {"idle_enabled", true}}, ""},
      {{{"idle_minutes", 0}}, "idle_minutes must be 1–1440"},
      {{{"idle_minutes", 1}}, ""},
      {{{"idle_minutes", 1440}}, ""},
      {{{"idle_minutes", 1440.0}}, ""},
      {{{"idle_minutes", 1440.5}}, "idle_minutes must be 1–1440"},
      {{{"idle_minutes", 1441}}, "idle_minutes must be 1–1440"},
      {{{"idle_minutes", "30"}}, "idle_minutes must be 1–1440"},
      {{{"air_brightness", -1}}, "air_brightness must be 0–4096"},
      {{{"air_brightness", 4096}}, ""},
      {{{"air_brightness", 4097}}, "air_brightness must be 0–4096"},
      {{{"air_wheel_size", 6}}, "choose a 5, 7 or 8 slot wheel"},
      {{{"air_wheel_size", 7.0}}, ""},
      {{{"air_wheel_size", true}}, "choose a 5, 7 or 8 slot wheel"},
      {{{"air_slot_brightness", {0, 1, 2, 3, 4, 5, 6}}}, "expected eight slot brightness values"},
      {{{"air_slot_brightness", 500}}, "expected eight slot brightness values"},
      {{{"air_slot_brightness", {0, 1, 2, 3, 4, 5, 6, 4097}}}, "slot brightness must be 0–4096"},
      {{{"air_slot_brightness", {0, 1, 2, 3, 4, 5, 6, 0.5}}}, "slot brightness must be 0–4096"},
      {{{"air_slot_brightness", {0, 0, 0, 0, 4096, 4096, 4096, 4096}}}, ""},
      {{{"name", std::string(26, 'n')}}, ""},
      {{{"name", std::string(27, 'n')}}, "name is too long"},
      {{{"name", " \t "}}, "enter a display name"},
      {{{"name", 5}}, "name is too long"},
      {{{"hostname", "dome-1"}}, ""},
      {{{"hostname", std::string(63, 'h')}}, ""},
      {{{"hostname", std::string(64, 'h')}}, "hostname is too long"},
      {{{"hostname", ""}}, "hostname: letters, digits and hyphens, 1–63 characters"},
      {{{"hostname", "-dome"}}, "hostname: letters, digits and hyphens, 1–63 characters"},
      {{{"hostname", "dome-"}}, "hostname: letters, digits and hyphens, 1–63 characters"},
      {{{"hostname", "dome_1"}}, "hostname: letters, digits and hyphens, 1–63 characters"},
      {{{"hostname", "d\xC3\xB6me"}}, "hostname: letters, digits and hyphens, 1–63 characters"},
      {{{"ssid", std::string(32, 's')}}, ""},
      {{{"ssid", std::string(33, 's')}}, "ssid is too long"},
      {{{"ip", "255.255.255.255"}}, ""},
      {{{"gateway", "255.255.255.2555"}}, "gateway is too long"},
      {{{"dns", nullptr}}, "dns is too long"},
      // Passwords: the module keeps bytes, so the limits count bytes, not characters.
      {{{"ap_password", "1234567"}}, "the direct-access password needs 8–63 characters"},
      {{{"ap_password", "12345678"}}, ""},
      {{{"ap_password", e4}}, ""},
      {{{"ap_password", std::string(63, 'p')}}, ""},
      {{{"ap_password", std::string(64, 'p')}}, "ap_password is too long"},
      {{{"ap_password", e32}}, "ap_password is too long"},
      {{{"password", ""}}, ""},
      {{{"password", std::string(63, 'p')}}, ""},
      {{{"password", std::string(64, 'p')}}, "password is too long"},
      {{{"password", e32}}, "password is too long"},
      {{{"password", 12345678}}, "password is too long"},
  };
  for (const auto& c : cases) {
    auto r = CheckSettings(c.settings);
    if (c.error.empty()) {
      // EXPECT is enough here, since nothing is read from a passing result and the remaining rows
      // can still run.
      EXPECT_TRUE(r) << c.settings.dump() << ": " << r.error().message();
    } else {
      // This one has to be ASSERT: the next line calls error(), which needs a result that failed.
      ASSERT_FALSE(r) << c.settings.dump();
      EXPECT_EQ(r.error().message(), c.error) << c.settings.dump();
    }
  }
  // A key from outside is echoed only as a short excerpt.
  auto longKey = CheckSettings(json{{std::string(500, 'k'), 1}});
  ASSERT_FALSE(longKey);
  // The key alone is 500 bytes, so a message below 100 bytes cannot contain it in full.
  EXPECT_LT(longKey.error().message().size(), 100u);
}

// ValueText gives the text a floating-point print would give. Whole numbers stay plain up to
// 999999 and switch to an exponent at 1000000, which reads "1e+06"; digits are not rounded away,
// so 3735928559 keeps all ten. Texts come back without quotes and null becomes an empty text.
TEST(ModuleValueText, NumbersAsFloatingPointTexts) {
  const std::pair<json, std::string> cases[] = {
      {json(12345), "12345"},          {json(999999), "999999"},
      {json(1000000), "1e+06"},        {json(3735928559u), "3.735928559e+09"},
      {json(0.5), "0.5"},              {json(0.00001), "1e-05"},
      {json(-42), "-42"},              {json("a1b2"), "a1b2"},
      {json(true), "true"},            {json(nullptr), ""},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(ValueText(v), text) << v.dump();
}

// A module whose debug.export answers come from a script; every call is recorded.
class ScriptedModule {
 public:
  // Tests replace begin to change how the export starts. The default announces three events and
  // one sample under export id 7, so the scripted pages have to add up to those counts for the
  // export to succeed.
  std::function<Result<json>(const json& args)> begin = [](const json&) -> Result<json> {
    return json{{"ok", true}, {"export_id", 7}, {"capture", {{"event_count", 3}, {"sample_count", 1}, {"note", "x"}}}};
  };
  // kind → pages in order
  std::map<std::string, std::deque<Result<json>>> pages;
  // Holds the arguments of each call in the order they arrived, including calls that were answered
  // with a failure.
  std::vector<json> calls;

  // The returned Caller keeps a pointer to this object, so the ScriptedModule has to outlive it
  // and must not be moved in between.
  Caller caller() {
    Caller c;
    c.call = [this](const std::string& op, json args, core::Duration limit) -> Result<json> {
      EXPECT_EQ(op, "debug.export");
      // Recording comes before any answer is chosen, so refused calls count as well; the tests on
      // page and end calls depend on that.
      calls.push_back(args);
      const auto action = args.value("action", std::string());
      // The end call is handled first because it runs under its own time limit; begin and page
      // calls share kModuleCallLimit, checked below.
      if (action == "end") {
        EXPECT_EQ(limit, kExportEndLimit);
        return json{{"ok", true}};
      }
      EXPECT_EQ(limit, kModuleCallLimit);
      if (action == "begin") return begin(args);
      // Indexing the map creates an empty queue for a kind that has no script, so an unexpected
      // request ends in the "no more pages" failure and not in a read of a missing entry.
      auto& q = pages[args.value("kind", std::string())];
      if (q.empty()) return core::fail("no more pages");
      // The page is copied out before pop_front, which destroys the element in the queue.
      auto r = q.front();
      q.pop_front();
      return r;
    };
    return c;
  }
  // Adds the comparison result as 0 or 1 for each call. The tests want exactly one end for a
  // started export and none when it never started.
  int ends() const {
    int n = 0;
    for (const auto& c : calls) n += c.value("action", std::string()) == "end";
    return n;
  }
  int pageCalls() const {
    int n = 0;
    for (const auto& c : calls) n += c.value("action", std::string()) == "page";
    return n;
  }
};

// next is a double so that a row can send a cursor such as 1.5. It also means that ordinary
// cursors arrive as 2.0 and must be accepted as whole numbers.
json page(json items, double next, bool done) {
  return json{{"ok", true}, {"items", std::move(items)}, {"next", next}, {"done", done}};
}

// ExportRecording begins, reads the event pages, then the summary pages, and ends. A page's "next"
// has to equal its offset plus its number of items and becomes the next offset; "done" must come
// when the announced count is reached. Items are redacted on the way into the document.
TEST(ModuleRecordingExport, ReadsEveryPageAndEndsTheExport) {
  ScriptedModule m;
  // Traced: two items from offset 0 give next 2; one item from offset 2 gives next 3 with done
  // set, which matches event_count 3.
  m.pages["events"] = {page({{{"kind", "a"}}, {{"kind", "b"}, {"password", "p"}}}, 2, false),
                       page({{{"kind", "c"}}}, 3, true)};
  // The summaries are checked against sample_count, so the default capture asks for exactly one.
  m.pages["summaries"] = {page({{{"t", 1}, {"token", "t"}}}, 1, true)};
  auto doc = ExportRecording(m.caller(), "2026-12-15T19:00:00Z");
  ASSERT_TRUE(doc) << doc.error().message();
  // The capture block is taken over, "exported" is the text passed in, and the password and token
  // are gone. The export id belongs to the conversation with the module and does not appear.
  EXPECT_EQ(*doc, json::parse(R"({
    "format": "nx7-module-recording-v1",
    "capture": {"event_count": 3, "sample_count": 1, "note": "x"},
    "exported": "2026-12-15T19:00:00Z",
    "events": [{"kind": "a"}, {"kind": "b"}, {"kind": "c"}],
    "summaries": [{"t": 1}]
  })"));
  EXPECT_EQ(m.calls.front(), json::parse(R"({"action":"begin"})"));
  EXPECT_EQ(m.calls[1], json::parse(R"({"action":"page","export_id":7,"kind":"events","offset":0})"));
  EXPECT_EQ(m.calls[2], json::parse(R"({"action":"page","export_id":7,"kind":"events","offset":2})"));
  // The end must name the same id that begin returned and must be the last call, after both kinds
  // have been read.
  EXPECT_EQ(m.calls.back(), json::parse(R"({"action":"end","export_id":7})"));
  EXPECT_EQ(m.ends(), 1);
}

// Once begin has returned a valid id, the module has an open export, so every way out has to send
// one end, and the error that caused the stop must still be the one reported.
TEST(ModuleRecordingExport, EveryFailureAfterTheBeginStillEndsTheExport) {
  struct Case {
    const char* name;
    json capture;
    std::deque<Result<json>> events;
    std::string error;
  };
  const json three = {{"event_count", 3}, {"sample_count", 0}};
  // Seventy pages of one item each, with a correct cursor and never done. The announced count of
  // 1000 is not reached, so only the page limit can stop the reading.
  std::deque<Result<json>> endless;
  for (int i = 0; i < 70; ++i) endless.push_back(page({i}, i + 1, false));
  // The count rows fix the limit: 1000 is accepted and 1001 is refused. For "cursor behind at 2",
  // the first page moves correctly from 0 to 2, then one item from 2 should give 3 but the page
  // says 2. In "empty page" the cursor is consistent, yet nothing was gained and done is not set,
  // so it must stop there or it would ask for offset 0 again.
  const std::vector<Case> cases = {
      {"1001 events", {{"event_count", 1001}, {"sample_count", 0}}, {}, "the Wi-Fi module reported an invalid event_count"},
      {"negative samples", {{"event_count", 0}, {"sample_count", -1}}, {}, "the Wi-Fi module reported an invalid sample_count"},
      {"fractional count", {{"event_count", 2.5}, {"sample_count", 0}}, {}, "the Wi-Fi module reported an invalid event_count"},
      {"no capture", nullptr, {}, "the Wi-Fi module reported an invalid event_count"},
      {"cursor ahead", three, {page({1, 2}, 3, false)}, "incomplete recording: the events cursor did not advance correctly at 0"},
      {"cursor behind at 2", three, {page({1, 2}, 2, false), page({3}, 2, true)},
       "incomplete recording: the events cursor did not advance correctly at 2"},
      {"fractional cursor", three, {page({1}, 1.5, false)}, "incomplete recording: the events cursor did not advance correctly at 0"},
      {"no items", three, {json{{"ok", true}, {"next", 0}, {"done", true}}}, "incomplete recording: the events page at 0 is malformed"},
      {"text next", three, {json{{"ok", true}, {"items", json::array()}, {"next", "0"}, {"done", true}}},
       "incomplete recording: the events page at 0 is malformed"},
      {"no done", three, {json{{"ok", true}, {"items", json::array()}, {"next", 0}}}, "incomplete recording: the events page at 0 is malformed"},
      {"done short", three, {page({1, 2}, 2, true)}, "incomplete recording: 2 of 3 events"},
      {"done long", three, {page({1, 2, 3, 4}, 4, true)}, "incomplete recording: 4 of 3 events"},
      {"empty page", three, {page(json::array(), 0, false)}, "incomplete recording: the events pages stopped at 0 of 3"},
      {"beyond the count", three, {page({1, 2, 3, 4}, 4, false)}, "incomplete recording: the events pages stopped at 4 of 3"},
      {"too many pages", {{"event_count", 1000}, {"sample_count", 0}}, endless, "incomplete recording: too many events pages"},
      {"page refused", three, {core::fail("busy")}, "busy"},
  };
  for (const auto& c : cases) {
    ScriptedModule m;
    const json capture = c.capture;
    m.begin = [capture](const json&) -> Result<json> {
      json r = {{"ok", true}, {"export_id", 9}};
      // A null capture stands for a begin reply that lacks the field altogether, so the field is
      // left out and not sent as null.
      if (!capture.is_null()) r["capture"] = capture;
      return r;
    };
    m.pages["events"] = c.events;
    auto doc = ExportRecording(m.caller(), "t");
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.error) << c.name;
    EXPECT_EQ(m.ends(), 1) << c.name;
    EXPECT_EQ(m.calls.back(), json::parse(R"({"action":"end","export_id":9})")) << c.name;
    // A bad count is refused before any page is requested.
    if (std::string(c.name) == "1001 events") EXPECT_EQ(m.pageCalls(), 0);
    // The number of requests must be exactly the limit: fewer would cut valid recordings short,
    // and more would mean the limit is checked too late.
    if (std::string(c.name) == "too many pages") EXPECT_EQ(m.pageCalls(), kRecordingMaxPages);
  }
}

// An export id has to be a whole number from 1 to 4294967295. With no usable id there is nothing
// an end call could name, so the export stops after begin.
TEST(ModuleRecordingExport, WithoutAValidExportIdNothingIsEnded) {
  const std::vector<json> ids = {nullptr, json(0), json(-1), json(1.5), json("7"), json(4294967296.0)};
  for (const auto& id : ids) {
    ScriptedModule m;
    m.begin = [id](const json&) -> Result<json> {
      json r = {{"ok", true}, {"capture", {{"event_count", 0}, {"sample_count", 0}}}};
      // A null in the list stands for a reply without the field.
      if (!id.is_null()) r["export_id"] = id;
      return r;
    };
    auto doc = ExportRecording(m.caller(), "t");
    ASSERT_FALSE(doc) << id.dump();
    EXPECT_EQ(doc.error().message(), "the Wi-Fi module started an export without a valid export id") << id.dump();
    // The one call is begin: neither a page nor an end may follow it.
    EXPECT_EQ(m.calls.size(), 1u) << id.dump();
  }
  // The largest id fits and is used.
  ScriptedModule m;
  // The id is sent in floating-point form at the top of the range. The counts are zero, so an
  // empty page with next 0 and done set completes each kind.
  m.begin = [](const json&) -> Result<json> {
    return json{{"ok", true}, {"export_id", 4294967295.0}, {"capture", {{"event_count", 0}, {"sample_count", 0}}}};
  };
  m.pages["events"] = {page(json::array(), 0, true)};
  m.pages["summaries"] = {page(json::array(), 0, true)};
  ASSERT_TRUE(ExportRecording(m.caller(), "t"));
  EXPECT_EQ(m.calls.back()["export_id"], 4294967295u);
  // A refused begin is returned as it came.
  ScriptedModule refused;
  // A begin that fails opened nothing, so its error passes through unchanged and no end is sent.
  refused.begin = [](const json&) -> Result<json> { return core::fail("recording is off"); };
  EXPECT_EQ(ExportRecording(refused.caller(), "t").error().message(), "recording is off");
  EXPECT_EQ(refused.ends(), 0);
}

}  // namespace
}  // namespace nx7::panel
