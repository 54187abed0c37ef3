// The Wi-Fi module's recovery through its own USB port, against the simulated ROM
// loader on a pty, with every event the page sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/module_port.h"
#include "core/files.h"
#include "fakes.h"
#include "keys/signing.h"
#include "panel/panel.h"
#include "sim/esp_rom.h"
#include "tools/pack/pack.h"
#include "transport/serial.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using testing::EmptyBackend;
using testing::RecordingEvents;

// One recorded flash event. The fields stand in the order in which Flash() lists them, since it
// fills the struct by position.
struct Event {
  std::string stage, state;
  int64_t percent;
  std::string message;
};

// Keeps a copy of the flash events for the tests. Flash(), steps() and last() take mu_, so events
// may arrive from another thread; a test that reads flashes directly does so after RecoverModule
// has returned.
class FlashEvents : public RecordingEvents {
 public:
  void Flash(const core::FlashEvent& e) override {
    // The base class gets the event before mu_ is taken, so its own recording does not run under
    // this lock.
    RecordingEvents::Flash(e);
    std::lock_guard lk(mu_);
    flashes.push_back({e.Stage, e.State, e.Percent, e.Message});
  }
  // Stage/state pairs, each once in the order first seen (progress repeats "active").
  std::vector<std::string> steps() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& f : flashes) {
      const std::string s = f.stage + "/" + f.state;
      // Compares with the last entry alone: a run of equal pairs becomes one entry, but a pair
      // that comes back after a different one is listed again. "write/active" three times and then
      // "write/ok" gives two entries.
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Searches from the newest event back, so of several connect/active texts it gives the final
  // one. Returns a copy, because the lock ends with the call, and nullopt if the pair was never
  // sent.
  std::optional<Event> last(const std::string& stage, const std::string& state) {
    std::lock_guard lk(mu_);
    for (auto it = flashes.rbegin(); it != flashes.rend(); ++it) {
      if (it->stage == stage && it->state == state) return *it;
    }
    return std::nullopt;
  }
  // Public because the loop over the failing stages locks it to empty flashes between its runs.
  std::mutex mu_;
  std::vector<Event> flashes;
};

// The module's USB port, its ROM loader on a pty behind it.
class ModuleBackend : public EmptyBackend {
 public:
  // If the pty cannot be opened, pty stays null. Ports() and port() dereference it, which is why
  // the tests begin with ASSERT_TRUE(be.pty). The key added here is the public half of the pair
  // that signs signedPackage().
  ModuleBackend() {
    chip = std::make_shared<sim::EspChip>();
    auto p = sim::PtyEspChip::Open(chip);
    if (p) pty = std::move(*p);
    keys.push_back(testkeys::publicKey());
  }
  // Lists a second USB device ahead of the module, so ModulePorts() has something to filter out
  // and RecoverModule() a listed port to refuse.
  core::Result<std::vector<core::PortInfo>> Ports() override {
    core::PortInfo p;
    p.Name = pty->Path();
    p.Conn = "usb";
    p.VID = "303A";
    p.PID = "1001";
    p.Serial = "34:85:18:7A:1C:40";
    core::PortInfo panel;
    panel.Name = "/dev/ttyACM0";
    panel.Conn = "usb";
    panel.VID = "2E8A";
    return std::vector<core::PortInfo>{panel, p};
  }
  // Goes through the backend's own openModule(), so the client talks to the simulated loader over
  // the pty as it would over a serial port.
  core::Result<esp::Opened> ESPOpen(const std::string& port, bool manual, const esp::Status& status) override {
    return backend::openModule(port, manual, status);
  }
  // The real wait, shortened: a start that is never confirmed ends in a few seconds.
  core::Result<json> ESPReady(const core::Context& ctx, const std::string&, const std::string&, const std::string& version,
                              const std::string& mac) override {
    // The port finder returns the pty's path whatever port was named in the call, as the simulated
    // module stays on the same path throughout.
    return esp::Ready(
        ctx, [this]() -> core::Result<std::string> { return pty->Path(); },
        [](const std::string& n) { return transport::OpenStream(n, false, false); }, version, mac,
        {.total = std::chrono::milliseconds(2500), .every = std::chrono::milliseconds(300),
         .listen = std::chrono::milliseconds(800)});
  }
  // Shared with the pty: a fault set here changes how the loader behind the port answers, and
  // Flash() and Commands() show what reached it.
  std::shared_ptr<sim::EspChip> chip;
  std::unique_ptr<sim::PtyEspChip> pty;
};

std::string signedPackage() {
  pack::Info info;
  return pack::SystemPackage(info, pack::DemoImages(info), testkeys::privateKey(), testkeys::kTestKeyID);
}

class RecoverModule : public ::testing::Test {
 protected:
  void TearDown() override {
    // The panel goes before its folder, so it cannot use files that are already deleted. It also
    // goes before be and ev, which it was given by reference. With the error code, removing a
    // folder that was never made does not throw.
    p.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Built on first use and then kept, so the loaded package and the busy state carry over from one
  // call to the next within a test.
  Panel& panel() {
    if (!p) p = std::make_unique<Panel>(be, ev, dir.string(), "test");
    return *p;
  }
  std::string port() { return be.pty->Path(); }

  // Process id and test name keep runs in parallel out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("nx7-recover-module-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ModuleBackend be;
  FlashEvents ev;
  std::unique_ptr<Panel> p;
};

TEST_F(RecoverModule, WritesVerifiesKeepsTheSettingsAndSeesTheModuleStart) {
  ASSERT_TRUE(be.pty);
  // The settings area, 0x9000 up to 0xF000, is copied before the recovery. The end of the test
  // compares both the backup file and the chip with this copy.
  const std::string settings = be.chip->Flash(0x9000, 0x6000);
  ASSERT_TRUE(panel().LoadPackage("NX7-System-2.1.0.vlm", signedPackage()));
  auto ports = panel().ModulePorts();
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].Name, port());
  // The result has two levels: r is false when the recovery was refused before it began, r->OK is
  // false when it began and failed.
  auto r = panel().RecoverModule(port(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK) << r->Message;
  EXPECT_EQ(r->Version, "2.1.0");
  EXPECT_EQ(r->ModuleResult, "Installed and verified");
  EXPECT_EQ(r->Message, "Wi-Fi module 2.1.0 installed through its USB port; its settings were preserved.");
  EXPECT_FALSE(r->SettingsDiffer);
  // The verify stage sends no "active" event; it goes straight to "ok".
  EXPECT_EQ(ev.steps(), (std::vector<std::string>{"connect/active", "connect/ok", "write/active", "write/ok",
                                                 "restart/active", "restart/ok", "verify/ok"}));
  // The client's own texts come as connect/active events.
  ASSERT_GE(ev.flashes.size(), 3u);
  EXPECT_EQ(ev.flashes[0].message, "Connecting to the module's ROM loader on " + port() + "…");
  EXPECT_EQ(ev.flashes[1].message, "Connecting to the ROM loader (attempt 1 of 7)…");
  EXPECT_EQ(ev.last("connect", "active")->message, "Connected to the ROM loader");
  EXPECT_EQ(ev.last("connect", "ok")->message, "ESP32-C3 34:85:18:7a:1c:40 · Recover / reinstall production firmware");
  // The backup's file name is taken from the result, as it is not fixed in advance.
  const std::string name = fs::path(r->Snapshot).filename().string();
  EXPECT_EQ(ev.last("write", "ok")->message, "Written and verified; settings preserved (backup " + name + ")");
  EXPECT_EQ(ev.last("write", "ok")->percent, 100);
  EXPECT_EQ(ev.last("verify", "ok")->message, "Wi-Fi module 2.1.0 is running");
  EXPECT_EQ(fs::path(r->Snapshot).parent_path(), dir / "backups" / "module");
  auto saved = core::readFile(r->Snapshot);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, settings);
  EXPECT_EQ(be.chip->Flash(0x9000, 0x6000), settings);
  EXPECT_EQ(panel().Busy(), "");
}

TEST_F(RecoverModule, RefusedBeforeAnythingStarts) {
  ASSERT_TRUE(be.pty);
  // The port is a valid one here, so the missing package alone causes this refusal.
  auto none = panel().RecoverModule(port(), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "choose a combined firmware package (.vlm with panel and Wi-Fi module firmware) first");
  ASSERT_TRUE(panel().LoadPackage("NX7-System-2.1.0.vlm", signedPackage()));
  // The first port is listed but is not the module's, the second is not listed at all; both get
  // the same answer.
  for (const std::string& other : {std::string("/dev/ttyACM0"), std::string("/dev/ttyACM7")}) {
    auto wrong = panel().RecoverModule(other, true);
    ASSERT_FALSE(wrong) << other;
    EXPECT_EQ(wrong.error().message(), "connect the Wi-Fi module's own USB port and choose it");
  }
  // Takes the busy slot by hand, in place of a real calibration.
  ASSERT_TRUE(panel().acquire(kBusyCalibration));
  auto busy = panel().RecoverModule(port(), true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "wait — calibration in progress");
  panel().release(kBusyCalibration);
  EXPECT_TRUE(ev.flashes.empty());
}

TEST_F(RecoverModule, ABackupFolderThatIsALinkStopsItBeforeAnyWrite) {
  ASSERT_TRUE(be.pty);
  ASSERT_TRUE(panel().LoadPackage("NX7-System-2.1.0.vlm", signedPackage()));
  // Lies beside the fixture's folder, not in it, so TearDown does not reach it and the test
  // removes it itself.
  const fs::path elsewhere = dir.string() + "-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "backups");
  fs::create_symlink(elsewhere, dir / "backups" / "module");
  auto r = panel().RecoverModule(port(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->Message.starts_with("cannot save the settings backup: ")) << r->Message;
  EXPECT_TRUE(r->Message.ends_with("; nothing was written")) << r->Message;
  EXPECT_EQ(ev.steps().back(), "write/fail");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Neither opcode may be among the commands the chip received. The cast prints the opcode as a
  // number instead of a character.
  for (uint8_t op : be.chip->Commands()) EXPECT_TRUE(op != 0x02 && op != 0x10) << int(op);
  fs::remove_all(elsewhere);
}

TEST_F(RecoverModule, EachStageThatFailsSaysSoInItsEventAndResult) {
  struct Case {
    sim::EspFault fault;
    std::string failed;  // stage/state of the failure
    std::string result;
    std::string message;
  };
  const Case cases[] = {
      {sim::EspFault::SecureBoot, "connect/fail", "Not installed",
       "secured/encrypted chips need a separate recovery procedure; nothing was written"},
      {sim::EspFault::CorruptWrite, "write/fail", "Not installed",
       "the written application could not be verified; reconnect in boot mode and retry"},
      {sim::EspFault::NeverStarts, "restart/fail", "Unknown: written and verified, start not confirmed",
       "flash verified, but the module application did not confirm its start — power-cycle the panel and check the "
       "module before assuming it is ready"},
  };
  ASSERT_TRUE(be.pty);
  ASSERT_TRUE(panel().LoadPackage("NX7-System-2.1.0.vlm", signedPackage()));
  for (const auto& c : cases) {
    // One fault at a time: it is cleared at the end of the pass, so the next case fails for its
    // own reason.
    be.chip->Set(c.fault, true);
    {
      std::lock_guard lk(ev.mu_);
      // Without this, last() could find an event from the case before.
      ev.flashes.clear();
    }
    auto r = panel().RecoverModule(port(), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->OK) << c.failed;
    EXPECT_EQ(r->ModuleResult, c.result);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(ev.steps().back(), c.failed);
    // "connect/fail" has its slash at 7, which gives "connect" and "fail".
    const auto slash = c.failed.find('/');
    auto e = ev.last(c.failed.substr(0, slash), c.failed.substr(slash + 1));
    ASSERT_TRUE(e);
    // The event may add advice after the result's message, as it does when the module never
    // starts.
    EXPECT_TRUE(e->message.starts_with(c.message)) << e->message;
    if (c.fault == sim::EspFault::NeverStarts) {
      EXPECT_NE(e->message.find("press EN on the module or cycle the panel's power"), std::string::npos) << e->message;
    }
    be.chip->Set(c.fault, false);
    EXPECT_EQ(panel().Busy(), "");
  }
}

}  // namespace
}  // namespace nx7::panel
