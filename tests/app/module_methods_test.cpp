// The module methods of the page against the mockup's panel that has a Wi-Fi module,
// opened over USB so its module is reached through the panel's mailbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "app/app.h"
#include "backend/sim/sim.h"
#include "core/files.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDualCard = "panel:E6614C311B7A6C03";

class SaveDialogs : public Dialogs {
 public:
  Result<std::string> open(const std::string&, const std::string&, const std::string&, size_t) override {
    return std::string();
  }
  Result<std::string> save(const std::string& defaultName) override {
    names.push_back(defaultName);
    return path;
  }
  std::string path;
  std::vector<std::string> names;
};

class NullShell : public Shell {
 public:
  void emit(const std::string&, const json&) override {}
  void show() override {}
  void quit() override {}
};

class ModuleMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-app-module-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    app.setEmitFn([this](const std::string& name, const json& payload) {
      std::lock_guard lk(mu);
      emitted += name + " " + payload.dump() + "\n";
    });
    app.startup(&shell, {}, dir / "data");
    auto d = app.call("ConnectRoute", json::array({kDualCard, "usb"}));
    ASSERT_TRUE(d) << d.error().message();
  }
  void TearDown() override {
    app.shutdown();
    fs::remove_all(dir);
  }
  std::string events() {
    std::lock_guard lk(mu);
    return emitted;
  }

  std::mutex mu;
  std::string emitted;
  fs::path dir;
  SaveDialogs dialogs;
  NullShell shell;
  App app{backend::makeSim(), dialogs};
};

TEST_F(ModuleMethods, ArgumentsReachTheServiceAsSent) {
  auto st = app.call("ModuleState", json::array({json::array({"settings", "network"})}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->contains("settings"));
  EXPECT_FALSE(st->contains("panel"));
  EXPECT_TRUE(app.call("ModuleState", json::array()));
  EXPECT_EQ(app.call("ModuleState", json::array({"settings"})).error().message(),
            "ModuleState: argument 1 must be a list of texts");
  EXPECT_EQ(app.call("ModuleState", json::array({json::array({"network", "network"})})).error().message(),
            "unknown or repeated state section \"network\"");
  // Fractions reach the settings rules instead of being refused as arguments.
  EXPECT_EQ(app.call("ModuleSettings", json::array({{{"idle_minutes", 1440.5}}})).error().message(),
            "idle_minutes must be 1–1440");
  EXPECT_TRUE(app.call("ModuleSettings", json::array({{{"idle_minutes", 1440}}})));
  EXPECT_EQ(app.call("ModuleOp", json::array({"module.restart"})).error().message(), "confirmation required");
  auto scan = app.call("ModuleOp", json::array({"wifi.scan"}));
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_TRUE((*scan)["networks"].is_array());
}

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

  dialogs.path = (dir / "rec.json").string();
  auto saved = app.call("SaveModuleRecording", json::array());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, true);
  ASSERT_EQ(dialogs.names.size(), 2u);
  EXPECT_TRUE(std::regex_match(dialogs.names[1], std::regex("nx7-module-recording-[0-9]{8}-[0-9]{6}\\.json")))
      << dialogs.names[1];
  auto text = core::readFile(dir / "rec.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"nx7-module-recording-v1\",\n  \"capture\": ")) << *text;
  auto doc = json::parse(*text);
  EXPECT_EQ(doc.dump(2), *text);
  EXPECT_TRUE(doc["events"].is_array());
  EXPECT_EQ(text->find("password"), std::string::npos);
}

}  // namespace
}  // namespace nx7::app
