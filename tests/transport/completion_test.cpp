#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "nx7/nx7.h"
#include "transport/serial.h"

namespace nx7::transport {
namespace {

using Want = std::optional<std::string>;

// atOnce: what completes as soon as the bytes are in; quiet: what completes when no
// further byte came within a read wait (or at the deadline).
TEST(CompleteNormal, Table) {
  struct Case {
    std::string in;
    Want atOnce;
    Want quiet;
  };
  const std::vector<Case> cases = {
      {"(OK)", "(OK)", "(OK)"},
      {"(1234)", "(1234)", "(1234)"},
      {"(12", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {")", ")", ")"},
      {"abc)", "abc)", "abc)"},
      {"noise\r\n(1234)", "(1234)", "(1234)"},
      {"!100)", "!100)", "!100)"},
      {"junk!100)", "!100)", "!100)"},
      {"!(busy)", "!(busy)", "!(busy)"},
      {"x!(cover is moving)", "!(cover is moving)", "!(cover is moving)"},
      {"(1)\r\n", std::nullopt, std::nullopt},
      // A ")" inside the value or reason: the reply starts at the first opening and
      // only silence ends it.
      {"(old)(new)", std::nullopt, "(old)(new)"},
      {"!(a(b)", std::nullopt, "!(a(b)"},
      {"!(a)b)", std::nullopt, "!(a)b)"},
      {"!(a)(b)", std::nullopt, "!(a)(b)"},
      {"!(a)!b)", std::nullopt, "!(a)!b)"},
      {"!(a))", std::nullopt, "!(a))"},
      // Preset names and status lines with brackets or "!".
      {"(1|1|800|Flat (L))", std::nullopt, "(1|1|800|Flat (L))"},
      {"(1|1|800|Flat (L)", std::nullopt, "(1|1|800|Flat (L)"},  // cut short: only silence can tell
      {"(2|1|800|Wow!)", std::nullopt, "(2|1|800|Wow!)"},
      {"(3|1|800|a)b)", std::nullopt, "(3|1|800|a)b)"},
      {"(4|1|800|(x)", std::nullopt, "(4|1|800|(x)"},
      {"(Motor stalled!)", std::nullopt, "(Motor stalled!)"},
      {"\r\n(Flat (L))", std::nullopt, "(Flat (L))"},
      // A "!" that opens no error is noise before the reply.
      {"NX7 ready!\r\n(270)", "(270)", "(270)"},
      {"!\r\n!(busy)", "!(busy)", "!(busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CompleteNormal(c.in, false), c.atOnce);
    EXPECT_EQ(CompleteNormal(c.in, true), c.quiet);
  }
}

// What a value-holding reply becomes after completion and the grammar: the value as sent,
// whatever brackets or "!" it holds.
TEST(CompleteNormal, ValuesSurviveTheGrammar) {
  const std::vector<std::string> values = {"1|1|800|Flat (L)", "2|0|0|Wow!",   "3|1|9|a)b",  "4|1|9|(x",
                                           "ok, light off in: 5!", "a)(b", "(", ")",     "!100)", ""};
  for (const auto& v : values) {
    for (const std::string noise : {"", "boot\r\n", "NX7 ready!\r\n"}) {
      SCOPED_TRACE(noise + "(" + v + ")");
      const auto reply = CompleteNormal(noise + "(" + v + ")", true);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(nx7::ParseReply(*reply), v);
    }
  }
}

TEST(CompleteLong, Table) {
  struct Case {
    std::string in;
    Want want;
  };
  const std::vector<Case> cases = {
      {"(OK)", "(OK)"},
      {"a=1\r\nb=(2)\r\n(OK)", "a=1\r\nb=(2)\r\n(OK)"},
      {"a=1\r\n(OK)\r\n", std::nullopt},  // only once "(OK)" ends the text
      {"a=(1)", std::nullopt},
      {"a=1\r\n!100)", "!100)"},
      {"a=1\r\n!100))", std::nullopt},  // the optional ")" is the code's own
      {"a=1\r\n!10)", std::nullopt},
      {"a=1\r\n!(busy)", "!(busy)"},
      {"a=1\r\n!(busy))", "!(busy))"},
      {"a=1\r\n!(busy)))", std::nullopt},
      {"a=1\r\n!(bu(sy)", std::nullopt},
      {"!(!100)", "!(!100)"},  // the leftmost match
      {"!100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CompleteLong(c.in), c.want);
  }
}

// The long rule written directly as the pattern, for comparison.
Want longByPattern(const std::string& s) {
  if (s.ends_with("(OK)")) return s;
  static const std::regex re(R"(!(\d{3}|\([^()]*\))\)?$)");
  std::smatch m;
  if (!s.ends_with(")") || !std::regex_search(s, m, re)) return std::nullopt;
  return s.substr(static_cast<size_t>(m.position(0)));
}

TEST(CompleteLong, AgreesWithPatternOnRandomText) {
  std::mt19937 rng(7);
  const std::string alphabet = "!()01OK x";
  for (int i = 0; i < 50000; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(CompleteLong(s), longByPattern(s)) << '"' << s << '"';
  }
}

TEST(Ports, MakePortNormalises) {
  struct Case {
    std::string name;
    bool usb;
    int vid, pid;
    std::string product, serial;
    Port want;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyACM0", true, 0x2e8a, 0x000a, "  Velmora NX7 ", " e6614c311b2a7d28 ",
       {"/dev/ttyACM0", true, "2E8A", "000A", "Velmora NX7", "E6614C311B2A7D28"}},
      {"/dev/ttyACM1", true, 0x303a, 0x1001, "USB JTAG/serial debug unit", "7&2A4C3B&0&0000",
       {"/dev/ttyACM1", true, "303A", "1001", "USB JTAG/serial debug unit", ""}},
      {"/dev/ttyS0", false, -1, -1, "", "", {"/dev/ttyS0", false, "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakePort(c.name, c.usb, c.vid, c.pid, c.product, c.serial), c.want);
  }
}

TEST(Ports, Recognition) {
  struct Case {
    Port p;
    bool nx7, pico;
  };
  const std::vector<Case> cases = {
      {{"a", true, "2E8A", "000A", "Velmora NX7", ""}, true, true},
      {{"b", true, "2e8a", "000a", " VELMORA nx7 ", ""}, true, true},
      {{"c", true, "2E8A", "000A", "Board CDC", ""}, false, true},
      {{"d", true, "2E8A", "0003", "Velmora NX7", ""}, false, false},
      {{"e", true, "303A", "000A", "Velmora NX7", ""}, false, false},
      {{"f", true, "2E8A", "000A", "Velmora NX7 v2", ""}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Name);
    EXPECT_EQ(IsNX7(c.p), c.nx7);
    EXPECT_EQ(IsPicoID(c.p), c.pico);
  }
}

TEST(Ports, ListPortsReportsNormalisedEntries) {
  auto ports = ListPorts();
  ASSERT_TRUE(ports.has_value()) << ports.error().message();
  for (const auto& p : *ports) {
    SCOPED_TRACE(p.Name);
    EXPECT_FALSE(p.Name.empty());
    if (!p.USB) {
      EXPECT_TRUE(p.VID.empty());
      EXPECT_TRUE(p.Serial.empty());
    } else {
      EXPECT_EQ(p.VID.size(), 4u);
      EXPECT_EQ(p.Serial.find('&'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nx7::transport
