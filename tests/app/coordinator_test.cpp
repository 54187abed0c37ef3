// The program's own update on Linux: the hand-over to the coordinator, the coordinator
// (the real program in its hidden mode) putting a new image in place of a stand-in
// AppImage once its parent has exited, and the rules around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/coordinator.h"
#include "app_fakes.h"
#include "core/encoding.h"
#include "core/files.h"
#include "panel/panel.h"

extern char** environ;

namespace nx7::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string readText(const fs::path& p) { return core::readFile(p).value_or("<none>"); }

// Waits for what the processes under test do on their own; the limit only ends a
// test that went wrong, it is no measure of speed.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs argv with this environment plus extra, in folder cwd; stdout to a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const fs::path& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> a, ep;
  std::vector<std::string> args = argv;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) ep.push_back(s.data());
  ep.push_back(nullptr);
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const std::string dir = cwd.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    ::execve(a[0], a.data(), ep.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}
// Everything the child wrote and its exit code.
std::pair<std::string, int> finish(Child c) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(stage);
    fs::permissions(stage, fs::perms::owner_all);
    writeFile(image, oldImage, fs::perms(0755));
  }
  void TearDown() override {
    for (pid_t p : spawned) {
      ::kill(p, SIGKILL);
      int st;
      ::waitpid(p, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir = fs::temp_directory_path() / ("nx7-coord-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path stage = dir / "nx7-setup-test";
  fs::path image = dir / "Applications" / "NX7-ControlPanel.AppImage";
  fs::path marker = dir / "started";
  // Stand-ins: each image says who started it, so a test sees which one runs.
  std::string oldImage = "#!/bin/sh\necho old \"$APPIMAGE\" > '" + (dir / "started").string() + "'\n";
  std::string newImage = "#!/bin/sh\necho new \"$APPIMAGE\" > '" + (dir / "started").string() + "'\n";
  std::vector<pid_t> spawned;
};

TEST_F(Coordinator, OneThatDoesNotSayReadyIsKilledAndReaped) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool ready;
  };
  const std::string pidFile = (dir / "pid").string();
  const std::vector<Case> cases = {
      {"another first line", "echo $$ > " + pidFile + "\necho 'NOT READY'\nexec sleep 60\n", 20000ms, false},
      {"nothing within the limit", "echo $$ > " + pidFile + "\nexec sleep 60\n", 500ms, false},
      {"end of output", "echo $$ > " + pidFile + "\nexit 0\n", 20000ms, false},
      {"a first line beyond its limit", "echo $$ > " + pidFile + "\nhead -c 70000 /dev/zero | tr '\\0' x\necho\nexec sleep 60\n",
       20000ms, false},
      {"READY among blanks", "echo $$ > " + pidFile + "\necho '  READY \t'\nexec sleep 60\n", 20000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    const fs::path program = dir / "fake-coordinator";
    writeFile(program, "#!/bin/sh\n" + c.script, fs::perms(0755));
    writeFile(stage / "NX7-ControlPanel-2.1.0.AppImage", newImage, fs::perms(0600));
    pid_t started = 0;
    auto r = StartCoordinator(program.string(), (stage / "NX7-ControlPanel-2.1.0.AppImage").string(), c.limit, &started);
    ASSERT_TRUE(eventually([&] { return fs::exists(pidFile) && !readText(pidFile).empty(); }));
    const pid_t pid = std::stoi(readText(pidFile));
    if (c.ready) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(started, pid);
      EXPECT_FALSE(gone(pid));
      spawned.push_back(pid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "could not prepare the update; the Control Panel is still open");
      EXPECT_TRUE(gone(pid)) << "the coordinator still runs";
    }
  }
}

TEST_F(Coordinator, ItIsStartedInTheStagingFolderWithTheInstallerAndThisProcess) {
  const fs::path program = dir / "fake-coordinator";
  const fs::path seen = dir / "seen";
  writeFile(program,
            "#!/bin/sh\necho \"$1|$(pwd)|$NX7_INSTALLER_NAME|$NX7_PARENT_PID|$PPID\" > '" + seen.string() +
                "'\necho READY\nexec sleep 60\n",
            fs::perms(0755));
  pid_t started = 0;
  ASSERT_TRUE(StartCoordinator(program.string(), (stage / "NX7-ControlPanel-2.1.0.AppImage").string(), 20s, &started));
  spawned.push_back(started);
  const std::string me = std::to_string(::getpid());
  EXPECT_EQ(readText(seen), std::string(kCoordinatorMode) + "|" + fs::canonical(stage).string() +
                                "|NX7-ControlPanel-2.1.0.AppImage|" + me + "|" + me + "\n");
}

#ifdef NX7_BIN
// The real program in its hidden mode, run directly: an id that does not name its
// own parent is refused before anything is said or touched.
TEST_F(Coordinator, AnIdThatIsNotItsParentIsRefused) {
  writeFile(stage / "NX7-ControlPanel-2.1.0.AppImage", newImage, fs::perms(0600));
  Child other = spawn({"/bin/sleep", "60"}, {}, dir);
  spawned.push_back(other.pid);
  Child ended = spawn({"/bin/true"}, {}, dir);
  finish(ended);  // reaped: its id is free for anyone
  struct Case {
    const char* name;
    std::string pid;
  };
  const std::vector<Case> cases = {
      {"a live process that is not the parent", std::to_string(other.pid)},
      {"a process that has ended", std::to_string(ended.pid)},
      {"init", "1"},
      {"not a number", "12ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, code] = finish(spawn({NX7_BIN, kCoordinatorMode},
                                    {std::string("APPIMAGE=") + image.string(), "NX7_PARENT_PID=" + c.pid,
                                     "NX7_INSTALLER_NAME=NX7-ControlPanel-2.1.0.AppImage"},
                                    stage));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(readText(image), oldImage);
    EXPECT_TRUE(fs::exists(stage / "NX7-ControlPanel-2.1.0.AppImage"));
  }
  ::close(other.out);
}

// Started by this process, it says READY and then waits: nothing is replaced while
// its parent runs.
TEST_F(Coordinator, WhileItsParentRunsNothingIsReplaced) {
  writeFile(stage / "NX7-ControlPanel-2.1.0.AppImage", newImage, fs::perms(0600));
  ::setenv("APPIMAGE", image.c_str(), 1);
  pid_t started = 0;
  auto r = StartCoordinator(NX7_BIN, (stage / "NX7-ControlPanel-2.1.0.AppImage").string(), 20s, &started);
  ::unsetenv("APPIMAGE");
  ASSERT_TRUE(r) << r.error().message();
  spawned.push_back(started);
  EXPECT_FALSE(gone(started));
  EXPECT_EQ(readText(image), oldImage);
  EXPECT_FALSE(fs::exists(image.string() + ".old"));
  EXPECT_TRUE(fs::exists(stage / "NX7-ControlPanel-2.1.0.AppImage"));
}

// A stand-in parent starts the real coordinator and exits when told; only then is the
// stand-in AppImage replaced and the new one started.
struct Handover {
  const char* name;
  std::string staged;   // the verified image's bytes
  bool strayFile;       // another file in the staging folder
  std::string running;  // the image in place afterwards: "new" or "old"
  std::string startedBy;
  bool oldKept;
};

TEST_F(Coordinator, ReplacesTheImageOnlyAfterItsParentExited) {
  const std::vector<Handover> cases = {
      {"a working image", newImage, false, "new", "new", true},
      {"a stray file keeps the staging folder", newImage, true, "new", "new", true},
      // Not a program at all: the previous one is put back and started again.
      {"an image that cannot run", "not a program\n", false, "old", "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    SetUp();
    const fs::path out = dir / "coordinator.out";
    const fs::path go = dir / "go";
    writeFile(stage / "NX7-ControlPanel-2.1.0.AppImage", c.staged, fs::perms(0600));
    if (c.strayFile) writeFile(stage / "notes.txt", "mine", fs::perms(0600));
    const std::string parent =
        "NX7_PARENT_PID=$$ NX7_INSTALLER_NAME=NX7-ControlPanel-2.1.0.AppImage \"$COORDINATOR\" " +
        std::string(kCoordinatorMode) + " > \"$OUT\" &\n" +
        "while ! grep -q READY \"$OUT\" 2>/dev/null; do sleep 0.05; done\n"
        "while [ ! -e \"$GO\" ]; do sleep 0.05; done\n"
        "exit 0\n";
    Child sh = spawn({"/bin/sh", "-c", parent},
                     {std::string("COORDINATOR=") + NX7_BIN, "OUT=" + out.string(), "GO=" + go.string(),
                      "APPIMAGE=" + image.string()},
                     stage);
    ASSERT_TRUE(eventually([&] { return readText(out) == "READY\n"; })) << readText(out);
    // The parent still runs: the image it runs from is untouched.
    EXPECT_EQ(readText(image), oldImage);
    EXPECT_FALSE(fs::exists(marker));
    writeFile(go, "", fs::perms(0600));
    auto [said, code] = finish(sh);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !readText(marker).empty(); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(stage / "NX7-ControlPanel-2.1.0.AppImage"); }));
    // The started copy sets its own $APPIMAGE: none is handed down.
    EXPECT_EQ(readText(marker), c.startedBy + " \n");
    EXPECT_EQ(readText(image), c.running == "new" ? c.staged : oldImage);
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::exists(image.string() + ".old"), c.oldKept);
    if (c.oldKept) EXPECT_EQ(readText(image.string() + ".old"), oldImage);
    // Only the coordinator's own file goes; the folder goes when nothing else is in it.
    EXPECT_EQ(fs::exists(stage), c.strayFile);
    if (c.strayFile) EXPECT_EQ(readText(stage / "notes.txt"), "mine");
    // Nothing else was left in the image's folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(image.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> kept = {"NX7-ControlPanel.AppImage", "NX7-ControlPanel.AppImage.old"};
    const std::vector<std::string> alone = {"NX7-ControlPanel.AppImage"};
    EXPECT_EQ(names, c.oldKept ? kept : alone);
  }
}
#endif

TEST(ReplaceableImage, OnlyAnAppImageOfThisBuildReplacesItself) {
  const fs::path dir = fs::temp_directory_path() / ("nx7-image-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  writeFile(dir / "NX7.AppImage", "x", fs::perms(0755));
  struct Case {
    const char* name;
    bool selfUpdate;
    std::optional<std::string> appImage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"turned off by the build", false, (dir / "NX7.AppImage").string(), kPackagedUpdates},
      {"not from an AppImage", true, std::nullopt, kNotAppImage},
      {"a relative path", true, "NX7.AppImage", kNotAppImage},
      {"no such file", true, (dir / "gone.AppImage").string(), kNotAppImage},
      {"a folder", true, dir.string(), kNotAppImage},
      {"an AppImage", true, (dir / "NX7.AppImage").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplaceableImage(c.selfUpdate, c.appImage ? c.appImage->c_str() : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.appImage);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  fs::remove_all(dir);
}

TEST(MakerPages, OnlyTheMakersOwnAddressesOpen) {
  struct Case {
    std::string address;
    bool opens;
  };
  const std::vector<Case> cases = {
      {NX7_MAKER_SITE, true},
      {std::string(NX7_MAKER_SITE) + "support/nx7", true},
      {std::string(NX7_MAKER_SITE_ALT) + "downloads", true},
      {std::string(NX7_MAKER_DOWNLOADS) + "nx7/NX7-ControlPanel-2.1.0.AppImage", true},
      {"http://www.velmora.com/", false},
      {"https://www.velmora.com.example.test/", false},
      {"https://www.velmora.com", false},
      {"https://example.test/?https://www.velmora.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMakerPage(c.address), c.opens) << c.address;
}

class AppUpdateMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::unsetenv("APPIMAGE");
    app.setEmitFn([](const std::string&, const json&) {});
    app.startup(&shell, {}, dir / "data");
  }
  void TearDown() override {
    app.shutdown();
    ::unsetenv("TMPDIR");
    ::unsetenv("APPIMAGE");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir = fs::temp_directory_path() / ("nx7-appmethods-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  testing::FakeDialogs dialogs;
  testing::FakeShell shell;
  App app{backend::makeSim(), dialogs};
};

TEST_F(AppUpdateMethods, TheMockupOffersItsReleaseAndOnlyAnAppImageInstallsIt) {
  auto check = app.call("CheckAppUpdate", json::array());
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ((*check)["current"], "2.0.0");
  EXPECT_EQ((*check)["appNewer"], true);
  const std::string page = (*check)["appPage"];
  EXPECT_TRUE(page.ends_with(".AppImage")) << page;

  // Built from source or installed from the package: no replacing itself.
  auto r = app.call("OpenAppInstaller", json::array({page}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotAppImage);
  EXPECT_EQ(shell.quits, 0);

  // Other addresses are refused; the offered one and the maker's are not (they would
  // open a browser here, so only the refusal is tried).
  auto refused = app.call("OpenDownloadPage", json::array({"https://example.test/NX7.AppImage"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to open https://example.test/NX7.AppImage");

  app.call("SetSim", json::array({"noappupdate", true}));
  auto none = app.call("CheckAppUpdate", json::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["appNewer"], false);
  EXPECT_EQ((*none)["appPage"], "");
  // The offer is gone with it.
  auto again = app.call("OpenDownloadPage", json::array({page}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "refusing to open " + page);
}

TEST_F(AppUpdateMethods, FromAnAppImageTheVerifiedImageGoesToTheCoordinatorAndTheProgramQuits) {
  // The running "AppImage" is a stand-in that plays its coordinator: it notes how it
  // was started and says READY.
  const fs::path image = dir / "apps" / "NX7-ControlPanel.AppImage";
  const fs::path seen = dir / "seen";
  writeFile(image,
            "#!/bin/sh\necho \"$1|$NX7_INSTALLER_NAME|$NX7_PARENT_PID\" > '" + seen.string() +
                "'\nsha256sum \"$NX7_INSTALLER_NAME\" >> '" + seen.string() + "'\necho READY\n",
            fs::perms(0755));
  ::setenv("APPIMAGE", image.c_str(), 1);
  auto check = app.call("CheckAppUpdate", json::array());
  ASSERT_TRUE(check) << check.error().message();
  auto r = app.call("OpenAppInstaller", json::array({(*check)["appPage"]}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shell.quits, 1);
  const std::string text = readText(seen);
  EXPECT_TRUE(text.starts_with(std::string(kCoordinatorMode) + "|NX7-ControlPanel-2.1.0.AppImage|" +
                               std::to_string(::getpid()) + "\n"))
      << text;
  // The staged file is the one the catalog describes.
  auto bytes = app.panel()->backend().DownloadApp(core::Context::background(), app.panel()->UpdateSource(),
                                                  (*check)["appPage"], 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_NE(text.find(core::sha256Hex(*bytes)), std::string::npos) << text;
}

TEST_F(AppUpdateMethods, TheFirstRunOfTheNewImageRemovesTheReplacedOne) {
  const fs::path image = dir / "apps" / "NX7-ControlPanel.AppImage";
  writeFile(image, "new", fs::perms(0755));
  writeFile(image.string() + ".old", "old", fs::perms(0755));
  ::setenv("APPIMAGE", image.c_str(), 1);
  testing::FakeDialogs d;
  testing::FakeShell s;
  {
    App second{backend::makeSim(), d};
    second.setEmitFn([](const std::string&, const json&) {});
    second.startup(&s, {}, dir / "data2");
    second.shutdown();
  }
  EXPECT_FALSE(fs::exists(image.string() + ".old"));
  EXPECT_EQ(readText(image), "new");
}

}  // namespace
}  // namespace nx7::app
