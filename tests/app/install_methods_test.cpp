// The firmware install methods of the page against the mockup: the update server's
// package on the mockup's panel over USB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app_fakes.h"

namespace nx7::app {
namespace {

// Calls the page's install methods by name through App::call on the simulated backend and checks
// the JSON they return. The fixture connects one panel over USB before a test body runs. The
// bodies then keep to one order: CheckUpdates, DownloadUpdate, in some tests Plan, then
// FlashSystem. The parameterized tests reuse the fixture and turn on one simulator switch between
// download and install, so the same steps end in a different panel result.
class InstallMethods : public ::testing::Test {
 protected:
  static constexpr const char* kCard = "panel:E6614C311B7A8F2D";

  void SetUp() override {
    // The process id keeps parallel runs apart, the test name the tests of one run.
    dir = std::filesystem::temp_directory_path() /
          ("nx7-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    // A parameterized test's name contains a slash, as in TheSwitchDecidesThePanelResult/acklost,
    // so the path can need two new levels.
    std::filesystem::create_directories(dir);
    app.startup(&shell, {}, dir / "data");
    auto d = app.call("ConnectRoute", json::array({kCard, "usb"}));
    // A fatal failure here makes GoogleTest skip the test body; TearDown still runs.
    ASSERT_TRUE(d) << d.error().message();
  }
  void TearDown() override {
    // The app's data folder lies inside dir, so the app is shut down before dir is removed.
    app.shutdown();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  testing::FakeDialogs dialogs;
  testing::FakeShell shell;
  // Declared last so that it is destroyed first: it is constructed with dialogs and given a
  // pointer to shell in startup.
  App app{backend::makeSim(), dialogs};
};

TEST_F(InstallMethods, ThePublishedPackageIsPlannedInstalledAndVerified) {
  auto none = app.call("Target", json::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["system"], false);
  EXPECT_EQ((*none)["blocked"], "");
  // No package has been downloaded yet: Target still answers, but Flash is refused.
  EXPECT_EQ(app.call("Flash", json::array({false})).error().message(), "choose a firmware package first");

  ASSERT_TRUE(app.call("CheckUpdates", json::array()));
  auto pkg = app.call("DownloadUpdate", json::array());
  ASSERT_TRUE(pkg) << pkg.error().message();

  auto plan = app.call("Plan", json::array({false, false}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)["panel"]["action"], "install");
  EXPECT_EQ((*plan)["blocked"], "");
  EXPECT_EQ((*plan)["stages"].size(), 4u);

  // Options are an object; members left out count as false.
  EXPECT_FALSE(app.call("FlashSystem", json::array({"yes"})));
  // The innermost braces are a name and value pair, the next make it an object, and the outer ones
  // are the argument list holding that object.
  auto r = app.call("FlashSystem", json::array({{{"reinstallModule", false}}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["panelResult"], "Installed and verified") << r->dump();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["version"], "1.2.0.0");

  auto after = app.call("Target", json::array());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["panel"]["action"], "skip");
  EXPECT_EQ((*after)["panel"]["canReinstall"], true);

  auto restored = app.call("RestoreSettings", json::array());
  EXPECT_TRUE(restored) << restored.error().message();
}

using ModulePlan = testing::DualPanelApp;

// Over USB the module's version is asked through the panel; the mockup's release updates
// both boards, each proven by read-back.
TEST_F(ModulePlan, TheModuleBehindThePanelIsPlannedByItsVersionAndBothBoardsAreInstalled) {
  ASSERT_TRUE(app.call("CheckUpdates", json::array()));
  ASSERT_TRUE(app.call("DownloadUpdate", json::array()));
  auto plan = app.call("Plan", json::array({false, false}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)["blocked"], "") << plan->dump();
  EXPECT_EQ((*plan)["module"]["installed"], "2.4.1") << plan->dump();
  EXPECT_EQ((*plan)["module"]["offered"], "2.5.0");
  EXPECT_EQ((*plan)["module"]["action"], "install");
  EXPECT_EQ((*plan)["module"]["selected"], true);
  EXPECT_EQ((*plan)["panel"]["selected"], true);
  EXPECT_EQ((*plan)["route"], "usb");

  auto r = app.call("FlashSystem", json::array({json::object()}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["panelResult"], "Installed and verified") << r->dump();
  EXPECT_EQ((*r)["moduleResult"], "Installed and verified") << r->dump();
  EXPECT_EQ((*r)["ok"], true);
}

// The key serves three times: it is looked up in SimControls, passed to SetSim and used as the
// test's name suffix. GoogleTest therefore needs it to be unique and made of letters, digits or
// underscores only.
struct SwitchRow {
  const char* key;
  const char* panelResult;
};

// InstallMethods already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InstallSwitches : public InstallMethods, public ::testing::WithParamInterface<SwitchRow> {};

// The mockup's install switches reach the panel a user updates.
TEST_P(InstallSwitches, TheSwitchDecidesThePanelResult) {
  ASSERT_TRUE(app.call("CheckUpdates", json::array()));
  ASSERT_TRUE(app.call("DownloadUpdate", json::array()));
  auto controls = app.call("SimControls", json::array());
  ASSERT_TRUE(controls);
  EXPECT_TRUE(std::any_of(controls->begin(), controls->end(), [](const json& c) { return c["key"] == GetParam().key; }));
  ASSERT_TRUE(app.call("SetSim", json::array({GetParam().key, true})));
  auto r = app.call("FlashSystem", json::array({json::object()}));
  // The call itself has to succeed even when the panel was not updated: the outcome is told in
  // panelResult, not as an error.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["panelResult"], GetParam().panelResult) << r->dump();
  ASSERT_TRUE(app.call("SetSim", json::array({GetParam().key, false})));
}

INSTANTIATE_TEST_SUITE_P(
    Mockup, InstallSwitches,
    ::testing::Values(SwitchRow{"updaterefused",
                                "Not installed: device refused: update not accepted now (nothing was activated)"},
                      SwitchRow{"acklost", "Installed and verified (the acknowledgement was lost)"},
                      SwitchRow{"oldversion", "Not installed: the panel restarted and runs 1.1.4.0"},
                      SwitchRow{"keepsboot", "Unknown: the panel did not restart"},
                      SwitchRow{"otherpanel", "Unknown: a different panel answered"}),
    [](const auto& info) { return std::string(info.param.key); });

}  // namespace
}  // namespace nx7::app
