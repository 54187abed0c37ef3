// The console line against the simulated panel, which reads every bracketed frame of
// the wire: a line never carries a second command past the console's checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "session/settings_sim_fixture.h"

namespace nx7::session {
namespace {

using testing::SimSession;

constexpr std::string_view kOneCommand = "one command per line: [ ], line breaks and control characters are not allowed";

TEST(ConsoleSim, RefusedCommandsCannotBeSmuggledIn) {
  struct Case {
    std::string line;
    std::string err;
  };
  const std::string refusedRbot = "[RBOT] is not available in the console (use the Device tab)";
  const std::vector<Case> cases = {
      {"GPOS][RBOT", std::string(kOneCommand)},
      {"[GPOS][RBOT]", std::string(kOneCommand)},
      {"gpos]\n[rbot", std::string(kOneCommand)},
      {"gpos]\r\n[rbot]", std::string(kOneCommand)},
      {"GPOS[RBOT", std::string(kOneCommand)},
      {"GPOS]RBOT", std::string(kOneCommand)},
      {"gpos\nrbot", std::string(kOneCommand)},
      {"gpos\rrbot", std::string(kOneCommand)},
      {std::string("gpos\0rbot", 9), std::string(kOneCommand)},
      {"[[rbot]]", std::string(kOneCommand)},
      {"[ rbot ]", refusedRbot},
      {"[\trBoT]", refusedRbot},
  };
  SimSession f;
  const auto boots = f.panel->State().boots;
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.line));
    f.clearReceived();
    auto r = f.session->Raw(c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    for (const auto& frame : f.received()) EXPECT_EQ(core::ToUpper(frame).find("RBOT"), std::string::npos) << frame;
  }
  EXPECT_EQ(f.panel->State().boots, boots);
  // An ordinary line still works.
  auto pos = f.session->Raw("[gpos]");
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_EQ(*pos, "270");
}

}  // namespace
}  // namespace nx7::session
