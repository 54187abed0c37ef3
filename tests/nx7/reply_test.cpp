/*
 * Covers the way replies of the panel are sorted into values, refusals, device errors and
 * malformed text, and how callers recognise those kinds again after an error has been wrapped with
 * context. ParseReply produces the errors; AsRefused, AsDeviceError, IsUnknownCommand and
 * IsConflict look at their kind and not just at their wording. The remaining tests cover the small
 * parsers for numbers, fields, identity and temperature.
 */
#include <gtest/gtest.h>

#include "nx7/nx7.h"

namespace nx7::nx7 {
namespace {

// An empty err marks a case that succeeds. refused is needed beside refusedReason because "!()" is
// a refusal whose reason is empty.
struct ReplyCase {
  std::string in;
  std::string value;         // when ok
  std::string err;           // expected message when failing
  std::string deviceCode;    // set when a DeviceError is expected
  std::string refusedReason; // set when a Refused is expected
  bool refused = false;
};

TEST(ParseReply, Table) {
  // A bracketed value is returned untouched, while a body that ends in "(OK)" is trimmed and loses
  // that ending. "!(" opens a refusal with its reason, "!" followed by a code is a device error.
  // At the start of a reply any code will do, even "abc" or none; behind other text "!100)" is
  // recognised but "!12)" is malformed.
  const std::vector<ReplyCase> cases = {
      {"(1234)", "1234", "", "", ""},
      {"( 12 )", " 12 ", "", "", ""},  // a bracketed value is not trimmed
      {"()", "", "", "", ""},
      {"(OK)", "OK", "", "", ""},
      {"(OK)\r\n", "OK", "", "", ""},
      {"line one\r\nline two\r\n(OK)\r\n", "line one\r\nline two", "", "", ""},
      {"  body  (OK)", "body", "", "", ""},
      {"(a)(OK)", "a)(OK", "", "", ""},  // starts with "(": rule of the bracketed value
      {"!(cover is moving)", "", "device refused: cover is moving", "", "cover is moving", true},
      {"!()", "", "device refused: ", "", "", true},
      {"!100)", "", "unknown command (!100)", "100", ""},
      {"!200)", "", "firmware upload failed: checksum mismatch (!200)", "200", ""},
      {"!201)", "", "firmware upload failed: file too short (transfer interrupted) (!201)", "201", ""},
      {"!202)", "", "firmware upload failed: file too long (!202)", "202", ""},
      {"!300)", "", "automatic calibration failed: current measurement failed (!300)", "300", ""},
      {"!400)", "", "configuration backup could not be saved (!400)", "400", ""},
      {"!401)", "", "configuration backup could not be read (!401)", "401", ""},
      {"!999)", "", "device error !999", "999", ""},
      {"!)", "", "device error !", "", ""},
      {"!abc)", "", "device error !abc", "abc", ""},
      {"noise!100)", "", "unknown command (!100)", "100", ""},
      {"", "", "malformed reply \"\"", "", ""},
      {"\r\n", "", "malformed reply \"\"", "", ""},
      {"(12", "", "malformed reply \"(12\"", "", ""},
      {"OK", "", "malformed reply \"OK\"", "", ""},
      {"x!12)", "", "malformed reply \"x!12)\"", "", ""},
      {"bad\x01\xff\"", "", "malformed reply \"bad\\x01\\xff\\\"\"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseReply(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.value);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    // Both conversions are tried on each failure so that the kinds are shown to exclude each
    // other: a refusal is no device error, and a malformed reply is neither.
    const auto dev = AsDeviceError(r.error());
    const auto ref = AsRefused(r.error());
    if (c.refused) {
      ASSERT_TRUE(ref.has_value());
      EXPECT_EQ(ref->Reason, c.refusedReason);
      EXPECT_FALSE(dev.has_value());
    } else if (c.err.starts_with("malformed")) {
      EXPECT_FALSE(dev.has_value());
      EXPECT_FALSE(ref.has_value());
    } else {
      ASSERT_TRUE(dev.has_value());
      EXPECT_EQ(dev->Code, c.deviceCode);
      EXPECT_FALSE(ref.has_value());
    }
  }
}

TEST(Errors, RecognisedThroughWrapping) {
  // Wrapping puts the context and a colon in front of the message and keeps the original error
  // recoverable, so callers can add the command name without losing the code 100.
  const auto wrapped = core::Error::wrap("[GPRD]", DeviceError{"100"});
  EXPECT_EQ(wrapped.message(), "[GPRD]: unknown command (!100)");
  EXPECT_TRUE(IsUnknownCommand(wrapped));
  EXPECT_TRUE(core::is(wrapped, kDeviceErrorMark));
  EXPECT_FALSE(IsDeviceError(wrapped, "200"));
  EXPECT_FALSE(AsRefused(wrapped).has_value());

  const auto refusal = core::Error::wrap("save preset", Refused{"preset CONFLICT, reload"});
  EXPECT_EQ(refusal.message(), "save preset: device refused: preset CONFLICT, reload");
  EXPECT_TRUE(core::is(refusal, kRefusedMark));
  EXPECT_FALSE(IsUnknownCommand(refusal));

  // A plain error that merely reads like one is not one.
  EXPECT_FALSE(AsDeviceError(core::Error("unknown command (!100)")).has_value());
  // An error built from the mark itself is not enough either; AsRefused needs a real Refused.
  EXPECT_FALSE(AsRefused(core::Error(kRefusedMark)).has_value());
}

TEST(IsConflict, OnlyRefusalsMentioningConflict) {
  struct Case {
    // Refused and DeviceError convert to core::Error here, as they do when returned from a
    // function, and must keep their kind.
    core::Error err;
    bool want;
  };
  // Two things are required: the error is a Refused, wrapped or not, and its reason contains
  // "conflict" in any case. The same word in a device code or in plain error text does not count.
  const std::vector<Case> cases = {
      {Refused{"conflict"}, true},
      {Refused{"Revision Conflict"}, true},
      {core::Error::wrap("write", Refused{"CONFLICT: newer revision"}), true},
      {Refused{"busy"}, false},
      {DeviceError{"100"}, false},
      {DeviceError{"conflict"}, false},
      {core::Error("device refused: conflict"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(IsConflict(c.err), c.want);
  }
}

TEST(Num, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string err;
  };
  // Space and line ends around the number are ignored, but not inside it. One above INT64_MAX is
  // reported as out of range and not as bad syntax, so the two failures stay distinguishable.
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {" -7 \r\n", -7, ""},
      {"+3", 3, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"12a", std::nullopt, "parsing \"12a\": invalid syntax"},
      {"1 2", std::nullopt, "parsing \"1 2\": invalid syntax"},
      {"-", std::nullopt, "parsing \"-\": invalid syntax"},
      {"0x10", std::nullopt, "parsing \"0x10\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Num(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Field, Table) {
  // Entries are split at commas and then at the first equals sign, so "a=b=c" gives "b=c". A
  // missing key, a key without equals sign and an empty value all return "", which callers cannot
  // tell apart.
  const std::string text = "board = Velmora.NX7 , version=1.2.3,flag,empty=, Key=Upper,a=b=c";
  EXPECT_EQ(Field(text, "board"), "Velmora.NX7");
  EXPECT_EQ(Field(text, "version"), "1.2.3");
  EXPECT_EQ(Field(text, "empty"), "");
  EXPECT_EQ(Field(text, "flag"), "");
  EXPECT_EQ(Field(text, "key"), "");  // case matters
  EXPECT_EQ(Field(text, "Key"), "Upper");
  EXPECT_EQ(Field(text, "a"), "b=c");
  EXPECT_EQ(Field("", "a"), "");
}

TEST(ParseIdentity, Table) {
  struct Case {
    std::string in;
    std::string board, version;
    bool ok;
  };
  // Keys ignore case here, unlike in Field. Board and Version are filled even when Ok is false, so
  // a foreign board can still be named to the user.
  const std::vector<Case> cases = {
      {"board=Velmora.NX7,version=2.1.0", "Velmora.NX7", "2.1.0", true},
      {" BOARD = Velmora.NX7+ , Version = 3.0 ", "Velmora.NX7+", "3.0", true},
      {"board=Other.Board,version=1", "Other.Board", "1", false},
      {"board=velmora.nx7", "velmora.nx7", "", false},  // the board itself is compared exactly
      {"version=1.0", "", "1.0", false},
      {"", "", "", false},
      {"garbage", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto id = ParseIdentity(c.in);
    EXPECT_EQ(id.Board, c.board);
    EXPECT_EQ(id.Version, c.version);
    EXPECT_EQ(id.Ok, c.ok);
  }
}

TEST(ParseTemp, Table) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  // The range includes both ends, -40 and 125. "nan", the infinities and the overflowing "1e999"
  // are refused although a floating-point parser may know them. The accepted values have exact
  // binary forms, which is why plain equality works.
  const std::vector<Case> cases = {
      {"21.5", 21.5}, {" -40 ", -40.0}, {"125", 125.0}, {"+3.25", 3.25}, {".5", 0.5}, {"1e1", 10.0},
      {"-40.01", std::nullopt}, {"125.1", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"-inf", std::nullopt}, {"+-5", std::nullopt},
      {"21.5C", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTemp(c.in), c.want);
  }
}

}  // namespace
}  // namespace nx7::nx7
