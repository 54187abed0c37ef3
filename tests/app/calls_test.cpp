// The call envelope and the answer's shape, as both hosts carry them.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/calls.h"

namespace nx7::app {
namespace {

TEST(Calls, EnvelopeNeedsAnObjectWithAMethodText) {
  const std::string expected = R"(invalid call: expected {"method": "...", "args": [...]})";
  for (const char* bad : {"not json", "[]", R"({"args":[]})", R"({"method":1})", R"("Echo")", ""}) {
    auto r = Calls::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), expected) << bad;
  }
  struct Case {
    const char* text;
    std::optional<json> id;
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
  Calls calls([](const std::string& method, const json& args) -> Result<json> {
    if (method == "Echo") return args;
    if (method == "Throw") throw std::runtime_error("boom");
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
      {{std::nullopt, "Echo", json::object()}, {{"ok", false}, {"error", "invalid call: args must be a list"}}, true},
      {{std::nullopt, "Echo", "a"}, {{"ok", false}, {"error", "invalid call: args must be a list"}}, true},
  };
  for (const auto& c : cases) {
    Answer a = calls.answer(c.request);
    EXPECT_EQ(a.body, c.body) << c.request.method << " " << c.request.args.dump();
    EXPECT_EQ(a.refused, c.refused) << c.request.method << " " << c.request.args.dump();
  }
}

}  // namespace
}  // namespace nx7::app
