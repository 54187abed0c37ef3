// Bound methods made from plain functions: arguments decoded by the parameter
// types, results turned into answers, each method on its own object.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/binder.h"

namespace nx7::app {
namespace {

// The fields differ in width on purpose: 2147483648 fits y but is one too large for x, so the
// range check has to follow each field's own type.
struct Point {
  int32_t x = 0;
  int64_t y = 0;
};
void to_json(json& j, const Point& p) { j = json{{"x", p.x}, {"y", p.y}}; }
// A missing key becomes 0, and a text such as "one" makes value throw, which the caller sees as a
// malformed argument. A fraction like 0.5 would be cut to 0 here without complaint, so the refusal
// of it in the last test must come from the binder.
void from_json(const json& j, Point& p) {
  p.x = j.value("x", int32_t{0});
  p.y = j.value("y", int64_t{0});
}

// Its methods cover the different result kinds: a value or error, an error alone, nothing, an
// optional, and a result together with an error. Only on and name write to seen, which lets the
// tests tell whether a method ran.
struct Lamp {
  std::vector<std::string> seen;
  Result<bool> on(int64_t level, bool first) {
    seen.push_back("on " + std::to_string(level) + (first ? " first" : ""));
    return level > 10;
  }
  Result<> off() { return core::fail("not connected"); }
  void name(const std::string& n) { seen.push_back("name " + n); }
  std::optional<Point> where(int port) {
    if (port == 0) return std::nullopt;
    return Point{port, -1};
  }
  Result<Point> move(const Point& p) { return Point{p.x + 1, p.y}; }
  // Stops after x steps of y: what it did comes with the error.
  core::Partial<Point> walk(int64_t steps, int64_t limit) {
    // Tested before the steps, so walk(7, 0) fails with no result at all, although 7 is also above
    // the limit.
    if (limit <= 0) return core::fail("no way");
    // Fills both halves: walk(7, 5) returns the point with x 5 along with "stopped after 5".
    if (steps > limit) return {Point{static_cast<int32_t>(limit), 0}, core::Error("stopped after " + std::to_string(limit))};
    return Point{static_cast<int32_t>(steps), 0};
  }
};

// A second target type, so the binder has to pick the object by the class of the method, here a
// const one.
struct Clock {
  std::string now() const { return "12:00"; }
};

using Targets = std::tuple<Lamp&, Clock&>;

struct Fixture {
  Lamp lamp;
  Clock clock;
  // The tuple holds references, so a new one for each call still acts on the fixture's own lamp,
  // and seen grows from call to call. The method name passed to Args is what error messages start
  // with.
  CallResult call(const Bound<Targets>& m, const std::string& method, const json& args) {
    return m(Targets{lamp, clock}, Args(method, args));
  }
};

TEST(Binder, ResultsBecomeAnswers) {
  Fixture f;
  struct Case {
    Bound<Targets> method;
    json args;
    json answer;  // or the error text when a string starting with "!"
  } cases[] = {
      {bindMethod<Targets>(&Lamp::on), {20, true}, true},
      {bindMethod<Targets>(&Lamp::on), {5.0, false}, false},
      {bindMethod<Targets>(&Lamp::off), json::array(), "!not connected"},
      {bindMethod<Targets>(&Lamp::name), {"porch"}, nullptr},
      {bindMethod<Targets>(&Lamp::where), {0}, nullptr},
      {bindMethod<Targets>(&Lamp::where), {3}, {{"x", 3}, {"y", -1}}},
      {bindMethod<Targets>(&Lamp::move), {{{"x", 1}, {"y", 2}}}, {{"x", 2}, {"y", 2}}},
      {bindMethod<Targets>(&Clock::now), json::array(), "12:00"},
      {bindMethod<Targets>([](Lamp& l, const std::string& n) { return l.on(static_cast<int64_t>(n.size()), false); }),
       {"a long name"},
       true},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, "M", c.args);
    // The leading "!" separates an expected error from a successful text such as "12:00".
    if (c.answer.is_string() && c.answer.get<std::string>().starts_with("!")) {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ("!" + r.error().message(), c.answer.get<std::string>()) << c.args.dump();
    } else {
      ASSERT_TRUE(r) << c.args.dump() << " " << r.error().message();
      EXPECT_EQ(*r, c.answer) << c.args.dump();
    }
  }
  // The entries follow the order of the table. The 5.0 was accepted as the integer 5, and "a long
  // name" has 11 characters, so the lambda called on with 11, which is above 10 and answers true.
  EXPECT_EQ(f.lamp.seen, (std::vector<std::string>{"on 20 first", "on 5", "name porch", "on 11"}));
}

TEST(Binder, AnErrorKeepsTheResultThatCameWithIt) {
  Fixture f;
  const Bound<Targets> walk = bindMethod<Targets>(&Lamp::walk);
  struct Case {
    json args;
    std::optional<std::string> error;
    std::optional<json> result;
  } cases[] = {
      {{2, 5}, std::nullopt, json{{"x", 2}, {"y", 0}}},
      {{7, 5}, "stopped after 5", json{{"x", 5}, {"y", 0}}},
      {{7, 0}, "no way", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.call(walk, "Walk", c.args);
    // The answer counts as failed whenever there is an error, even if a result came with it, so
    // the result is read through result() below.
    EXPECT_EQ(static_cast<bool>(r), !c.error) << c.args.dump();
    if (c.error) {
      EXPECT_EQ(r.error().message(), *c.error) << c.args.dump();
    }
    EXPECT_EQ(r.result(), c.result) << c.args.dump();
  }
}

// The first faulty argument decides the message: with "x" and "y" both wrong, only argument 1 is
// named. An object in place of the list counts as having no arguments.
TEST(Binder, ArgumentsAreCheckedInOrderBeforeTheMethodRuns) {
  Fixture f;
  struct Case {
    Bound<Targets> method;
    json args;
    std::string error;
  } cases[] = {
      {bindMethod<Targets>(&Lamp::on), json::array(), "On: missing argument 1"},
      {bindMethod<Targets>(&Lamp::on), {"x", "y"}, "On: argument 1 must be an integer"},
      {bindMethod<Targets>(&Lamp::on), {1}, "On: missing argument 2"},
      {bindMethod<Targets>(&Lamp::on), {1, 0}, "On: argument 2 must be true or false"},
      {bindMethod<Targets>(&Lamp::on), {1e300, true}, "On: argument 1 is out of range"},
      {bindMethod<Targets>(&Lamp::name), {7}, "On: argument 1 must be a text"},
      {bindMethod<Targets>(&Lamp::name), json::object(), "On: missing argument 1"},
      // A narrower integer parameter keeps its own range.
      {bindMethod<Targets>(&Lamp::where), {2147483648ll}, "On: argument 1 is out of range"},
      {bindMethod<Targets>(&Lamp::move), {"p"}, "On: argument 1 must be an object"},
      {bindMethod<Targets>(&Lamp::move), {{{"x", 0.5}}}, "On: argument 1: x must be an integer"},
      {bindMethod<Targets>(&Lamp::move), {{{"x", 2147483648ll}}}, "On: argument 1: x is out of range"},
      {bindMethod<Targets>(&Lamp::move), {{{"x", "one"}}}, "On: argument 1 is malformed"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, "On", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
  }
  // Even the case with a good first argument and a bad second one never reached the lamp.
  EXPECT_TRUE(f.lamp.seen.empty());
}

}  // namespace
}  // namespace nx7::app
