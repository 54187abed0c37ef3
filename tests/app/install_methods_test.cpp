// The firmware install methods of the page against the mockup: the update server's
// package on the mockup's panel over USB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app_fakes.h"

namespace nx7::app {
namespace {

class InstallMethods : public ::testing::Test {
 protected:
  static constexpr const char* kCard = "panel:E6614C311B7A8F2D";

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("nx7-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    app.startup(&shell, {}, dir / "data");
    auto d = app.call("ConnectRoute", json::array({kCard, "usb"}));
    ASSERT_TRUE(d) << d.error().message();
  }
  void TearDown() override {
    app.shutdown();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  testing::FakeDialogs dialogs;
  testing::FakeShell shell;
  App app{backend::makeSim(), dialogs};
};

TEST_F(InstallMethods, ThePublishedPackageIsPlannedInstalledAndVerified) {
  auto none = app.call("Target", json::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["system"], false);
  EXPECT_EQ((*none)["blocked"], "");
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

}  // namespace
}  // namespace nx7::app
