/*
 * Drives a whole App on the simulated backend through its public calls, and checks the answers,
 * the emitted events, the activity log and the files left on disk. The AppTest fixture gives each
 * test a folder of its own and records events from before startup, so notices raised while
 * starting are caught too. Tests prepare files first, then call start(), then use app.call with a
 * method name and a JSON array, much as the page would. Events can arrive from other threads, so
 * the recorded list is read under its mutex. The last test builds its own App, because it has to
 * destroy it while a reconnect is running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "app/app.h"
#include "app_fakes.h"
#include "app/platform.h"
#include "backend/sim/sim.h"
#include "core/files.h"
#include "keys/signing.h"
#include "tools/pack/pack.h"
#include "panel/fakes.h"
#include "panel/install.h"
#include "panel/panel.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

// Builds a system package in memory from the default Info and demo images and signs it with the
// test key. The mockup trusts that key, so the package loads where a file of plain filler is
// refused. Its version shows up as 2.1.0 in the tests below.
std::string signedPackage() {
  pack::Info info;
  return pack::SystemPackage(info, pack::DemoImages(info), testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"),
                             testkeys::kTestKeyID);
}

using testing::FakeDialogs;
using testing::FakeShell;


// The App is constructed with the fixture but not started, which leaves a test free to lay out the
// data folder beforehand.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all clears what a killed run with
    // the same id may have left.
    dir = fs::temp_directory_path() / ("nx7-app-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Set before startup, otherwise notices raised during startup would be missed.
    app.setEmitFn([this](const std::string& name, const json& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, payload);
    });
  }
  void TearDown() override {
    // Shut down before the folder goes, so the app is not still writing into it. Some tests have
    // already called shutdown themselves, so a second call has to be harmless.
    app.shutdown();
    fs::remove_all(dir);
  }
  void start(std::vector<std::string> args = {}, std::optional<fs::path> data = std::nullopt) {
    // No value means the usual data folder. An empty path is a value of its own, passed on as it
    // is, and means running without a data folder.
    app.startup(&shell, args, data ? *data : dir / "data");
  }
  std::vector<std::string> notices() {
    // Returns a copy made under the lock, so callers can compare it while the app goes on
    // emitting. A caller must not hold mu already, since std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events) {
      if (n == "notice") out.push_back(p.get<std::string>());
    }
    return out;
  }
  // The filler is no valid package, so a touched .vlm gets as far as being read and then fails.
  // The size serves the limit tests.
  void touch(const fs::path& p, size_t size = 10) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }

  // Declared before the app, which emits while it shuts down.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  fs::path dir;
  FakeDialogs dialogs;
  FakeShell shell;
  App app{backend::makeSim(), dialogs};
};

TEST_F(AppTest, InfoHasExactlyTheDocumentedMembers) {
  start();
  auto info = app.call("Info", json::array());
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : info->items()) keys.push_back(k);
  // Comparing vectors also fixes the order, so a member added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "backend", "sim", "dataDir", "os", "defaultRepository",
                                            "trust", "edition", "appUpdate"}));
  // The test program is no AppImage: a newer version comes from the download page.
  EXPECT_EQ((*info)["appUpdate"], App::appUpdateMode());
  EXPECT_NE((*info)["appUpdate"], "replace");
  EXPECT_EQ((*info)["version"], "2.0.0");
  EXPECT_EQ((*info)["backend"], "sim");
  EXPECT_EQ((*info)["sim"], true);
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["edition"], "");
  // The mockup says which key it trusts beyond the production store, so its packages
  // never pass for released ones.
  EXPECT_EQ((*info)["trust"].dump(),
            R"({"production":null,"development":false,"local":["vlm-nx7-test-1"],)"
            R"("sources":{"vlm-nx7-test-1":"tests/keys/vlm-nx7-test-1.pub"}})");
}

// An install the program was killed in: the journal holds its begin record only.
TEST_F(AppTest, AnInstallLeftUnfinishedIsReportedOnceAtTheNextStart) {
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // Set explicitly so the umask has no say: a data folder that others can write to is not used,
  // and then the journal in it would not count.
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  // The second install has begin and end records and is complete. The unfinished one stands before
  // it, so records have to be paired by id; looking at the last line alone would find nothing to
  // report.
  std::ofstream(data / panel::Journal::kFile)
      << R"({"record":"begin","id":"1767370000000-1","time":"2027-01-02T17:00:00Z","package":"nx7-system-1.2.0.0.vlm",)"
         R"("board":"panel","panel_before":"1.1.4.0","module_before":"2.0.1","route":"usb","card":"panel:E6614C311B7A8F2D",)"
         R"("serial":"E6614C311B7A8F2D"})"
      << "\n"
      << R"({"record":"begin","id":"1767370000000-2","package":"old.vlm","board":"module","module_before":"1.9.0"})" << "\n"
      << R"({"record":"end","id":"1767370000000-2","ok":true,"outcome":"Installed and verified"})" << "\n";
  start({}, data);
  const std::string text =
      "An install of the panel firmware (package nx7-system-1.2.0.0.vlm, panel 1.1.4.0, serial E6614C311B7A8F2D) did "
      "not finish: the program closed during it. Open the panel and read its version; if it does not start, use "
      "Recovery.";
  EXPECT_EQ(notices(), std::vector<std::string>{text});
  // The notice text is also logged, exactly once and as a warning, so it survives the page being
  // closed.
  auto lines = app.log().lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" WARN " + text); }),
            1);
  // The first app has to be finished with the folder before a second one starts on it.
  app.shutdown();

  // The next start has nothing to say.
  std::mutex nmu;
  // Declared before the second app, like its mutex, because the emitter refers to both for as long
  // as that app lives.
  std::vector<std::string> again;
  FakeDialogs d;
  App next{backend::makeSim(), d};
  next.setEmitFn([&](const std::string& name, const json& payload) {
    std::lock_guard lk(nmu);
    if (name == "notice") again.push_back(payload.get<std::string>());
  });
  next.startup(&shell, {}, data);
  {
    std::lock_guard lk(nmu);
    EXPECT_TRUE(again.empty()) << again.front();
  }
  // Neither a notice nor a warning may come back: the first start has to leave a trace on disk
  // that the install was reported.
  for (const auto& l : next.log().lines()) EXPECT_EQ(l.find(" WARN "), std::string::npos) << l;
  next.shutdown();
}

TEST_F(AppTest, ManyUnfinishedInstallsGiveAHandfulOfNoticesAndALineEach) {
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream out(data / panel::Journal::kFile);
    for (int i = 0; i < 9; ++i) {
      // Nine begin records without an end, in the order k-0 to k-8.
      out << R"({"record":"begin","id":"k-)" << i << R"(","package":"p)" << i << R"(.vlm","board":"panel"})" << "\n";
    }
  }
  start({}, data);
  auto shown = notices();
  // Five notices for nine installs: one summary, then the four newest. The summary speaks of 9 - 4
  // = 5 older ones, p0 to p4.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], "5 older installs did not finish either; the activity log lists them.");
  for (int i = 5; i < 9; ++i) {
    // The summary takes index 0, so p5 is at shown[1] and p8 at shown[4].
    EXPECT_NE(shown[i - 4].find("(package p" + std::to_string(i) + ".vlm)"), std::string::npos) << shown[i - 4];
  }
  auto lines = app.log().lines();
  // The cap applies to notices alone; the log has one warning for each of the nine, including
  // those the summary merely counts.
  for (int i = 0; i < 9; ++i) {
    const std::string about = "(package p" + std::to_string(i) + ".vlm)";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(" WARN ") != std::string::npos && l.find(about) != std::string::npos; }),
              1)
        << about;
  }
}

TEST_F(AppTest, DataFolderAndTitleFollowTheBackend) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME wins while it is set; after it is unset the path is built from HOME plus
  // .config. The mockup's suffix keeps its data apart from the real program's.
  EXPECT_EQ(platform::dataFolder("real"), fs::path("/cfg/Velmora/NX7-ControlPanel"));
  EXPECT_EQ(platform::dataFolder("sim"), fs::path("/cfg/Velmora/NX7-ControlPanel-mockup"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(platform::dataFolder("real"), fs::path("/home/u/.config/Velmora/NX7-ControlPanel"));
  EXPECT_EQ(App::title("real"), "Velmora · NX7 Control Panel v2.0.0");
  EXPECT_EQ(App::title("sim"), "Velmora · NX7 Control Panel v2.0.0 (mockup)");
}

TEST_F(AppTest, EveryMethodIsServedAndAnswersWithItsOwnTexts) {
  start();
  EXPECT_EQ(app.call("Nope", json::array()).error().message(), "unknown method: Nope");
  EXPECT_EQ(App::unavailableMethods(), std::vector<std::string>{});
  EXPECT_EQ(app.call("Flash", json::array({false})).error().message(), "Connect a panel first.");
  EXPECT_EQ(app.call("OpenCover", json::array()).error().message(), "not connected");
  // Arguments are checked before the connection: with no panel open, a wrong type is still
  // reported as such and not as "not connected".
  EXPECT_EQ(app.call("LightOn", json::array({"bright", false})).error().message(),
            "LightOn: argument 1 must be an integer");
  EXPECT_EQ(app.call("LightOn", json::array({100})).error().message(), "LightOn: missing argument 2");
  // JSON null passes for an empty argument list.
  auto status = app.call("GetStatus", nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_TRUE(app.call("Device", json::array())->is_null());
  EXPECT_TRUE(app.call("SimControls", json::array())->is_array());
  EXPECT_TRUE(app.call("Quit", json::array()));
  EXPECT_EQ(shell.quits, 1);
}

TEST_F(AppTest, StartLineIsRecordedToMemoryAndTheDailyFile) {
  start();
  auto lines = app.log().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" INFO NX7 Control Panel 2.0.0 started (sim backend)"), std::string::npos);
  fs::path logs = dir / "data" / "logs";
  ASSERT_TRUE(fs::is_directory(logs));
  auto files = std::distance(fs::directory_iterator(logs), fs::directory_iterator());
  // With exactly one file in the folder, taking the first directory entry below is unambiguous.
  EXPECT_EQ(files, 1);
  auto file = fs::directory_iterator(logs)->path();
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(logs.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The app is still running, so a complete line has to be readable in the file without waiting
  // for shutdown.
  EXPECT_EQ(core::readFile(file)->back(), '\n');
}

TEST_F(AppTest, InMemoryLogKeepsTheLast5000Lines) {
  start({}, fs::path());  // no data folder: memory only
  // The start line plus these 5000 make 5001, one over the cap, so the oldest is dropped.
  for (int i = 1; i <= 5000; ++i) app.log().record("INFO line " + std::to_string(i));
  auto lines = app.log().lines();
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_NE(lines.front().find("INFO line 1"), std::string::npos);  // the start line was dropped
  EXPECT_TRUE(lines.back().ends_with("INFO line 5000"));
  app.log().record("INFO line 5001");
  lines = app.log().lines();
  EXPECT_TRUE(lines.front().ends_with("INFO line 2"));
}

TEST_F(AppTest, UnwritableLogFolderGivesOneNoticeAndKeepsLinesInMemory) {
  // A regular file in the way fails for root as well, which a folder with its permissions removed
  // would not.
  touch(dir / "blocker");
  start({}, dir / "blocker" / "data");  // a folder below a file can never be made
  app.log().record("INFO second");
  app.log().record("INFO third");
  app.shutdown();
  // The notice comes from its own task; shutdown does not wait for it, so poll.
  for (int i = 0; i < 200 && notices().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto n = notices();
  // Several lines fail to reach the file but one notice is shown.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].starts_with("The log file could not be written ("));
  EXPECT_TRUE(n[0].ends_with("). The panel keeps working; Save support log still works."));
  // The start line, "second" and "third".
  EXPECT_EQ(app.log().lines().size(), 3u);
}

TEST_F(AppTest, CommandLinePackagesByExtension) {
  // Of the five arguments two count as packages. The extension is compared without regard to case,
  // has to be the last one (.vlm.bak is not), and has to belong to the file itself, not to its
  // folder (pkg.vlm/readme is not). The rest are passed over without a notice.
  touch(dir / "pkg" / "FW.VLM");
  touch(dir / "pkg" / "fw.vlm.bak");
  touch(dir / "pkg.vlm" / "readme");
  touch(dir / "pkg" / "notes.txt");
  // One byte over the limit of 8388608, so it is refused for its size rather than its contents.
  touch(dir / "pkg" / "big.vlm", 8388609);
  start({(dir / "pkg" / "FW.VLM").string(), (dir / "pkg" / "fw.vlm.bak").string(),
         (dir / "pkg.vlm" / "readme").string(), (dir / "pkg" / "notes.txt").string(),
         (dir / "pkg" / "big.vlm").string()});
  auto n = notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], "Could not open FW.VLM: not a VLM firmware package (neither a USTAR .vlm nor a legacy ZIP .vlm)");
  EXPECT_EQ(n[1], "Could not open big.vlm: big.vlm is too large");
  bool logged = false;
  // The notice gives just the file name, while the log keeps the full path.
  for (auto& l : app.log().lines()) logged |= l.find("ERROR opening " + (dir / "pkg" / "big.vlm").string()) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AppTest, SecondStartShowsTheWindowAndResolvesRelativePaths) {
  start();
  // No arguments: the window is shown and nothing is opened.
  app.secondInstance({}, dir.string());
  EXPECT_EQ(shell.shown, 1);
  touch(dir / "two" / "p.vlm");
  // The relative name is resolved against the folder handed over by the second start, not the
  // working directory of the running app.
  app.secondInstance({"p.vlm"}, (dir / "two").string());
  EXPECT_EQ(shell.shown, 2);
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0], "Could not open p.vlm: not a VLM firmware package (neither a USTAR .vlm nor a legacy ZIP .vlm)");

  // A package the mockup trusts loads and reaches the page as the package event.
  {
    std::ofstream(dir / "two" / "NX7-System.vlm", std::ios::binary) << signedPackage();
  }
  app.secondInstance({"NX7-System.vlm"}, (dir / "two").string());
  // Held to the end of the test, so no call that emits may follow: the emitter takes the same
  // mutex. The lock is gone again before TearDown shuts the app down.
  std::lock_guard lk(mu);
  ASSERT_EQ(events.back().first, "package");
  EXPECT_EQ(events.back().second["name"], "NX7-System.vlm");
  EXPECT_EQ(events.back().second["version"], "2.1.0");
}

TEST_F(AppTest, ChoosePackageLoadsTheChosenFileAndCancelIsNoError) {
  start();
  dialogs.openPath = "";
  auto cancelled = app.call("ChoosePackage", json::array());
  // A cancelled dialog is a success with a null value, so the page can tell it from a failure.
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_TRUE(cancelled->is_null());
  // The size limit is handed to the dialog as well as being enforced on the file read afterwards.
  EXPECT_EQ(dialogs.opened, std::vector<std::string>{"Choose an NX7 firmware package | VLM firmware (*.vlm) | *.vlm | 8388608"});

  touch(dir / "big.vlm", 8388609);
  dialogs.openPath = (dir / "big.vlm").string();
  auto big = app.call("ChoosePackage", json::array());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "big.vlm is too large");

  {
    std::ofstream(dir / "chosen.vlm", std::ios::binary) << signedPackage();
  }
  dialogs.openPath = (dir / "chosen.vlm").string();
  auto v = app.call("ChoosePackage", json::array());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["name"], "chosen.vlm");
  EXPECT_EQ((*v)["system"], true);
  // The chosen package stays loaded: Package repeats the same view, and the recovery image is
  // named from its version and file name.
  EXPECT_EQ(*app.call("Package", json::array()), *v);
  EXPECT_EQ(*app.call("RecoveryImage", json::array()), "2.1.0 (chosen.vlm)");
}

TEST_F(AppTest, PanelRecoveryIsServed) {
  start();
  auto unavailable = App::unavailableMethods();
  EXPECT_EQ(std::count(unavailable.begin(), unavailable.end(), "Recover"), 0);
  // Nothing has been chosen yet, so the call is served but stops at the missing image, before any
  // device is needed.
  auto r = app.call("Recover", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "choose a .vlm file with a recovery image first (packages from firmware 1.0.15 on; older .vlm files have none)");
}

TEST_F(AppTest, CloseGuardKeepsTheWindowDuringCalibration) {
  start();
  // Taking the busy mark stands in for a running calibration; beforeClose looks at the mark, so no
  // panel is needed. The release has to name the same mark, and closing is allowed again straight
  // after it.
  ASSERT_TRUE(app.panel()->acquire(panel::kBusyCalibration));
  EXPECT_FALSE(app.beforeClose());
  EXPECT_EQ(notices(), std::vector<std::string>{"Wait until the calibration has finished before closing."});
  app.panel()->release(panel::kBusyCalibration);
  EXPECT_TRUE(app.beforeClose());
}

TEST_F(AppTest, CloseGuardKeepsTheWindowDuringAModuleRecovery) {
  start();
  // The same guard with another mark, which shows that the notice text follows from the operation
  // holding it.
  ASSERT_TRUE(app.panel()->acquire(panel::kBusyModuleRecovery));
  EXPECT_FALSE(app.beforeClose());
  EXPECT_EQ(notices(), std::vector<std::string>{"Wait until the module recovery has finished before closing."});
  app.panel()->release(panel::kBusyModuleRecovery);
  EXPECT_TRUE(app.beforeClose());
}

TEST_F(AppTest, TheMockupsModuleIsRecoveredThroughTheBoundMethods) {
  start();
  auto none = app.call("ModulePorts", json::array());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, json::array());
  // The simulated port appears after this switch; before it the list is an empty array and not an
  // error.
  ASSERT_TRUE(app.call("SetSim", json::array({"espport", true})));
  auto ports = app.call("ModulePorts", json::array());
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0]["vid"], "303A");
  const std::string port = (*ports)[0]["name"].get<std::string>();
  {
    std::ofstream(dir / "chosen.vlm", std::ios::binary) << signedPackage();
  }
  dialogs.openPath = (dir / "chosen.vlm").string();
  // RecoverModule takes its image from the loaded package, so the choice has to come first.
  ASSERT_TRUE(app.call("ChoosePackage", json::array()));
  auto r = app.call("RecoverModule", json::array({port, false}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["moduleResult"], "Installed and verified");
  // The answer names a snapshot file, which has to exist on disk by the time the call returns.
  EXPECT_TRUE(fs::exists((*r)["snapshot"].get<std::string>()));
  std::vector<std::string> stages;
  {
    std::lock_guard lk(mu);
    for (auto& [n, p] : events) {
      // Neighbouring events of one stage are folded together, so write, write, restart counts as
      // write, restart. A stage that came back later would still appear twice and fail the
      // comparison.
      if (n == "flash" && (stages.empty() || stages.back() != p["stage"])) stages.push_back(p["stage"]);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"connect", "write", "restart", "verify"}));
}

TEST_F(AppTest, SaveTextWritesCrLfOwnerOnlyAndCancelWritesNothing) {
  start();
  dialogs.savePath = "";
  // Cancelling still succeeds, and the suggested name has already reached the dialog.
  EXPECT_TRUE(app.call("SaveText", json::array({"console.txt", "a\nb"})));
  EXPECT_EQ(dialogs.savedNames, std::vector<std::string>{"console.txt"});
  dialogs.savePath = (dir / "out.txt").string();
  ASSERT_TRUE(app.call("SaveText", json::array({"console.txt", "a\nb\n"})));
  // Each LF becomes CR LF, so the four bytes of "a\nb\n" are saved as six.
  EXPECT_EQ(*core::readFile(dir / "out.txt"), "a\r\nb\r\n");
  struct stat st{};
  ::stat((dir / "out.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppTest, SaveLogWritesEveryLineWithCrLf) {
  start();
  dialogs.savePath = (dir / "log.txt").string();
  ASSERT_TRUE(app.call("SaveLog", json::array()));
  ASSERT_EQ(dialogs.savedNames.size(), 1u);
  EXPECT_TRUE(dialogs.savedNames[0].starts_with("NX7-ControlPanel-"));
  EXPECT_TRUE(dialogs.savedNames[0].ends_with(".log"));
  auto text = *core::readFile(dir / "log.txt");
  // The saved log carries support lines besides the recorded ones, even with no panel connected.
  EXPECT_NE(text.find("SUPPORT no panel connected\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST_F(AppTest, ReadChosenHonoursTheLimitAndCancel) {
  start();
  dialogs.openPath = "";
  auto none = app.readChosen("Restore panel settings", "Settings backup (*.json)", "*.json", 16384);
  // Three outcomes have to be told apart: success without a value for a cancelled dialog, an error
  // for a file that is too large, and a pair of file name and contents.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  touch(dir / "b.json", 16385);
  dialogs.openPath = (dir / "b.json").string();
  EXPECT_EQ(app.readChosen("t", "f", "*.json", 16384).error().message(), "b.json is too large");
  // The limit is inclusive: 16384 bytes are read, 16385 are refused.
  touch(dir / "c.json", 16384);
  dialogs.openPath = (dir / "c.json").string();
  auto ok = app.readChosen("t", "f", "*.json", 16384);
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ((*ok)->first, "c.json");
  EXPECT_EQ((*ok)->second.size(), 16384u);
}

TEST_F(AppTest, UiNotesAreCutTo2000Bytes) {
  start();
  app.call("UILog", json::array({std::string(3000, 'u')}));
  auto last = app.log().lines().back();
  // The " UI " in front pins the start of the note, so a cut at 2001 bytes would fail as well as
  // one at 1999.
  EXPECT_TRUE(last.ends_with(" UI " + std::string(2000, 'u')));
}

TEST_F(AppTest, EventSinkRecordsWhatTheLogKeeps) {
  start();
  auto dev = std::make_shared<panel::testing::FakeDevice>("wifi");
  // The relay is what a device reports through; the test calls it directly, so the fake device
  // need not produce any traffic.
  auto relay = app.panel()->newRelay("wifi:host", "wifi");
  app.panel()->install(relay, dev, nullptr, core::PortInfo{});
  // The last member set to true marks a poll line, which is kept out of the log but still emitted.
  // The "(270)" line has false and is logged.
  relay->Log(core::LogLine{"10:00:00.000", "tx", "[GPOS]", true});
  relay->Log(core::LogLine{"10:00:00.001", "rx", "(270)", false});
  relay->Lost("module not answering");
  auto lines = app.log().lines();
  std::vector<std::string> tails;
  // The date with its space takes 11 characters and the time with its space 13, together 24.
  for (auto& l : lines) tails.push_back(l.substr(24));  // after "YYYY-MM-DD hh:mm:ss.mmm "
  EXPECT_EQ(std::count(tails.begin(), tails.end(), "TX [GPOS]"), 0);
  EXPECT_EQ(std::count(tails.begin(), tails.end(), "RX (270)"), 1);
  EXPECT_EQ(std::count(tails.begin(), tails.end(), "ERROR connection lost: module not answering"), 1);
  std::lock_guard lk(mu);
  int logEvents = 0, lost = 0;
  for (auto& [n, p] : events) {
    // Each comparison adds 0 or 1. The name is tested first because the payload of a notice is a
    // plain string, on which p["text"] would throw.
    logEvents += n == "log" && p["text"] == "[GPOS]";
    lost += n == "lost";
  }
  EXPECT_EQ(logEvents, 1);  // poll lines still reach the page
  EXPECT_EQ(lost, 1);
}

TEST_F(AppTest, NumericArgumentsAreRangeChecked) {
  start();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* method;
    // The argument array. In the record rows the inner braces make one object, so {{{"revision",
    // 1}, {"slot", 2}}} is an array holding a single record.
    json args;
    std::string error;
  } cases[] = {
      {"LightOn", {1e30, false}, "LightOn: argument 1 is out of range"},
      {"LightOn", {-1e30, false}, "LightOn: argument 1 is out of range"},
      {"SetBrightness", {9223372036854775808.0}, "SetBrightness: argument 1 is out of range"},
      {"SetBrightness", {json(18446744073709551615ull)}, "SetBrightness: argument 1 is out of range"},
      {"SetBrightness", {inf}, "SetBrightness: argument 1 is out of range"},
      {"SetHeater", {std::nan("")}, "SetHeater: argument 1 must be an integer"},
      {"SetHeater", {2.5}, "SetHeater: argument 1 must be an integer"},
      {"CalibrateManual", {1000, -inf}, "CalibrateManual: argument 2 is out of range"},
      // Whole values that fit reach the panel service.
      {"SetBrightness", {200.0}, "not connected"},
      {"SetBrightness", {-9223372036854775808.0}, "not connected"},
      {"CalibrateManual", {json(9223372036854775807ll), json(-9223372036854775807ll - 1)}, "not connected"},
      // Members of records are checked against the member's own type.
      {"SavePreset", {{{"revision", -1}, {"slot", 1}, {"name", "a"}, {"value", 5}}},
       "SavePreset: argument 1: revision is out of range"},
      {"SavePreset", {{{"revision", 4294967296ll}, {"slot", 1}}}, "SavePreset: argument 1: revision is out of range"},
      {"SavePreset", {{{"revision", 1}, {"slot", 1e30}}}, "SavePreset: argument 1: slot is out of range"},
      {"SavePreset", {{{"revision", 1}, {"value", 2.5}}}, "SavePreset: argument 1: value must be an integer"},
      {"SavePreset", {{{"revision", 1.0}, {"slot", 2.0}, {"value", 500.0}}}, "not connected"},
      {"SaveSettings", {{{"buttonPresets", {10, 20.5}}}}, "SaveSettings: argument 1: buttonPresets[1] must be an integer"},
      {"SaveSettings", {{{"openingOffset", -1e19}}}, "SaveSettings: argument 1: openingOffset is out of range"},
      {"SaveSettings", {{{"asiairPresets", {json(18446744073709551615ull)}}}},
       "SaveSettings: argument 1: asiairPresets[0] is out of range"},
  };
  // With no panel connected a call with good arguments fails too, but with "not connected". That
  // text therefore proves the numbers were accepted. The edges are exact: 2^63 as a double is one
  // past the largest signed 64-bit value and refused, while -2^63 fits. The revision is refused at
  // -1 and at 2^32 = 4294967296. Infinity counts as out of range, NaN as no integer.
  for (const auto& c : cases) {
    auto r = app.call(c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.method << " " << c.args.dump();
  }
}

TEST_F(AppTest, ExistingDataFolderIsTightenedAtStart) {
  fs::path data = dir / "data";
  fs::create_directories(data);
  std::ofstream(data / "devices.json") << R"({"version": 2, "devices": []})";
  touch(data / "logs" / "notes.log");
  touch(data / "firmware" / "cache.bin");
  struct Case {
    fs::path path;
    mode_t before, after;
  } cases[] = {
      {data, 0755, 0700},
      {data / "logs", 0775, 0700},
      {data / "firmware", 0777, 0700},
      {data / "devices.json", 0644, 0600},
      {data / "logs" / "notes.log", 0664, 0600},
      {data / "firmware" / "cache.bin", 0666, 0600},
  };
  // chmod after everything has been created, as the umask shapes the modes of new files but does
  // not touch those set by chmod.
  for (const auto& c : cases) ::chmod(c.path.c_str(), c.before);
  start();
  for (const auto& c : cases) {
    struct stat st{};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    // Folders end at 0700 and files at 0600, including files the app did not make itself, such as
    // notes.log.
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.path;
  }
}

TEST_F(AppTest, TextsFromThePageAndModulesCannotAddLogLines) {
  start();
  // A line break inside the text would otherwise start a second line that looks like a genuine
  // entry. Both texts carry a full timestamp after the break to imitate one.
  app.call("UILog", json::array({"clicked\n2026-01-01 00:00:00.000 INFO forged"}));
  auto dev = std::make_shared<panel::testing::FakeDevice>("wifi");
  auto relay = app.panel()->newRelay("wifi:host", "wifi");
  app.panel()->install(relay, dev, nullptr, core::PortInfo{});
  relay->Log(core::LogLine{"10:00:00.000", "error", "module: refused\r\n2026-01-01 00:00:00.000 RX (1)", false});
  auto lines = app.log().lines();
  // The start line, the UI note and the module error; the breaks are kept visible as backslash
  // sequences instead of being dropped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with(" UI clicked\\n2026-01-01 00:00:00.000 INFO forged")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" ERROR module: refused\\r\\n2026-01-01 00:00:00.000 RX (1)")) << lines[2];
  auto file = core::readFile(fs::directory_iterator(dir / "data" / "logs")->path());
  ASSERT_TRUE(file);
  // The file is checked as well as memory: three line ends for three entries, and no bare CR.
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 3);
  EXPECT_EQ(std::count(file->begin(), file->end(), '\r'), 0);
}

TEST_F(AppTest, ADataFolderOtherUsersCouldChangeIsNotUsed) {
  const uid_t other = 65534;
  struct Case {
    const char* what;
    // Modes for the parent folder and the data folder. Both matter, because whoever can write to
    // the parent can replace the data folder by renaming it.
    mode_t holder, data;
    bool foreignHolder, foreignData;
    std::string reason;  // empty: the folder is used
  } cases[] = {
      {"data writable by others", 0700, 0777, false, false, "other users can change the data folder {data}"},
      // Group access is taken away, as from every file of the folder.
      {"data writable by its group", 0700, 0770, false, false, ""},
      {"data of another user", 0700, 0700, false, true, "the data folder {data} belongs to another user"},
      {"holder writable by others", 0777, 0700, false, false, "other users can change the folder {holder}"},
      {"holder of another user", 0755, 0700, true, false, "the folder {holder} belongs to another user"},
      // A shared folder whose sticky bit keeps others from renaming what is not theirs.
      {"sticky holder", 01777, 0700, false, false, ""},
      {"private", 0755, 0755, false, false, ""},
  };
  for (const auto& c : cases) {
    // The case name gives each row its own pair of folders, so modes and owners from one row do
    // not reach the next.
    const fs::path holder = dir / c.what / "Velmora";
    const fs::path data = holder / "NX7-ControlPanel";
    fs::create_directories(data);
    ::chmod(holder.c_str(), c.holder);
    ::chmod(data.c_str(), c.data);
    if (c.foreignHolder) {
      ASSERT_EQ(::chown(holder.c_str(), other, other), 0);
    }
    if (c.foreignData) {
      ASSERT_EQ(::chown(data.c_str(), other, other), 0);
    }
    if ((c.foreignHolder || c.foreignData) && ::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
    std::mutex nmu;
    // Declared before the app, whose emitter refers to it until the app is destroyed at the end of
    // the round.
    std::vector<std::string> shown;
    FakeDialogs d;
    App a{backend::makeSim(), d};
    a.setEmitFn([&](const std::string& name, const json& payload) {
      std::lock_guard lk(nmu);
      if (name == "notice") shown.push_back(payload.get<std::string>());
    });
    a.startup(&shell, {}, data);
    auto info = a.call("Info", json::array());
    ASSERT_TRUE(info);
    if (c.reason.empty()) {
      EXPECT_EQ((*info)["dataDir"], data.string()) << c.what;
      EXPECT_TRUE(fs::is_directory(data / "logs")) << c.what;
      EXPECT_TRUE(shown.empty()) << c.what;
      struct stat st{};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      // The mask 077 looks at group and others alone: 0770 has to have become 0700 by now.
      EXPECT_EQ(st.st_mode & 077, 0u) << c.what;
      a.shutdown();
      continue;
    }
    std::string reason = c.reason;
    // Replaces the placeholder with the real path. In the first row the brace opens at 39 and
    // closes at 44, so 44 - 39 + 1 = 6 characters, "{data}", are exchanged.
    reason.replace(reason.find('{'), reason.find('}') - reason.find('{') + 1,
                   reason.find("{data}") != std::string::npos ? data.string() : holder.string());
    // The app still starts and answers; an empty dataDir tells the page that nothing is kept on
    // disk.
    EXPECT_EQ((*info)["dataDir"], "") << c.what;
    EXPECT_TRUE(fs::is_empty(data)) << c.what;  // no log, no devices file
    {
      std::lock_guard lk(nmu);
      ASSERT_EQ(shown.size(), 1u) << c.what;
      EXPECT_TRUE(shown[0].starts_with("The data folder is not used, so nothing is saved this run (remembered "
                                       "devices, activity log, update settings): " +
                                       reason + ". Make"))
          << shown[0];
      EXPECT_TRUE(shown[0].ends_with(". Make the folder yours and closed to other users (chmod 700), then start again."))
          << shown[0];
      // The log lives in memory here, and its last line repeats the notice as an error.
      EXPECT_TRUE(a.log().lines().back().ends_with(" ERROR " + shown[0])) << c.what;
    }
    a.shutdown();
  }
}

// A panel on one port that never opens again: a lost link keeps reconnecting, and
// every round logs.
class UnopenablePanelBackend : public panel::testing::EmptyBackend {
 public:
  core::Result<std::vector<core::PortInfo>> Ports() override {
    core::PortInfo p;
    p.Name = "/dev/ttyNX7";
    p.Conn = "usb";
    p.NX7 = true;
    // Matches the card "panel:S1" used for the relay below, so the search for the lost panel finds
    // this port again in each round.
    p.Serial = "S1";
    return std::vector<core::PortInfo>{p};
  }
};

TEST(AppTeardown, ServiceIsStoppedBeforeTheLogAndEmitterGo) {
  fs::path dir = fs::temp_directory_path() / ("nx7-app-teardown-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  FakeDialogs dialogs;
  FakeShell shell;
  // Shared and atomic: the emitter's copies own the counter too, it is raised from the
  // reconnecting thread, and it has to be readable after the app is gone.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto app = std::make_unique<App>(std::make_unique<UnopenablePanelBackend>(), dialogs);
  // A capture too large for the function's own storage, as a real emitter's would be.
  app->setEmitFn([seen, pad = std::string(64, 'x')](const std::string&, const json&) { ++*seen; });
  app->startup(&shell, {}, dir);
  panel::Panel* p = app->panel();
  // One millisecond lets three rounds fit easily into the poll below, which gives up after 1000
  // waits of 5 ms, about 5 s.
  p->setReconnectTiming(std::chrono::milliseconds(1), std::chrono::minutes(10));
  auto relay = p->newRelay("panel:S1", "usb");
  p->install(relay, std::make_shared<panel::testing::FakeDevice>("usb"), nullptr, core::PortInfo{});
  // Reporting the loss starts the reconnecting; the test itself makes no connect call.
  relay->Lost("port vanished");
  // Counts finished log lines, which shows from outside how often the reconnect has run. It reads
  // through app, so it may not be called after the reset, and neither may p be used then.
  auto rounds = [&] {
    int n = 0;
    for (const auto& l : app->log().lines()) n += l.ends_with("INFO Connecting to /dev/ttyNX7…");
    return n;
  };
  for (int i = 0; i < 1000 && rounds() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Three rounds prove that the reconnect is repeating, so the reset really does meet it at work.
  ASSERT_GE(rounds(), 3);
  // The reconnect is still logging while the window closes: the service must be
  // stopped while the log and the emitter it uses still exist (ASan checks).
  app.reset();
  // Shows that the emitter was in use; without an event the teardown would have tested less than
  // it claims.
  EXPECT_GT(seen->load(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nx7::app
