// Panel recovery end to end in the mockup world: its boot drives, its ROM and its
// panels, through the real copy code. (Not a ThreadSanitizer suite: the mockup's
// module servers run inside an uninstrumented HTTP library.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "backend/sim/sim.h"
#include "panel/flash_fixture.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMain = "panel:E6614C311B7A8F2D";   // the mockup's default panel
constexpr const char* kBare = "panel:E6614C311B7A7D55";   // the mockup's board found in update mode
// The mount point of the first boot drive; another drive present at the same time is listed under
// this path with 1 appended, as the bootdrive case shows.
constexpr const char* kDrive = "/media/mockup/RPI-RP2";

using testing::Ev;


// The service's events; only the flash events are kept.
class FlashEvents : public Events {
 public:
  void Device(const core::DeviceInfo&) override {}
  void Log(const core::LogLine&) override {}
  void Lost(const std::string&) override {}
  void Status(const core::Status&) override {}
  void Flash(const core::FlashEvent& e) override {
    {
      // The lock covers only the append and is released before onFlash runs, so a callback that
      // calls flashed() cannot deadlock on this non-recursive mutex.
      std::lock_guard lk(fmu);
      flashes.push_back({e.Stage, e.State, e.Message});
    }
    if (onFlash) onFlash(e);
  }
  // Returns a copy taken under the lock, so a test can walk the list while further events still
  // arrive.
  std::vector<Ev> flashed() {
    std::lock_guard lk(fmu);
    return flashes;
  }
  // Runs in the thread that delivers the event, after the event is stored and before Flash
  // returns. No lock guards it, so set it before the call whose events it watches.
  std::function<void(const core::FlashEvent&)> onFlash;

 private:
  std::mutex fmu;
  std::vector<Ev> flashes;
};

// Gives each test a Panel on a new mockup with the 2.1.0 package loaded and nothing connected. The
// table tests replace be and p for every case but keep ev and dir.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("nx7-recover-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    p = std::make_unique<Panel>(*be, ev, dir.string(), "test");
    p->setInstallTiming({.recoveryDrive = 2s, .recoveryStart = 6s});
    auto loaded = p->LoadPackage("NX7-System-2.1.0.vlm", testing::versionedPackage("2.1.0"));
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  void TearDown() override {
    // The panel goes before its folder is deleted, so nothing it still holds there is pulled away
    // from under it.
    p.reset();
    // With an error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on and fails at its later
  // checks.
  void connect() {
    auto c = p->ConnectRoute(kMain, "usb");
    ASSERT_TRUE(c) << c.error().message();
  }

  // Members are destroyed in reverse order, so p, which is built on be and ev, must stay declared
  // after both.
  std::unique_ptr<backend::Backend> be = backend::makeSim();
  FlashEvents ev;
  fs::path dir;
  std::unique_ptr<Panel> p;
};

// The size is that of the 8192-byte image that the vanishing-drive case counts: 8192 / 1024 = 8
// KiB.
const std::string kWriting = std::string("Writing 8 KiB to ") + kDrive + "…";

// Every verdict with the panel open over USB: the touch, the new drive, the copy,
// the restart and the version read back.
TEST_F(Recovery, FromAnOpenPanelEveryVerdict) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    bool ok;
    std::string message;
    std::vector<Ev> last;  // the events after the first ("Restarting the panel into update mode…")
    std::string firmware;  // of the open device afterwards; empty: none open
  };
  const Ev written{"write", "ok", "Image written; the bootloader installs it"};
  const Ev bootOk{"boot", "ok", std::string("RPI-RP2 drive ") + kDrive};
  const Ev writing{"write", "active", kWriting};
  const Ev waiting{"restart", "active", "Waiting for the NX7…"};
  const Ev started{"restart", "ok", "NX7 started"};
  // The verdict decides how far the events run: a missing drive ends at boot, a vanished one at
  // write, a panel that never returns at restart and a wrong version at verify. Of the failures
  // only the last leaves a device open, because there the panel did come back.
  const Case cases[] = {
      {"recovered", {}, true, "Recovery finished: firmware 2.1.0 is running.",
       {bootOk, writing, written, waiting, started, {"verify", "ok", "Firmware 2.1.0 is running"}}, "2.1.0"},
      {"no drive", {"bootnodrive"}, false,
       "The RPI-RP2 drive did not appear. Hold the panel's BOOT button while connecting USB, then try again.",
       {{"boot", "fail", "No RPI-RP2 drive"}}, ""},
      {"two new drives", {"boottwo"}, false,
       "Several RP2040 drives appeared at once; nothing was written. Leave only the NX7 connected and try again.",
       {{"boot", "fail", "Several new RPI-RP2 drives"}}, ""},
      {"drive vanishes mid-copy", {"bootvanish"}, false,
       "writing the recovery image failed: the drive went away after 4096 of 8192 bytes (no such device)",
       {bootOk, writing,
        {"write", "fail", "writing the recovery image failed: the drive went away after 4096 of 8192 bytes (no such device)"}},
       ""},
      {"never starts", {"bootnostart"}, false, "The image was written but the NX7 did not appear. Reconnect its USB cable.",
       {bootOk, writing, written, waiting, {"restart", "fail", "The NX7 did not start"}}, ""},
      // Another board already waits in update mode: only the drive that came after
      // the touch is written.
      {"a drive present before", {"bootdrive"}, true, "Recovery finished: firmware 2.1.0 is running.",
       {{"boot", "ok", std::string("RPI-RP2 drive ") + kDrive + "1"},
        {"write", "active", std::string("Writing 8 KiB to ") + kDrive + "1…"},
        written, waiting, started, {"verify", "ok", "Firmware 2.1.0 is running"}},
       "2.1.0"},
      {"old firmware", {"bootold"}, false, "The NX7 runs 1.1.4.0 instead of 2.1.0.",
       {bootOk, writing, written, waiting, started, {"verify", "fail", "Version 1.1.4.0"}}, "1.1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.reset();  // before the backend it uses
    // A new mockup for each case, so no switch or half-written drive of the previous case carries
    // over.
    be = backend::makeSim();
    p = std::make_unique<Panel>(*be, ev, dir.string(), "test");
    p->setInstallTiming({.recoveryDrive = 2s, .recoveryStart = 6s});
    ASSERT_TRUE(p->LoadPackage("NX7-System-2.1.0.vlm", testing::versionedPackage("2.1.0")));
    // The switches are set before connecting, so the drive of the bootdrive case is already
    // present when Recover looks for a new one.
    for (const auto& s : c.switches) be->SetSim(s, true);
    connect();
    // ev outlives the panels and keeps collecting, so only events from this index on belong to the
    // case. The recovered case adds seven, for example, and the next case must skip them.
    const size_t from = ev.flashed().size();
    auto r = p->Recover();
    // A recovery that ran and failed is still a result, with OK false and a message; an error here
    // would mean it was refused before it began.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OK, c.ok);
    EXPECT_EQ(r->Message, c.message);
    auto all = ev.flashed();
    std::vector<Ev> got(all.begin() + ptrdiff_t(from), all.end());
    // Guards front() and begin() + 1 below, which are undefined on an empty list.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (Ev{"boot", "active", "Restarting the panel into update mode…"}));
    EXPECT_EQ(std::vector<Ev>(got.begin() + 1, got.end()), c.last);
    auto d = p->Device();
    EXPECT_EQ(d ? d->Firmware : "", c.firmware);
    if (d) EXPECT_EQ(d->CardID, kMain);
    // The panel must be free again after a failure as well as after a success.
    EXPECT_EQ(p->Busy(), "");
  }
}

// A board the user put into update mode by hand: the drives present now, and the
// panel that appears afterwards under a card id not listed before.
TEST_F(Recovery, ABoardInUpdateModeByHand) {
  struct Case {
    const char* what;
    std::function<void(backend::Backend&)> arrange;
    bool ok;
    std::string message;
    std::vector<Ev> events;
    std::string card;  // of the open device afterwards
  };
  // No panel is open in these cases, so Recover restarts nothing and its first event is the search
  // for a drive. The board that comes back is kBare, not kMain.
  const Case cases[] = {
      {"one drive", [](backend::Backend& b) { b.SetSim("bootdrive", true); }, true,
       "Recovery finished: firmware 2.1.0 is running.",
       {{"boot", "active", "Looking for the RPI-RP2 drive…"},
        {"boot", "ok", std::string("RPI-RP2 drive ") + kDrive},
        {"write", "active", kWriting},
        {"write", "ok", "Image written; the bootloader installs it"},
        {"restart", "active", "Waiting for the NX7…"},
        {"restart", "ok", "NX7 started"},
        {"verify", "ok", "Firmware 2.1.0 is running"}},
       kBare},
      {"two drives",
       [](backend::Backend& b) {
         b.SetSim("bootdrive", true);
         // The switch above already occupies kDrive, so this board's drive appears as kDrive with
         // 1 appended, and two candidates are enough for Recover to refuse. A failed ASSERT leaves
         // only the lambda.
         ASSERT_TRUE(b.Touch1200("/dev/ttySIM0"));  // the default panel too
       },
       false,
       std::string("Several RP2040 boards are in update mode (") + kDrive + ", " + kDrive +
           "1). Leave only the NX7 connected and try again.",
       {{"boot", "active", "Looking for the RPI-RP2 drive…"}, {"boot", "fail", "Several RPI-RP2 drives"}}, ""},
      {"no drive", [](backend::Backend&) {}, false,
       "The RPI-RP2 drive did not appear. Hold the panel's BOOT button while connecting USB, then try again.",
       {{"boot", "active", "Looking for the RPI-RP2 drive…"}, {"boot", "fail", "No RPI-RP2 drive"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.reset();  // before the backend it uses
    be = backend::makeSim();
    p = std::make_unique<Panel>(*be, ev, dir.string(), "test");
    p->setInstallTiming({.recoveryDrive = 2s, .recoveryStart = 6s});
    ASSERT_TRUE(p->LoadPackage("NX7-System-2.1.0.vlm", testing::versionedPackage("2.1.0")));
    // The drives are put in place before Recover, and connect() is deliberately not called: an
    // open panel would lead to the touch instead.
    c.arrange(*be);
    const size_t from = ev.flashed().size();
    auto r = p->Recover();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OK, c.ok);
    EXPECT_EQ(r->Message, c.message);
    auto all = ev.flashed();
    EXPECT_EQ(std::vector<Ev>(all.begin() + ptrdiff_t(from), all.end()), c.events);
    auto d = p->Device();
    EXPECT_EQ(d ? d->CardID : "", c.card);
  }
}

TEST_F(Recovery, APanelThatStartsButCannotBeOpened) {
  connect();
  // The switch falls between the panel's return and the reading of its version, so the restart
  // succeeds and only the opening fails. Set any earlier, it could spoil the connection or the
  // touch.
  ev.onFlash = [&](const core::FlashEvent& e) {
    if (e.Stage == "restart" && e.State == "ok") be->SetSim("mute", true);
  };
  auto r = p->Recover();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->Message.starts_with("The NX7 started but could not be opened: ")) << r->Message;
  auto last = ev.flashed().back();
  EXPECT_EQ(last.stage, "verify");
  EXPECT_EQ(last.state, "fail");
  // The verify event carries only the cause, and the result puts the fixed sentence in front of
  // it, so the two texts must stay in step.
  EXPECT_EQ("The NX7 started but could not be opened: " + last.message, r->Message);
}

TEST_F(Recovery, RefusedBeforeAnythingStarts) {
  connect();
  // Starts the cover moving; Recover is called while it still moves.
  ASSERT_TRUE(p->OpenCover());
  auto moving = p->Recover();
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error().message(), "wait until the cover has stopped");
  EXPECT_EQ(p->Busy(), "");
  ASSERT_TRUE(p->Device());  // still open

  // A second panel on the same backend, with its own folder and no package loaded, so the refusal
  // can only come from the missing image.
  Panel bare(*be, ev, (dir / "bare").string(), "test");
  auto none = bare.Recover();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "choose a .vlm file with a recovery image first (packages from firmware 1.0.15 on; older .vlm files have none)");
}

}  // namespace
}  // namespace nx7::panel
