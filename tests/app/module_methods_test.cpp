// The module methods of the page against the mockup's panel that has a Wi-Fi module,
// opened over USB so its module is reached through the panel's mailbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "app_fakes.h"
#include "core/files.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

using ModuleMethods = testing::DualPanelApp;

TEST_F(ModuleMethods, ArgumentsReachTheServiceAsSent) {
  // The outer array is the argument list and the inner one is the first argument, here a list of
  // section names. Only the named sections come back, hence no "panel".
  auto st = app.call("ModuleState", json::array({json::array({"settings", "network"})}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->contains("settings"));
  EXPECT_FALSE(st->contains("panel"));
  // The section list may be left out altogether.
  EXPECT_TRUE(app.call("ModuleState", json::array()));
  // Here the text itself is argument 1, so the call fails on the argument's type, before section
  // names matter; the repeated "network" below has the right type and fails on its content.
  EXPECT_EQ(app.call("ModuleState", json::array({"settings"})).error().message(),
            "ModuleState: argument 1 must be a list of texts");
  EXPECT_EQ(app.call("ModuleState", json::array({json::array({"network", "network"})})).error().message(),
            "unknown or repeated state section \"network\"");
  // Fractions reach the settings rules instead of being refused as arguments.
  EXPECT_EQ(app.call("ModuleSettings", json::array({{{"idle_minutes", 1440.5}}})).error().message(),
            "idle_minutes must be 1–1440");
  EXPECT_TRUE(app.call("ModuleSettings", json::array({{{"idle_minutes", 1440}}})));
  // A restart without a confirmation is turned down, while the scan below needs none.
  EXPECT_EQ(app.call("ModuleOp", json::array({"module.restart"})).error().message(), "confirmation required");
  auto scan = app.call("ModuleOp", json::array({"wifi.scan"}));
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_TRUE((*scan)["networks"].is_array());
}

// The password passes through two calls, once as an argument and once as a result, and neither may
// leave it in the activity log or in the events sent to the page.
TEST_F(ModuleMethods, TheRevealedPasswordIsAnsweredButNeverLogged) {
  const std::string pw = "Vq4-mockup-direct";
  ASSERT_TRUE(app.call("ModuleSettings", json::array({{{"ap_password", pw}}})));
  auto r = app.call("RevealAPPassword", json::array());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, pw);
  for (const auto& line : app.log().lines()) EXPECT_EQ(line.find(pw), std::string::npos) << line;
  EXPECT_EQ(events().find(pw), std::string::npos);
}

TEST_F(ModuleMethods, TheRecordingIsSavedRedactedWithTwoBlankIndent) {
  // Cancelled: nothing written, no error.
  auto cancelled = app.call("SaveModuleRecording", json::array());
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(*cancelled, false);

  // Until now no path was set, which the fake dialog treats as a cancelled choice.
  dialogs.savePath = (dir / "rec.json").string();
  auto saved = app.call("SaveModuleRecording", json::array());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, true);
  // The cancelled call asked for a file name too, so this save's suggestion is the second entry.
  // The count is asserted first to keep index 1 in range.
  ASSERT_EQ(dialogs.savedNames.size(), 2u);
  EXPECT_TRUE(std::regex_match(dialogs.savedNames[1], std::regex("nx7-module-recording-[0-9]{8}-[0-9]{6}\\.json")))
      << dialogs.savedNames[1];
  auto text = core::readFile(dir / "rec.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"nx7-module-recording-v1\",\n  \"capture\": ")) << *text;
  auto doc = json::parse(*text);
  // Parsing and dumping again must give the same bytes, which fixes the two-blank indent and rules
  // out a trailing newline. It needs a json type that keeps key order, since "format" stands
  // before "capture".
  EXPECT_EQ(doc.dump(2), *text);
  EXPECT_TRUE(doc["events"].is_array());
  EXPECT_EQ(text->find("password"), std::string::npos);
}

}  // namespace
}  // namespace nx7::app
