/*
 * Runs complete firmware installs through Panel against a simulated panel on an in-process USB
 * link, and compares the result texts, flash events, journal records and the version left running.
 * start() in the fixture builds the backend, gives it the signing key, connects and loads a
 * package; a test then calls FlashSystem, which meets the simulated panel through the backend's
 * Ports and Dial. Faults and port names are changed after start(), so the connection itself is
 * made under normal conditions. Apart from these, one table checks the verdict rule on plain
 * readings, and another checks the blocked texts of Target with a fake device.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "fakes.h"
#include "keys/signing.h"
#include "panel/panel.h"
#include "session/session.h"
#include "sim/panel.h"
#include "sim/panel_transport.h"
#include "tools/pack/pack.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EmptyBackend;
using testing::FakeDevice;
using testing::RecordingEvents;

// ---- the verdict rule by itself ----

core::DeviceInfo reading(std::string serial, std::string firmware, std::string boot) {
  // All other members keep their defaults, so two readings can differ only in serial, version and
  // boot id.
  core::DeviceInfo d;
  d.PanelSerial = std::move(serial);
  d.Firmware = std::move(firmware);
  d.BootID = std::move(boot);
  return d;
}

// The rows fix the order of the rules as well as their texts. A different serial wins over
// everything: AB13 runs the expected 2.1.0 with a new boot id and is still "Unknown". Next, a
// version other than the expected one means "Not installed", whatever the boot ids say. Boot ids
// decide the rest, where the expected version is running.
TEST(PanelVerdict, FirstRuleThatApplies) {
  struct Row {
    const char* name;
    core::DeviceInfo before, after;
    const char* expected;
    const char* verdict;
  };
  // When the version was already 2.1.0 before, finding 2.1.0 again proves nothing, so a reinstall
  // needs a boot id on both sides and the two must differ. When the version changed from 2.0.0 to
  // 2.1.0, missing boot ids are accepted, but equal ones ("1" and "1") still give "Unknown".
  const Row rows[] = {
      {"another serial", reading("AB12", "2.0.0", "1"), reading("AB13", "2.1.0", "2"), "2.1.0",
       "Unknown: a different panel answered"},
      {"serial compared without case", reading("ab12", "2.0.0", "1"), reading("AB12", "2.1.0", "2"), "2.1.0",
       "Installed and verified"},
      {"no serial before", reading("", "2.0.0", "1"), reading("AB13", "2.1.0", "2"), "2.1.0",
       "Installed and verified"},
      {"new version, same boot", reading("AB12", "2.0.0", "1"), reading("AB12", "2.1.0", "1"), "2.1.0",
       "Unknown: the panel did not restart"},
      {"new version, no boot ids: the version proves it", reading("AB12", "2.0.0", ""), reading("AB12", "2.1.0", ""),
       "2.1.0", "Installed and verified"},
      {"reinstall with a new boot id", reading("AB12", "2.1.0", "1"), reading("AB12", "2.1.0", "2"), "2.1.0",
       "Installed and verified"},
      {"reinstall, same boot id", reading("AB12", "2.1.0", "1"), reading("AB12", "2.1.0", "1"), "2.1.0",
       "Unknown: the panel did not restart"},
      {"reinstall without boot ids", reading("AB12", "2.1.0", ""), reading("AB12", "2.1.0", ""), "2.1.0",
       "Unknown: the restart cannot be proven (the panel reports no boot id)"},
      {"reinstall, boot id only after", reading("AB12", "2.1.0", ""), reading("AB12", "2.1.0", "7"), "2.1.0",
       "Unknown: the restart cannot be proven (the panel reports no boot id)"},
      {"old version, same boot", reading("AB12", "2.0.0", "1"), reading("AB12", "2.0.0", "1"), "2.1.0",
       "Not installed: the panel still runs 2.0.0 (no restart; verified by read-back)"},
      {"old version after a restart", reading("AB12", "2.0.0", "1"), reading("AB12", "2.0.0", "2"), "2.1.0",
       "Not installed: the panel restarted and runs 2.0.0"},
      {"old version, no boot ids", reading("AB12", "2.0.0", ""), reading("AB12", "2.0.0", ""), "2.1.0",
       "Not installed: the panel restarted and runs 2.0.0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The argument order is after, expected, before, while a row lists before first. Swapped
    // readings would still compile, as both have the same type.
    EXPECT_EQ(panelVerdict(r.after, r.expected, r.before), r.verdict);
  }
}

// ---- installs against the simulated panel ----

class FlashEvents : public RecordingEvents {
 public:
  // The base class gets the event before the lock is taken, so m is held just for the push_back
  // and not while other code runs.
  void Flash(const core::FlashEvent& e) override {
    RecordingEvents::Flash(e);
    std::lock_guard lk(m);
    flashes.push_back(e);
  }
  // Returns a copy made under the lock, so a test can walk through the events without holding m.
  std::vector<core::FlashEvent> flashed() {
    std::lock_guard lk(m);
    return flashes;
  }

 private:
  std::mutex m;
  std::vector<core::FlashEvent> flashes;
};

// One simulated panel on an in-process USB link. The port is listed only while the
// panel is on the bus, under the name of its current boot (a re-enumeration may rename it).
class SimUSB : public EmptyBackend {
 public:
  // The hook keeps a bare this pointer, while the panel is shared with the transports that Dial
  // opens. The SimUSB therefore has to outlive any command the panel still handles, which is why
  // the Panel under test must be gone before its backend is replaced.
  explicit SimUSB(sim::PanelOptions o, std::string portSerial) : serial_(std::move(portSerial)) {
    panel = std::make_shared<sim::Panel>(o);
    panel->SetCommandHook([this](std::string_view cmd) {
      std::lock_guard lk(mu_);
      commands.emplace_back(cmd);
    });
  }
  // A panel that is off the bus gives an empty list, not an error: to the caller the port has just
  // disappeared. With alwaysListed the entry stays during the restart, so the caller can't learn
  // of the restart from the list.
  core::Result<std::vector<core::PortInfo>> Ports() override {
    std::vector<core::PortInfo> out;
    if (!panel->Present() && !alwaysListed) return out;
    core::PortInfo p;
    p.Name = name();
    p.Conn = "usb";
    p.NX7 = true;
    p.VID = "2E8A";
    p.PID = "000A";
    p.Serial = serial_;
    out.push_back(p);
    return out;
  }
  // Checks the presence of the panel by itself, because alwaysListed can list a port that cannot
  // be opened at that moment. A name from an earlier boot is refused too: with names ttyACM0 and
  // ttyACM3, ttyACM0 stops working once boots is 1.
  core::Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    if (port.Name != name() || !panel->Present()) return core::fail("cannot open " + port.Name);
    auto t = sim::PanelTransport::Open(panel, port.Name);
    if (!t) return core::fail(t.error());
    return std::unique_ptr<transport::Transport>(std::move(*t));
  }
  // The boot count picks the name and the last name serves all later boots. With the single
  // default name, boots 1 gives min(1, 0) = 0, so the name never changes. names must not be empty,
  // since size() - 1 would wrap around and the index would run past the end.
  std::string name() {
    const auto boots = panel->State().boots;
    return names[std::min<size_t>(boots, names.size() - 1)];
  }
  // Firmware images that reached the panel (their headers).
  std::vector<std::string> imageHeaders() {
    // The commands arrive through the hook, so they are read under the same mutex. Keeping the
    // first four characters drops the payload, and other commands are left out, so an empty result
    // means that no update command reached the panel.
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (c.starts_with("USTG") || c.starts_with("UFRM") || c.starts_with("UCMT")) out.push_back(c.substr(0, 4));
    }
    return out;
  }

  std::shared_ptr<sim::Panel> panel;
  std::vector<std::string> names = {"/dev/ttyACM0"};
  bool alwaysListed = false;  // a port that never drops while the panel restarts

 private:
  std::string serial_;
  std::mutex mu_;
  std::vector<std::string> commands;
};

// Used by default both for the port and for the panel's own report, so the two agree unless a test
// passes something else.
constexpr const char* kSerial = "E6614C311B7A8F2D";

std::string signedPackage(const std::string& rpVersion) {
  pack::Info info;
  info.rpVersion = rpVersion;
  info.minimumRP = "1.0.0";
  return pack::SystemPackage(info, pack::DemoImages(info), testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"),
                             testkeys::kTestKeyID);
}

// These times belong together with those of the simulated panel. Its restart takes 300 ms, so
// polls of 20 ms see the port go and return, and the limits of 4 s and 8 s leave ample room on a
// slow machine. The 8 s must also cover the row that restarts only after 2500 ms. Check both sides
// before changing either.
InstallTiming quick() {
  InstallTiming t;
  t.comeBack = 4s;
  t.gone = 400ms;
  t.gonePoll = 20ms;
  t.backPoll = 20ms;
  t.settle = 50ms;
  t.openPause = 100ms;
  t.reconcile = 8s;
  t.unchanged = 600ms;
  t.reconcileStart = 0ms;
  t.reconcilePause = 50ms;
  t.reread = 50ms;
  return t;
}

// The restart is short to keep the tables fast, yet many times longer than the 20 ms polls in
// quick(), so that the absence of the port can be noticed.
sim::PanelOptions quickPanel() {
  sim::PanelOptions o;
  o.serial = kSerial;
  o.restartTime = 300ms;
  return o;
}

// Tables with several installs in one test call TearDown() and start() again for each row, so both
// have to work repeatedly on the same fixture object.
class UsbInstall : public ::testing::Test {
 protected:
  // The Panel goes first because it works on the backend and on the data folder. Running this
  // twice does no harm: resetting an empty pointer and removing a folder that does not exist both
  // do nothing, and the error code keeps a failed removal from throwing.
  void TearDown() override {
    p.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The panel opened over USB with a package of `version` loaded.
  void start(sim::PanelOptions o, const std::string& version, std::string portSerial = kSerial,
             bool withDataDir = true) {
    // Assigning be destroys the previous backend, so p must already be empty here; callers that
    // start again run TearDown() first. The ASSERTs below leave only this function, not the test,
    // which is why the tables look at HasFatalFailure() after the call.
    be = std::make_unique<SimUSB>(o, std::move(portSerial));
    be->keys.push_back(testkeys::publicKey());
    // Runs before the Panel exists, so a derived fixture can change the backend before anything
    // reads it.
    customize(*be);
    // An empty string instead of the folder means no place for backups, which the test about
    // consent relies on.
    p = std::make_unique<Panel>(*be, ev, withDataDir ? dir.string() : std::string(), "test");
    p->setInstallTiming(quick());
    // ConnectRoute needs the card's ID, and that comes from this listing. The simulated panel is
    // the single entry, so the first card is the right one.
    auto cards = p->Devices();
    ASSERT_TRUE(cards && !cards->empty());
    card = cards->front().ID;
    auto opened = p->ConnectRoute(card, "usb");
    ASSERT_TRUE(opened) << opened.error().message();
    auto loaded = p->LoadPackage("NX7-System-" + version + ".vlm", signedPackage(version));
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  virtual void customize(SimUSB&) {}
  std::vector<json> journalOf() { return p->journal().recent(20); }

  // Process id and test name keep test programs that run at the same time out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("nx7-install-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before p, as are the backend and the folder: members are destroyed in reverse order,
  // so the Panel goes before the things it refers to.
  FlashEvents ev;
  std::unique_ptr<SimUSB> be;
  std::unique_ptr<Panel> p;
  std::string card;
};

// The defaults describe a staged install of 2.1.0 without a fault, but with the expectations of a
// failure (ok false, module not attempted). A row names only what differs, and its designators
// must follow the order of declaration.
struct FaultRow {
  const char* name;
  std::optional<sim::Fault> fault;
  std::string version = "2.1.0";  // in the package
  bool reinstall = false;
  bool staging = true;
  bool alwaysListed = false;
  std::chrono::milliseconds restartDelay{50};
  // expected
  std::string panelResult;
  bool ok = false;
  std::string moduleResult = "Not attempted";
  // Left empty, the final version is not checked, as for the panel that never comes back.
  std::string running;  // what the panel runs at the end
};

TEST_F(UsbInstall, EachPanelBehaviourEndsWithItsResult) {
  // The version the simulated panel starts with. A package of this same version is a reinstall,
  // and the verdict then hangs on the boot id alone.
  const std::string installed = "1.1.4.0";
  const std::string noModule = "No Wi-Fi module answered; only the panel is updated";
  const FaultRow rows[] = {
      {.name = "staged and committed", .panelResult = "Installed and verified", .ok = true,
       .moduleResult = noModule, .running = "2.1.0"},
      {.name = "uploaded", .staging = false, .panelResult = "Installed and verified", .ok = true,
       .moduleResult = noModule, .running = "2.1.0"},
      {.name = "staging refused", .fault = sim::Fault::UpdateRefused,
       .panelResult = "Not installed: device refused: update not accepted now (nothing was activated)",
       .moduleResult = "Not attempted after the panel failure", .running = installed},
      {.name = "upload refused", .fault = sim::Fault::UpdateRefused, .staging = false,
       .panelResult = "Not installed: device refused: update not accepted now (nothing was activated)",
       .moduleResult = "Not attempted after the panel failure", .running = installed},
      {.name = "commit answer lost", .fault = sim::Fault::AckLost,
       .panelResult = "Installed and verified (the acknowledgement was lost)", .ok = true, .moduleResult = noModule,
       .running = "2.1.0"},
      {.name = "upload answer lost", .fault = sim::Fault::AckLost, .staging = false,
       .panelResult = "Installed and verified (the acknowledgement was lost)", .ok = true, .moduleResult = noModule,
       .running = "2.1.0"},
      {.name = "reinstall whose answer is lost, restarting late", .fault = sim::Fault::AckLost,
       .version = installed, .reinstall = true, .restartDelay = 2500ms,
       .panelResult = "Installed and verified (the acknowledgement was lost)", .ok = true, .moduleResult = noModule,
       .running = installed},
      {.name = "never comes back", .fault = sim::Fault::NeverBack, .panelResult = "Unknown: the panel did not come back"},
      {.name = "restarts into the old version", .fault = sim::Fault::OldVersion,
       .panelResult = "Not installed: the panel restarted and runs 1.1.4.0", .running = installed},
      {.name = "keeps its boot id", .fault = sim::Fault::KeepsBootId,
       .panelResult = "Unknown: the panel did not restart", .running = "2.1.0"},
      {.name = "another panel answers", .fault = sim::Fault::OtherPanel,
       .panelResult = "Unknown: a different panel answered", .running = "2.1.0"},
      {.name = "reinstall", .version = installed, .reinstall = true, .panelResult = "Installed and verified",
       .ok = true, .moduleResult = noModule, .running = installed},
      {.name = "reinstall that keeps the boot id", .fault = sim::Fault::KeepsBootId, .version = installed,
       .reinstall = true, .panelResult = "Unknown: the panel did not restart", .running = installed},
      {.name = "port that never drops", .alwaysListed = true, .panelResult = "Installed and verified", .ok = true,
       .moduleResult = noModule, .running = "2.1.0"},
  };
  // A refused update ends as "Not installed", but a lost answer does not: the panel may have taken
  // the image all the same, so the result comes from what it runs afterwards. The module is not
  // attempted in any row where the panel's part fails.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Gives the row an empty folder. Records of the row before would otherwise break the count of
    // two journal records below.
    TearDown();
    auto o = quickPanel();
    o.staging = r.staging;
    o.restartDelay = r.restartDelay;
    start(o, r.version);
    if (HasFatalFailure()) return;
    be->alwaysListed = r.alwaysListed;
    // Set after start(), so that connecting and loading the package run without the fault and just
    // the install meets it.
    if (r.fault) be->panel->SetFault(*r.fault, true);
    auto res = p->FlashSystem({.ReinstallPanel = r.reinstall});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->PanelResult, r.panelResult);
    EXPECT_EQ(res->ModuleResult, r.moduleResult);
    EXPECT_EQ(res->OK, r.ok);
    if (r.ok) {
      EXPECT_EQ(res->Message, "Panel: " + r.panelResult + " · Wi-Fi module: " + r.moduleResult);
      EXPECT_EQ(res->Version, r.running);
      EXPECT_EQ(res->SettingsCheck, "Settings unchanged (read back)");
    }
    if (r.fault == sim::Fault::NeverBack) {
      EXPECT_EQ(res->Message,
                "The panel did not come back after the update. Reconnect its USB cable; if it does not start, use "
                "Recovery.");
    }
    // The fault covers the install alone; the state is then read from the simulated panel
    // directly, not through the link.
    if (r.fault) be->panel->SetFault(*r.fault, false);
    if (!r.running.empty()) EXPECT_EQ(be->panel->State().version, r.running);
    // One journal record for the write, ended with the panel's result.
    auto j = journalOf();
    // Refused and unknown installs also close their record. A begin without an end would be
    // reported at the next start as an install cut off in the middle.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].value("record", ""), "begin");
    EXPECT_EQ(j[0].value("board", ""), "panel");
    EXPECT_EQ(j[1].value("record", ""), "end");
    // The two defaults differ on purpose: if both records lacked an id, "" and "?" would not match
    // and the check would fail.
    EXPECT_EQ(j[1].value("id", ""), j[0].value("id", "?"));
    // The default is the opposite of the expected value, so a record without "ok" fails in either
    // case.
    EXPECT_EQ(j[1].value("ok", !r.ok), r.ok);
    EXPECT_EQ(j[1].value("outcome", ""), r.panelResult);
  }
}

TEST_F(UsbInstall, EventsOfAStagedInstall) {
  start(quickPanel(), "2.1.0");
  auto res = p->FlashSystem({});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->OK) << res->Message;
  auto fl = ev.flashed();
  std::vector<std::string> seen;
  bool percents = true;
  int64_t last = -1;
  // Splits the events in two. The number of "Sent" lines depends on the size of the pieces, so
  // they are left out of seen and just their percentages are checked: never falling, never over
  // 100. last begins at -1 so that a first 0 passes. Other panel events that carry a percentage
  // are checked too but stay in the list.
  for (const auto& e : fl) {
    if (e.Stage == "panel" && e.State == "active" && e.Percent >= 0) {
      percents = percents && e.Percent >= last && e.Percent <= 100;
      last = e.Percent;
      if (e.Message.starts_with("Sent ")) continue;
    }
    seen.push_back(e.Stage + "/" + e.State + " " + e.Message);
  }
  EXPECT_TRUE(percents);
  const std::vector<std::string> want = {
      "backup/active Reading settings…",
      "backup/ok Settings backed up",
      "panel/active Receiving panel firmware 2.1.0…",
      "panel/active Verifying and restarting the panel…",
      "panel/active Restarting…",
      "panel/active Checking version…",
      "panel/ok Panel firmware 2.1.0 is running",
      "module/ok Wi-Fi module: No Wi-Fi module answered; only the panel is updated",
      "verify/active Comparing settings…",
      "verify/ok Settings unchanged (read back)",
  };
  EXPECT_EQ(seen, want);
  // The transfer's own progress: "Sent x of y KiB", ending at the whole image.
  auto sent = std::find_if(fl.rbegin(), fl.rend(), [](const auto& e) { return e.Message.starts_with("Sent "); });
  ASSERT_NE(sent, fl.rend());
  EXPECT_EQ(sent->Percent, 100);
  EXPECT_EQ(sent->Message, "Sent 4 of 4 KiB");
  // One staging and one commit, without UFRM: the image took the staged way and was sent once.
  EXPECT_EQ(be->imageHeaders(), (std::vector<std::string>{"USTG", "UCMT"}));
}

TEST_F(UsbInstall, WithoutABackupNothingIsWrittenUnlessTheUserAgrees) {
  // No data folder: the backup file cannot be written.
  start(quickPanel(), "2.1.0", kSerial, false);
  // Stopping for consent is a normal result, not an error: the call succeeds with OK false and
  // BackupConsent set, so the caller can ask and call again. No update command and no restart may
  // have happened by then.
  auto stopped = p->FlashSystem({});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->OK);
  EXPECT_TRUE(stopped->BackupConsent);
  EXPECT_EQ(stopped->Message,
            "Update stopped — the settings could not be backed up (no data folder for the settings backup). Nothing was "
            "written.");
  EXPECT_TRUE(be->imageHeaders().empty());
  EXPECT_EQ(be->panel->State().boots, 0u);

  // The same connection and the loaded package are used again; agreeing needs no new start.
  auto agreed = p->FlashSystem({.WithoutBackup = true});
  ASSERT_TRUE(agreed) << agreed.error().message();
  EXPECT_TRUE(agreed->OK) << agreed->Message;
  EXPECT_FALSE(agreed->BackupConsent);
  EXPECT_EQ(agreed->SettingsCheck, "No settings backup to compare");
  EXPECT_EQ(agreed->Snapshot, "");
  auto fl = ev.flashed();
  EXPECT_TRUE(std::any_of(fl.begin(), fl.end(), [](const auto& e) {
    return e.Stage == "backup" && e.State == "ok" && e.Message == "Continuing without a settings backup (confirmed)";
  }));
  EXPECT_EQ(be->panel->State().version, "2.1.0");
  // Nothing stored to restore.
  auto restore = p->RestoreSettings();
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "no settings backup from the last update on this connection");
}

TEST_F(UsbInstall, ThePortIsFoundAgainByItsSerialUnderANewName) {
  start(quickPanel(), "2.1.0");
  // boots is still 0 here, so the open port keeps its name. The install's restart makes it 1, and
  // from then on the panel is listed as ttyACM3 and ttyACM0 can't be opened. The serial is what
  // links the two names.
  be->names = {"/dev/ttyACM0", "/dev/ttyACM3"};
  auto res = p->FlashSystem({});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->PanelResult, "Installed and verified");
  auto d = p->Device();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Address, "/dev/ttyACM3");
  EXPECT_EQ(d->Firmware, "2.1.0");
}

TEST_F(UsbInstall, TheSettingsBackupIsRestoredOnlyOnTheConnectionThatMadeIt) {
  start(quickPanel(), "2.1.0");
  auto res = p->FlashSystem({});
  ASSERT_TRUE(res && res->OK);
  ASSERT_FALSE(res->Snapshot.empty());
  EXPECT_TRUE(fs::exists(res->Snapshot));
  EXPECT_EQ(fs::path(res->Snapshot).parent_path(), dir / "backups");
  auto restored = p->RestoreSettings();
  EXPECT_TRUE(restored) << restored.error().message();

  // The same card over the same route, but a new connection: the backup from before is no longer
  // offered, although nothing here deletes its file.
  p->Disconnect();
  ASSERT_TRUE(p->ConnectRoute(card, "usb"));
  auto again = p->RestoreSettings();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no settings backup from the last update on this connection");
}

TEST_F(UsbInstall, TheBackupFileNameKeepsOnlyPlainCharactersOfTheSerial) {
  struct Row {
    const char* serial;
    bool legacy;  // older firmware reports no serial of its own
    const char* prefix;
  };
  // Dots, slashes, the backslash and the space are dropped, so "a/b\c d" becomes "abcd". A serial
  // with nothing left to use gives the fixed prefix "nx7-".
  const Row rows[] = {{"../../x", false, "x-"}, {"a/b\\c d", false, "abcd-"}, {"", true, "nx7-"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.serial);
    TearDown();
    auto o = quickPanel();
    o.serial = r.serial;
    o.legacy = r.legacy;
    // The port gets the same odd serial as the panel, so both still belong together when the panel
    // returns.
    start(o, r.legacy ? "1.0.15.0" : "2.1.0", r.serial);
    if (HasFatalFailure()) return;
    auto res = p->FlashSystem({});
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_FALSE(res->Snapshot.empty()) << res->Message;
    const fs::path file(res->Snapshot);
    // A ".." or a slash kept from the serial would put the file in another folder, and this
    // comparison would fail.
    EXPECT_EQ(file.parent_path(), dir / "backups");
    EXPECT_TRUE(file.filename().string().starts_with(r.prefix)) << file;
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST_F(UsbInstall, OlderFirmwareWithoutBootIdCannotProveAReinstall) {
  struct Row {
    const char* package;
    bool reinstall;
    const char* panelResult;
  };
  const Row rows[] = {
      {"1.0.14.2", true, "Unknown: the restart cannot be proven (the panel reports no boot id)"},
      {"1.0.15.0", false, "Installed and verified"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.package);
    TearDown();
    auto o = quickPanel();
    o.legacy = true;
    start(o, r.package);
    if (HasFatalFailure()) return;
    auto res = p->FlashSystem({.ReinstallPanel = r.reinstall});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->PanelResult, r.panelResult);
    // The panel did restart once in both rows. "Unknown" speaks of what can be proven from its
    // answers, not of what happened.
    EXPECT_EQ(be->panel->State().boots, 1u);
  }
}

// ---- what an install without a package would do ----

TEST(FirmwareTarget, WithoutAPackageTheBlockedTextSaysWhatIsMissing) {
  EmptyBackend be;
  RecordingEvents ev;
  Panel p(be, ev, "", "test");
  auto none = p.Target();
  EXPECT_FALSE(none.System);
  EXPECT_EQ(none.Blocked, "Connect a panel first.");
  // The stages are listed even with no panel connected, so a caller can show them before an
  // install is possible.
  ASSERT_EQ(none.Stages.size(), 4u);
  EXPECT_EQ(none.Stages[1].ID, "transfer");
  EXPECT_EQ(none.Stages[2].Label, "Install & restart");

  struct Row {
    const char* conn;
    bool moving;
    const char* blocked;
  };
  const Row rows[] = {
      {"usb", false, ""},
      {"usb", true, "Wait until the cover has stopped."},
      {"wifi", false,
       "NX7 firmware updates need a USB connection for now. Connect the panel's USB cable and open it from the device "
       "list."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.conn) + (r.moving ? " moving" : ""));
    auto dev = std::make_shared<FakeDevice>(r.conn);
    dev->info.Firmware = "2.0.0";
    dev->status.Moving = r.moving;
    // Puts the fake device in place directly, without listing or connecting. Each row replaces the
    // device of the row before in the same Panel, so a text left over from it would show up here.
    p.install(p.newRelay("panel:ABC", r.conn), dev, nullptr, core::PortInfo{});
    auto t = p.Target();
    EXPECT_EQ(t.Blocked, r.blocked);
    EXPECT_EQ(t.Current, "2.0.0");
  }
}

}  // namespace
}  // namespace nx7::panel
