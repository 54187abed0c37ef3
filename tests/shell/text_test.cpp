// Text helpers of both hosts: what travels in headers and into injected scripts.
#include <gtest/gtest.h>

#include "shell/serve/util.h"
#include "shell/window/names.h"
#include "shell/window/script.h"

namespace nx7::shell {
namespace {

// A percent sign needs two hex digits after it, in either case. "100%", "%4" and "%zz" give no
// value at all rather than a partly decoded name, while an empty input is valid and decodes to an
// empty string.
TEST(ShellText, PercentDecode) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"plain.vlm", "plain.vlm"}, {"a%20b", "a b"},   {"%C3%BC", "\xC3\xBC"}, {"%2f%2F", "//"},
      {"100%", std::nullopt},    {"%4", std::nullopt}, {"%zz", std::nullopt}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::percentDecode(c.in), c.out) << c.in;
  // The slash is escaped as well, so an encoded name can't add a path segment. UTF-8 goes byte by
  // byte, ü becoming %C3%BC, and ~ stays as it is.
  EXPECT_EQ(serve::percentEncode("a b/ü~"), "a%20b%2F%C3%BC~");
}

// Both slash and backslash separate folders here, and what follows the last one is kept. The name
// is refused when nothing is left, when it is a dot name, holds a control character or exceeds 255
// bytes.
TEST(ShellText, SafeBaseName) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"fw.vlm", "fw.vlm"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\fw.vlm", "fw.vlm"},
      {"dir/", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(256, 'x'), std::nullopt},
      {std::string(255, 'x'), std::string(255, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::safeBaseName(c.in), c.out) << c.in;
}

TEST(ShellText, Tokens) {
  EXPECT_TRUE(serve::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(serve::constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(serve::constantTimeEqual("abc", "abcd"));
  // The argument counts bytes, and each byte gives two digits, hence 64 characters for 32.
  auto a = serve::randomHex(32), b = serve::randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(ShellText, ScriptLiteralsStayInsideTheirString) {
  json payload = {{"text", "</script>\"'\\\n\u2028\u2029end"}, {"bad", std::string("\xff\xfe", 2)}};
  std::string lit = jsLiteral(payload);
  EXPECT_EQ(lit.find('\n'), std::string::npos);
  EXPECT_EQ(lit.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(lit.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_NE(lit.find("\\u2028\\u2029end"), std::string::npos);
  // Still the same value once read back.
  json back = json::parse(lit);
  EXPECT_EQ(back["text"], payload["text"]);
  // Two bytes that are not UTF-8 come back as two U+FFFD characters instead of making the dump
  // throw.
  EXPECT_EQ(back["bad"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(bridgeCall("event", "status", json{{"a", 1}}), "window.__nx7.event(\"status\", {\"a\":1});");
}

TEST(ShellText, WindowNames) {
  EXPECT_EQ(window::applicationId("real"), "com.velmora.nx7_control_panel_real");
  EXPECT_EQ(window::applicationId("sim"), "com.velmora.nx7_control_panel_sim");
  // The space and the exclamation mark each become an underscore.
  EXPECT_EQ(window::applicationId("odd name!"), "com.velmora.nx7_control_panel_odd_name_");
  EXPECT_EQ(window::caseInsensitivePattern("*.vlm"), "*.[vV][lL][mM]");
  EXPECT_EQ(window::caseInsensitivePattern("*.JSON"), "*.[jJ][sS][oO][nN]");
  EXPECT_EQ(window::caseInsensitivePattern("fw-2?.*"), "[fF][wW]-2?.*");
}

}  // namespace
}  // namespace nx7::shell
