// The running program's channel on its own: one request per connection, answered
// through the page's call layer; bounded in size, time and connections; owner-only.
#include "shell/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "eventually.h"

namespace nx7::shell {
namespace {

namespace fs = std::filesystem;
using nx7::testing::eventually;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nx7-channel-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    dir_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  core::Result<std::unique_ptr<Channel>> serve(ChannelOptions o = {}) {
    return Channel::serve(
        dir_,
        [this](const std::string& m, const json& a) -> app::CallResult {
          ++calls_;
          if (m == "Echo") return json{{"method", m}, {"args", a}};
          return core::fail("unknown method: " + m);
        },
        [this](const std::vector<std::string>& args, const std::string& cwd) {
          std::lock_guard lk(mu_);
          opened_ = args;
          cwd_ = cwd;
        },
        o);
  }

  // A raw connection to the served socket, for clients that misbehave.
  int connectRaw() {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = (dir_ / kChannelName).string();
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return s;
  }

  fs::path root_, dir_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::string cwd_;
};

TEST_F(ChannelTest, AnswersLikeThePageIsAnswered) {
  auto ch = serve();
  ASSERT_TRUE(ch) << ch.error().message();
  struct Case {
    const char* name;
    json request;
    json answer;
  } cases[] = {
      {"call", {{"method", "Echo"}, {"args", {800, "x"}}},
       {{"ok", true}, {"result", {{"method", "Echo"}, {"args", {800, "x"}}}}}},
      {"no args", {{"method", "Echo"}}, {{"ok", true}, {"result", {{"method", "Echo"}, {"args", json::array()}}}}},
      {"failed call", {{"method", "Nope"}, {"args", json::array()}}, {{"ok", false}, {"error", "unknown method: Nope"}}},
      {"args no list", {{"method", "Echo"}, {"args", 5}}, {{"ok", false}, {"error", "invalid call: args must be a list"}}},
      {"no method", {{"args", json::array()}},
       {{"ok", false}, {"error", "invalid call: expected {\"method\": \"...\", \"args\": [...]}"}}},
      {"open no list", {{"open", "a.vlm"}},
       {{"ok", false}, {"error", "invalid request: expected {\"open\": [...], \"cwd\": \"...\"}"}}},
  };
  for (const auto& c : cases) {
    auto a = askRunning(dir_, c.request);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    ASSERT_TRUE(a->has_value()) << c.name;
    EXPECT_EQ(**a, c.answer) << c.name;
  }
}

TEST_F(ChannelTest, HandsOverPackagesAndWorkingFolder) {
  auto ch = serve();
  ASSERT_TRUE(ch) << ch.error().message();
  auto a = askRunning(dir_, json{{"open", {"a.vlm", "/abs/b.vlm"}}, {"cwd", "/home/me"}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (json{{"ok", true}}));
  std::lock_guard lk(mu_);
  EXPECT_EQ(opened_, (std::vector<std::string>{"a.vlm", "/abs/b.vlm"}));
  EXPECT_EQ(cwd_, "/home/me");
}

TEST_F(ChannelTest, PackagesForAnotherKindOfHostAreNotTaken) {
  auto ch = serve({.host = "window"});
  ASSERT_TRUE(ch);
  auto other = askRunning(dir_, json{{"open", {"a.vlm"}}, {"cwd", "/x"}, {"host", "serve"}});
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, (json{{"ok", false}, {"error", "the running program is a window host, not a serve host"}}));
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(opened_.empty());
  }
  auto same = askRunning(dir_, json{{"open", {"a.vlm"}}, {"cwd", "/x"}, {"host", "window"}});
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((**same)["ok"], true);
  std::lock_guard lk(mu_);
  EXPECT_EQ(opened_, std::vector<std::string>{"a.vlm"});
}

TEST_F(ChannelTest, NobodyServingIsNoAnswer) {
  // No folder at all, then a socket left behind by a copy that ended.
  auto none = askRunning(dir_, json{{"method", "Echo"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  {
    auto ch = serve();
    ASSERT_TRUE(ch);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / kChannelName))) << "a stopped channel removes its socket";
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = (dir_ / kChannelName).string();
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  auto after = askRunning(dir_, json{{"method", "Echo"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->has_value());
  // The next copy takes the name over.
  auto ch = serve();
  ASSERT_TRUE(ch) << ch.error().message();
  auto ok = askRunning(dir_, json{{"method", "Echo"}});
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((**ok)["ok"], true);
}

TEST_F(ChannelTest, OneCopyServesTheFolder) {
  auto first = serve();
  ASSERT_TRUE(first);
  auto second = serve();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another copy of the program serves"), std::string::npos)
      << second.error().message();
  // The refused copy left the first one's socket alone.
  auto a = askRunning(dir_, json{{"method", "Echo"}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((**a)["ok"], true);
}

TEST_F(ChannelTest, SocketAndFolderAreOwnerOnly) {
  auto ch = serve();
  ASSERT_TRUE(ch);
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / kChannelName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(ChannelTest, AFolderOpenToOthersIsNeitherServedNorAsked) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
  EXPECT_FALSE(serve());
  EXPECT_FALSE(askRunning(dir_, json{{"method", "Echo"}}));
}

TEST_F(ChannelTest, ADeepDataFolderIsServed) {
  // Beyond the 108 bytes a socket's path may have.
  dir_ = root_ / std::string(60, 'a') / std::string(60, 'b') / "data";
  fs::create_directories(dir_.parent_path());
  fs::permissions(dir_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  auto ch = serve();
  ASSERT_TRUE(ch) << ch.error().message();
  auto a = askRunning(dir_, json{{"method", "Echo"}, {"args", {1}}});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((**a)["ok"], true);
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kChannelName)));
}

TEST_F(ChannelTest, ARequestAboveTheLimitIsRefused) {
  auto ch = serve({.requestLimit = 1024});
  ASSERT_TRUE(ch);
  auto a = askRunning(dir_, json{{"method", "Echo"}, {"args", {std::string(2000, 'x')}}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (json{{"ok", false}, {"error", "invalid call: the request is too large"}}));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ChannelTest, AStalledClientIsClosedAndBlocksNobody) {
  auto ch = serve({.ioLimit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(ch);
  // Half a request, never finished.
  int stalled = connectRaw();
  ASSERT_EQ(::send(stalled, "{\"method\":", 10, 0), 10);
  auto a = askRunning(dir_, json{{"method", "Echo"}});
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((**a)["ok"], true);
  // The server gives up on it: the connection ends without an answer.
  char buf[64];
  EXPECT_EQ(::recv(stalled, buf, sizeof buf, 0), 0);
  ::close(stalled);
}

TEST_F(ChannelTest, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
  auto ch = serve({.maxConnections = 2, .ioLimit = std::chrono::seconds(60)});
  ASSERT_TRUE(ch);
  int held[2] = {connectRaw(), connectRaw()};
  // Once both are taken, the next one hears why at once.
  bool refused = eventually([&] {
    auto a = askRunning(dir_, json{{"method", "Echo"}});
    return a && *a && **a == json{{"ok", false}, {"error", "too many calls at once"}};
  });
  EXPECT_TRUE(refused);
  for (int s : held) ::close(s);
  // Closed clients free their places.
  EXPECT_TRUE(eventually([&] {
    auto a = askRunning(dir_, json{{"method", "Echo"}});
    return a && *a && (**a)["ok"] == true;
  }));
}

}  // namespace
}  // namespace nx7::shell
