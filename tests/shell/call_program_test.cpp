// The program's command line against a running copy in browser mode with the
// mockup: --version, --help, --call with each exit code, the busy rule and a race
// with the page, and a second --serve start handing its packages over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "core/records.h"
#include "eventually.h"

extern char** environ;

namespace nx7::shell {
namespace {

namespace fs = std::filesystem;
using nx7::testing::eventually;

struct Ran {
  int rc = -1;
  std::string out, err;
};

class CallProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = fs::temp_directory_path() / ("nx7-call-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config_);
    fs::create_directories(config_ / "tmp");
    fs::permissions(config_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    stopServe();
    fs::remove_all(config_);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("TMPDIR=") || v.starts_with("DISPLAY=") ||
          v.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      e.emplace_back(v);
    }
    e.push_back("XDG_CONFIG_HOME=" + config_.string());
    e.push_back("TMPDIR=" + (config_ / "tmp").string());
    return e;
  }

  // Starts the program; its stdout and stderr come back through pipes.
  pid_t spawn(const std::vector<std::string>& args, int& outFd, int& errFd, const fs::path& cwd = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argvText{NX7_BIN};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envText = env();
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, NX7_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
  }

  // Runs the program to its end.
  Ran run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    int outFd, errFd;
    pid_t pid = spawn(args, outFd, errFd, cwd);
    Ran r;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  Ran call(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sim", "--call"});
    return run(args);
  }

  // `--serve --sim` in the background; its address and token from its first line.
  void startServe() {
    int errFd;
    servePid_ = spawn({"--serve", "--sim", "--listen", "127.0.0.1:0"}, serveOut_, errFd);
    ::close(errFd);
    std::string seen;
    std::smatch m;
    static const std::regex address(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    while (!std::regex_search(seen, m, address)) {
      char buf[512];
      ssize_t n = ::read(serveOut_, buf, sizeof buf);
      ASSERT_GT(n, 0) << "the program ended before printing its address: " << seen;
      seen.append(buf, static_cast<size_t>(n));
    }
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }

  void stopServe() {
    if (servePid_ <= 0) return;
    ::kill(servePid_, SIGTERM);
    int status = 0;
    ::waitpid(servePid_, &status, 0);
    ::close(serveOut_);
    servePid_ = -1;
  }

  // A call as the page makes it.
  json pageCall(const std::string& method, const json& args = json::array()) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    auto r = cli.Post("/api/call", {{"Authorization", "Bearer " + token_}},
                      json{{"method", method}, {"args", args}}.dump(), "application/json");
    if (!r) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(r->body);
  }

  json status() {
    Ran r = call({"GetStatus"});
    EXPECT_EQ(r.rc, 0) << r.err;
    return json::parse(r.out);
  }

  // Opens the mockup's USB panel.
  void connectPanel() {
    Ran devices = call({"Devices"});
    ASSERT_EQ(devices.rc, 0) << devices.err;
    std::string id;
    for (const auto& card : json::parse(devices.out)) {
      if (card["conn"] == "usb") id = card["id"];
    }
    ASSERT_FALSE(id.empty()) << devices.out;
    Ran r = call({"ConnectDevice", json(id).dump()});
    ASSERT_EQ(r.rc, 0) << r.err;
  }

  fs::path config_;
  pid_t servePid_ = -1;
  int serveOut_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST_F(CallProgramTest, VersionAndHelpNeedNoWindowNorDataFolder) {
  Ran v = run({"--version"});
  EXPECT_EQ(v.rc, 0) << v.err;
  EXPECT_EQ(v.out, "NX7 Control Panel 2.0.0\n");
  Ran h = run({"--help"});
  EXPECT_EQ(h.rc, 0) << h.err;
  for (const char* option : {"--sim", "--serve", "--listen", "--serial", "--call", "--version", "--help"}) {
    EXPECT_NE(h.out.find(std::string("  ") + option + " "), std::string::npos) << option << " missing in\n" << h.out;
  }
  EXPECT_NE(h.out.find("  --alpaca[=HOST:PORT] "), std::string::npos) << h.out;
  EXPECT_FALSE(fs::exists(config_ / "Velmora")) << "neither may make the data folder";
}

TEST_F(CallProgramTest, AnAlpacaAddressThatCannotServeIsRefusedAtOnce) {
  struct Case {
    const char* arg;
    const char* says;
  };
  for (const auto& k : std::vector<Case>{{"--alpaca=127.0.0.1:80", "port 80"},
                                         {"--alpaca=nonsense", "expected HOST:PORT"},
                                         {"--alpaca=127.0.0.1:70000", "expected HOST:PORT"}}) {
    Ran r = run({"--sim", "--serve", k.arg});
    EXPECT_EQ(r.rc, 2) << k.arg;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << k.arg << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(config_ / "Velmora")) << "nothing started";
}

TEST_F(CallProgramTest, NothingRunningIsExitTwo) {
  Ran r = call({"GetStatus"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("is not running"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(config_ / "Velmora" / "NX7-ControlPanel-mockup" / "logs")) << "it started nothing";
}

TEST_F(CallProgramTest, EachOutcomeHasItsExitCode) {
  startServe();
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;  // "" when nothing, else a text it holds
    std::string err;
  } cases[] = {
      {{"GetStatus"}, 0, "\"busy\":\"\"", ""},
      {{"Info"}, 0, "\"version\":\"2.0.0\"", ""},
      {{"Nope"}, 1, "", "unknown method: Nope"},
      {{"SetBrightness", "\"bright\""}, 1, "", "SetBrightness: argument 1 must be an integer"},
      {{"SetBrightness"}, 1, "", "SetBrightness: missing argument 1"},
      {{"SetBrightness", "800"}, 1, "", "not connected"},
      {{"SetBrightness", "bright"}, 1, "", "argument 1 of --call is no JSON value: bright"},
  };
  for (const auto& c : cases) {
    Ran r = call(c.args);
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.rc, c.rc) << name << "\n" << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << name;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << name << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\n" << r.err;
    }
  }
  // The real program's folder is another: nothing runs there.
  Ran real = run({"--call", "GetStatus"});
  EXPECT_EQ(real.rc, 2) << real.err;
}

TEST_F(CallProgramTest, ACallWhileBusyGetsTheBusyText) {
  startServe();
  connectPanel();
  auto calibration = std::async(std::launch::async, [&] { return pageCall("Calibrate"); });
  ASSERT_TRUE(eventually([&] { return status()["busy"] == "calibration"; }));
  Ran r = call({"OpenCover"});
  ASSERT_EQ(calibration.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the calibration ended before the call was made";
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "wait — calibration in progress\n");
  // Stop is never refused.
  Ran stop = call({"Stop"});
  EXPECT_EQ(stop.rc, 0) << stop.err;
  calibration.get();
}

TEST_F(CallProgramTest, StopFromAScriptRacesTheCoverOpeningFromThePage) {
  startServe();
  connectPanel();
  auto open = std::async(std::launch::async, [&] { return pageCall("OpenCover"); });
  Ran stop = call({"Stop"});
  json opened = open.get();
  EXPECT_EQ(stop.rc, 0) << stop.err;
  EXPECT_EQ(stop.out, "null\n");
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  // Whichever came first, the cover ends at rest and the program answers both sides.
  EXPECT_TRUE(eventually([&] { return status()["moving"] == false; }));
  EXPECT_EQ(pageCall("GetStatus")["ok"], true);
  EXPECT_EQ(status()["busy"], "");
}

TEST_F(CallProgramTest, ASecondServeStartHandsItsPackagesOver) {
  startServe();
  fs::path work = config_ / "work";
  fs::create_directories(work);
  std::ofstream(work / "broken.vlm") << "not a package";
  Ran second = run({"--serve", "--sim", "broken.vlm"}, work);
  EXPECT_EQ(second.rc, 0) << second.err;
  EXPECT_NE(second.out.find("running already"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("#token="), std::string::npos) << "the second start served nothing";
  // The running copy opened it relative to the second start's folder.
  const std::string expected = "ERROR opening " + (work / "broken.vlm").string() + ": ";
  fs::path logs = config_ / "Velmora" / "NX7-ControlPanel-mockup" / "logs";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(logs, ec)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(expected) != std::string::npos) return true;
    }
    return false;
  })) << expected;
}

}  // namespace
}  // namespace nx7::shell
