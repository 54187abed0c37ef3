// The real App over the mockup backend behind browser mode: method errors travel
// as failed answers, and App's open dialog becomes an upload with its limit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <future>

#include "app/app.h"
#include "backend/sim/sim.h"
#include "shell/serve/host.h"
#include "shell/sse_reader.h"

namespace nx7::shell::serve {
namespace {

namespace fs = std::filesystem;

// Runs a real Host and App together in one process. Host has to exist first because App is built
// with *host_, and start() comes last so that the call handler and App's startup are in place when
// requests begin.
class AppServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of one another's folder; within
    // one process TearDown clears the name for the next test.
    dataDir_ = fs::temp_directory_path() / ("nx7-shell-app-" + std::to_string(::getpid()));
    fs::create_directories(dataDir_);
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(host_->bind());
    app_ = std::make_unique<app::App>(backend::makeSim(), *host_);
    host_->setCall([this](const std::string& m, const json& a) { return app_->call(m, a); });
    app_->startup(host_.get(), {}, dataDir_);
    ASSERT_TRUE(host_->start());
  }
  void TearDown() override {
    // App shuts down while the host still exists, and app_ is destroyed before the Host it was
    // given.
    app_->shutdown();
    host_->stop();
    app_.reset();
    host_.reset();
    fs::remove_all(dataDir_);
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    httplib::Client cli("127.0.0.1", host_->port());
    cli.set_read_timeout(20, 0);
    h.emplace("Authorization", "Bearer " + host_->token());
    return cli.Post(path.c_str(), h, body, "application/octet-stream");
  }

  fs::path dataDir_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<app::App> app_;
};

TEST_F(AppServeTest, UnknownMethodIsAFailedAnswer) {
  auto r = post("/api/call", R"({"method":"NoSuchMethod","args":[]})");
  ASSERT_TRUE(r);
  // The HTTP exchange itself worked, so the status stays 200 and the failure travels in the ok and
  // error members.
  EXPECT_EQ(r->status, 200);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["ok"], false);
  ASSERT_TRUE(j["error"].is_string());
  EXPECT_NE(j["error"].get<std::string>().find("NoSuchMethod"), std::string::npos) << j.dump();

  auto info = json::parse(post("/api/call", R"({"method":"Info"})")->body);
  EXPECT_EQ(info["result"]["backend"], "sim");
  EXPECT_EQ(info["result"]["dataDir"], dataDir_.string());
}

TEST_F(AppServeTest, OpenDialogUploadsWithinTheLimit) {
  // The limit is inclusive: 16384 bytes fit, and one byte more is refused with 413.
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {std::string(16384, 'x'), 200, ""},
      {std::string(16385, 'x'), 413, "backup.json is too large"},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case: dialogEvent returns the first match among the frames kept,
    // which would otherwise be the previous case's dialog.
    SseReader sse(host_->port(), {{"Authorization", "Bearer " + host_->token()}});
    ASSERT_TRUE(sse.waitOpen());
    // readChosen gets its answer from the post below, so it has to run on another thread;
    // chosen.get() collects the outcome.
    auto chosen = std::async(std::launch::async, [&] {
      return app_->readChosen("Restore panel settings", "Settings backup (*.json)", "*.json", 16384);
    });
    json ev = sse.dialogEvent("open");
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(ev["limit"], 16384);
    uint64_t id = ev["id"];
    auto r = post("/api/dialog/" + std::to_string(id), c.body, {{"X-File-Name", "backup.json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto got = chosen.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // got tells whether the dialog failed; the optional inside it tells whether a file came
      // back.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->first, "backup.json");
      EXPECT_EQ((*got)->second, c.body);
      // Read once, the upload is gone; nothing of it waits for the end of the run.
      std::vector<fs::path> left;
      for (const auto& e : fs::recursive_directory_iterator(host_->folder())) left.push_back(e.path());
      EXPECT_TRUE(left.empty()) << left.front();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace nx7::shell::serve
