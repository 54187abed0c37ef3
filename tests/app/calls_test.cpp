// The call envelope and the answer's shape, as both hosts carry them.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <string>

#include "app/calls.h"

namespace nx7::app {
namespace {

// A malformed envelope gets one fixed message whatever is wrong with it: text that isn't JSON, a
// list, a missing or numeric method, a bare string and empty input all read the same to the
// caller.
TEST(Calls, EnvelopeNeedsAnObjectWithAMethodText) {
  const std::string expected = R"(invalid call: expected {"method": "...", "args": [...]})";
  for (const char* bad : {"not json", "[]", R"({"args":[]})", R"({"method":1})", R"("Echo")", ""}) {
    auto r = Calls::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), expected) << bad;
  }
  struct Case {
    const char* text;
    // An absent id and a null id are different values here: nullopt means the envelope had no id,
    // json(nullptr) that it had one holding null.
    std::optional<json> id;
    // parse() passes args through unjudged, null when absent. An object such as {} gets past it
    // and is refused only later, by answer().
    json args;
  } cases[] = {
      {R"({"method":"Echo"})", std::nullopt, nullptr},
      {R"({"method":"Echo","args":[1,"a"]})", std::nullopt, json::array({1, "a"})},
      {R"({"id":7,"method":"Echo","args":{}})", json(7), json::object()},
      // The window answers whatever id its page chose, null included.
      {R"({"id":null,"method":"Echo"})", json(nullptr), nullptr},
  };
  for (const auto& c : cases) {
    auto r = Calls::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->method, "Echo");
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->args, c.args) << c.text;
  }
}

// A call nested deeper than any the page makes is refused as it is parsed.
TEST(Calls, ADeeplyNestedCallIsRefused) {
  const std::string deep = R"({"method":"Echo","args":)" + std::string(25000, '[') + std::string(25000, ']') + "}";
  auto r = Calls::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid call: expected {"method": "...", "args": [...]})");
  const std::string nested = R"({"method":"Echo","args":)" + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_TRUE(Calls::parse(nested));
}

TEST(Calls, AnswersCarryResultOrErrorText) {
  Calls calls([](const std::string& method, const json& args) -> CallResult {
    if (method == "Echo") return args;
    if (method == "Throw") throw std::runtime_error("boom");
    if (method == "Stopped") return CallResult(json{{"saved", {"a"}}}, core::Error("stopped at b"));
    return core::fail("unknown method: " + method);
  });
  struct Case {
    Request request;
    json body;
    bool refused;
  } cases[] = {
      {{std::nullopt, "Echo", json::array({"a", 2})}, {{"ok", true}, {"result", {"a", 2}}}, false},
      // Missing arguments mean none.
      {{json(1), "Echo", nullptr}, {{"ok", true}, {"result", json::array()}}, false},
      {{std::nullopt, "Nope", json::array()}, {{"ok", false}, {"error", "unknown method: Nope"}}, false},
      {{std::nullopt, "Throw", json::array()}, {{"ok", false}, {"error", "internal error: boom"}}, false},
      // Work done before the error goes with it.
      {{std::nullopt, "Stopped", json::array()},
       {{"ok", false}, {"error", "stopped at b"}, {"result", {{"saved", {"a"}}}}},
       false},
      {{std::nullopt, "Echo", json::object()}, {{"ok", false}, {"error", "invalid call: args must be a list"}}, true},
      {{std::nullopt, "Echo", "a"}, {{"ok", false}, {"error", "invalid call: args must be a list"}}, true},
  };
  for (const auto& c : cases) {
    Answer a = calls.answer(c.request);
    EXPECT_EQ(a.body, c.body) << c.request.method << " " << c.request.args.dump();
    EXPECT_EQ(a.refused, c.refused) << c.request.method << " " << c.request.args.dump();
  }
}

// A limited read whose thread could not start, or whose method threw something
// that is no std::exception, answers at once and leaves nothing behind: asking the
// same read again runs it afresh instead of waiting for a run that never was.
TEST(CallRunner, AReadThatFailedToRunDoesNotStayInFlight) {
  std::atomic<int> ran = 0;
  std::atomic<bool> throwOdd = false;
  auto fn = [&](const std::string&, const json&) -> CallResult {
    if (throwOdd && ran++ % 2 == 0) throw 42;
    return json("cards");
  };
  std::atomic<int> starts = 0;
  // The first start fails as it does under a thread limit.
  auto start = [&](std::function<void()> body) {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  };
  CallRunner runner(fn, std::chrono::seconds(10), start);
  ASSERT_TRUE(CallRunner::limited("Devices"));

  auto first = runner.run("Devices", json::array());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("Devices: internal error: ")) << first.error().message();
  auto again = runner.run("Devices", json::array());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "cards");

  throwOdd = true;
  auto threw = runner.run("Devices", json::array());
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().message(), "internal error: unknown exception");
  auto after = runner.run("Devices", json::array());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "cards");
}

}  // namespace
}  // namespace nx7::app
