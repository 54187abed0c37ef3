// The App setting of the local Alpaca server: off until turned on, kept between runs
// in an owner-only file of the data folder, read tolerantly; the server follows it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app_fakes.h"
#include "backend/sim/sim.h"
#include "core/json_decode.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::FakeShell;

// A loopback port nobody listens on now (the default 11111 may be taken here).
// A free port below the ephemeral range, so the many loopback connections of tests
// running beside this one cannot take it between this check and the server's bind.
int freePort() {
  for (int i = 0; i < 1000; ++i) {
    const int port = 20000 + (::getpid() * 7 + i * 13) % 10000;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

class AlpacaSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-alpaca-app-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(dir / "data", fs::perms::owner_all);
    port = freePort();
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(dir / "data" / "alpaca.json") << text; }
  json file() { return json::parse(std::ifstream(dir / "data" / "alpaca.json")); }
  std::unique_ptr<App> start() {
    auto a = std::make_unique<App>(backend::makeSim(), dialogs);
    a->startup(&shell, {}, dir / "data");
    return a;
  }
  static json state(App& a) {
    auto r = a.call("AlpacaState", json::array());
    EXPECT_TRUE(r);
    return r ? *r : json();
  }
  bool answers() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    auto r = c.Get("/management/apiversions");
    return r && r->status == 200;
  }

  fs::path dir;
  int port = 0;
  FakeDialogs dialogs;
  FakeShell shell;
};

TEST_F(AlpacaSetting, OffAtFirstStartAndTheFileKeepsAStableIdOwnerOnly) {
  auto a = start();
  auto s = state(*a);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["address"], "");
  auto f = file();
  EXPECT_EQ(f["format"], "nx7-alpaca-v1");
  EXPECT_EQ(f["enabled"], false);
  std::string id = f["uniqueId"];
  EXPECT_EQ(id.size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "alpaca.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.reset();
  auto again = start();
  EXPECT_EQ(file()["uniqueId"], id);
}

TEST_F(AlpacaSetting, TurnedOnItServesOnLoopbackAndStartsAgainNextRun) {
  write(json{{"format", "nx7-alpaca-v1"}, {"enabled", false}, {"port", port}}.dump());
  auto a = start();
  EXPECT_FALSE(answers());
  auto on = a->call("SetAlpaca", json::array({true, false}));
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ((*on)["running"], true) << (*on)["error"];
  EXPECT_EQ((*on)["loopback"], true);
  EXPECT_EQ((*on)["address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(answers());
  EXPECT_EQ(file()["enabled"], true);
  EXPECT_EQ(file()["port"], port);
  a->shutdown();
  a.reset();
  EXPECT_FALSE(answers());

  auto next = start();
  EXPECT_EQ(state(*next)["running"], true);
  EXPECT_TRUE(answers());
  auto off = next->call("SetAlpaca", json::array({false, true}));
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["running"], false);
  EXPECT_FALSE(answers());
  // The local network is a second choice that counts only with the first.
  EXPECT_EQ(file()["enabled"], false);
  EXPECT_EQ(file()["network"], false);
}

TEST_F(AlpacaSetting, TheFileIsReadTolerantlyAndBounded) {
  struct Case {
    std::string text;
    bool running;
  };
  const std::vector<Case> cases = {
      {"not json", false},
      {"[1,2]", false},
      {json{{"enabled", "yes"}, {"port", port}}.dump(), false},      // wrong type: off
      {json{{"enabled", true}, {"port", 80}}.dump(), true},          // port 80 refused: the default port
      {json{{"enabled", true}, {"port", port}, {"network", 1}}.dump(), true},  // loopback kept
      {json{{"enabled", true}, {"port", port}, {"pad", std::string(5000, 'x')}}.dump(), false},  // too large
  };
  for (const auto& k : cases) {
    write(k.text);
    auto a = start();
    auto s = state(*a);
    if (k.text.find("\"port\":80") != std::string::npos) {
      // The default port instead; it may be taken on this machine, and then the error names it.
      if (s["running"] == true) {
        EXPECT_EQ(s["address"], "127.0.0.1:11111");
      } else {
        EXPECT_NE(s["error"].get<std::string>().find("127.0.0.1:11111"), std::string::npos) << s.dump();
      }
    } else {
      EXPECT_EQ(s["running"], k.running) << k.text;
      if (k.running) EXPECT_EQ(s["loopback"], true) << k.text;
    }
    a->shutdown();
  }
}

TEST_F(AlpacaSetting, TheCommandLineServesForThisRunWithoutChangingTheSetting) {
  auto a = start();
  auto r = a->serveAlpaca({"127.0.0.1", port});
  ASSERT_TRUE(r) << r.error().message();
  auto s = state(*a);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["fromCommandLine"], true);
  EXPECT_TRUE(answers());
  EXPECT_EQ(file()["enabled"], false);
}

}  // namespace
}  // namespace nx7::app
