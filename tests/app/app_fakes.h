#pragma once
// What the application tests share: file dialogs that answer with set paths, a shell
// that counts, and the mockup's application opened on its panel with a Wi-Fi module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "backend/sim/sim.h"

namespace nx7::app::testing {

// Answers the set paths ("" is a cancelled dialog) and notes every question.
class FakeDialogs : public Dialogs {
 public:
  Result<std::string> open(const std::string& title, const std::string& filter, const std::string& pattern,
                           size_t limit) override {
    std::lock_guard lk(mu);
    opened.push_back(title + " | " + filter + " | " + pattern + " | " + std::to_string(limit));
    return openPath;
  }
  Result<std::string> save(const std::string& defaultName) override {
    std::lock_guard lk(mu);
    savedNames.push_back(defaultName);
    return savePath;
  }
  std::mutex mu;
  std::string openPath;
  std::string savePath;
  std::vector<std::string> opened;
  std::vector<std::string> savedNames;
};

class FakeShell : public Shell {
 public:
  void emit(const std::string&, const json&) override {}
  void show() override { ++shown; }
  void quit() override { ++quits; }
  int shown = 0;
  int quits = 0;
};

// The mockup's application with its data in a folder of its own, opened over USB on the
// panel whose Wi-Fi module answers through the panel's mailbox; every event is kept.
class DualPanelApp : public ::testing::Test {
 protected:
  static constexpr const char* kDualCard = "panel:E6614C311B7A6C03";

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("nx7-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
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
    std::filesystem::remove_all(dir);
  }
  std::string events() {
    std::lock_guard lk(mu);
    return emitted;
  }

  // Declared before the app, which emits while it shuts down.
  std::mutex mu;
  std::string emitted;
  std::filesystem::path dir;
  FakeDialogs dialogs;
  FakeShell shell;
  App app{backend::makeSim(), dialogs};
};

}  // namespace nx7::app::testing
