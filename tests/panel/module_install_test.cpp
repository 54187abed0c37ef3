// The Wi-Fi module's install against the simulated panel and module: through the
// panel's mailbox and bulk stream, and over the network with the reconnect that proves
// what both boards run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/text.h"
#include "fakes.h"
#include "keys/signing.h"
#include "panel/panel.h"
#include "pty_backend.h"
#include "session/mailbox.h"
#include "session/session.h"
#include "tools/pack/pack.h"

namespace nx7::panel {

// The steps of an install, reached by the tests.
struct InstallProbe {
  // Runs the module step alone and returns its verdict text, without the plan or the writing of
  // the panel. The context's package is dereferenced, so one has to be loaded first;
  // ModuleInstallRig does that in its constructor.
  static std::string moduleUSB(Panel& p, bool reinstall) {
    auto c = p.installContext();
    return p.moduleUSB(c.sess, c.pkg->Sys, reinstall, c);
  }
  // Takes the target from the test, so a row can select either board or both without depending on
  // what Plan would choose.
  static Result<core::FlashResult> flashNetwork(Panel& p, const core::FirmwareTarget& t, bool reinstallPanel,
                                                bool reinstallModule) {
    auto c = p.installContext();
    return p.flashNetwork(t, false, reinstallPanel, reinstallModule, c);
  }
  // Reads the module state the way the install does, from the context's "before" device, and so
  // without the busy check that ModuleState makes.
  static Result<json> moduleStateOf(Panel& p) {
    auto c = p.installContext();
    return p.moduleStateOf(c.before);
  }
  // Gives tests the session that the install context uses, so that its bulk timing can be
  // shortened before the module step runs.
  static std::shared_ptr<session::Session> session(Panel& p) { return p.installContext().sess; }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every flash event with its message.
class FlashEvents : public testing::RecordingEvents {
 public:
  // The base class records the event first and outside the lock, so its handler never runs while
  // mu_ is held. The copy kept here adds what the base recording is not asked for: the full
  // message.
  void Flash(const core::FlashEvent& e) override {
    RecordingEvents::Flash(e);
    std::lock_guard lk(mu_);
    flashes_.push_back(e);
  }
  // All three fields must match exactly, but the position does not matter, so this proves that an
  // event was sent and not when.
  bool saw(const std::string& stage, const std::string& state, const std::string& message) {
    std::lock_guard lk(mu_);
    for (const auto& e : flashes_)
      if (e.Stage == stage && e.State == state && e.Message == message) return true;
    return false;
  }
  // Produces one line per event for failure output, so that a wrong verdict comes with the steps
  // that led to it.
  std::string text() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& e : flashes_) out += e.Stage + "/" + e.State + " " + e.Message + "\n";
    return out;
  }

 private:
  // Guards flashes_, which Flash may fill while a test reads it through saw or text.
  std::mutex mu_;
  std::vector<core::FlashEvent> flashes_;
};

// Builds a signed system package in memory. The signature uses the test private key, so a panel
// can open it only after the matching public key has been added to its backend.
std::string package(const std::string& espVersion, const std::string& rpVersion = "2.1.0") {
  pack::Info info;
  info.espVersion = espVersion;
  info.rpVersion = rpVersion;
  info.release = rpVersion;
  // A module image of a few bulk blocks, so that a transfer can stop half way.
  return pack::SystemPackage(info, pack::DemoImages(info, 4096, 16384), testkeys::privateKey(), testkeys::kTestKeyID);
}

// Shortened limits, since a row whose module stays away may have to wait one out in full. The
// polls stay far below the limits, for example 100 ms against 6 s, so a slow machine still gets
// many tries.
ModuleInstallTiming fast() {
  ModuleInstallTiming t;
  t.validate = 10s;
  t.statusPoll = 50ms;
  t.reconnectPanel = 6s;
  t.accessoryPoll = 100ms;
  t.reconnectNet = 8s;
  t.netRound = 200ms;
  return t;
}

// When s is shorter than p, compare sees the shorter piece and reports a difference, so the result
// is false and no length check is needed.
bool beginsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Builds a Panel on a simulated backend, connects it over the given route and loads a package, so
// a test starts right before the install. Set-up errors are thrown because a constructor cannot
// use ASSERT.
class ModuleInstallRig {
 public:
  explicit ModuleInstallRig(const std::string& route, const std::string& espVersion) {
    // The process id and the object's address keep parallel runs and several rigs apart. An
    // address can be used again later, so leftovers are removed before the directory is created.
    dir = fs::temp_directory_path() /
          ("nx7-minstall-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Must come before LoadPackage, which would otherwise have no key to check the package
    // signature with.
    be.keys.push_back(testkeys::publicKey());
    p = std::make_unique<Panel>(be, ev, dir.string(), "test");
    p->setModuleInstallTiming(fast());
    p->SearchNetwork();
    auto d = p->ConnectRoute(kCard, route);
    // Two outcomes count as no connection: an error, and a success that holds no device. The text
    // tells them apart, and error() is read only in the first case.
    if (!d || !*d) throw std::runtime_error("no connection: " + (d ? std::string("none") : d.error().message()));
    auto v = p->LoadPackage("NX7-System.vlm", package(espVersion));
    if (!v) throw std::runtime_error(v.error().message());
  }
  ~ModuleInstallRig() {
    // Members are destroyed after this body, so without the reset the Panel would still be alive
    // while its directory is being deleted.
    p.reset();
    fs::remove_all(dir);
  }
  // The backend and the events are declared before p, so they exist when the Panel is built and
  // are destroyed after it.
  DualBackend be;
  FlashEvents ev;
  fs::path dir;
  std::unique_ptr<Panel> p;
};

// ---- through the panel ----

struct USBRow {
  const char* name;
  // May be null, which means a module that behaves normally; the test checks this before calling
  // it.
  std::function<void(sim::UpdateFaults&)> faults;
  const char* packageVersion;  // the module runs "2.4.1"
  bool reinstall;
  const char* result;  // exact, or the beginning when it ends in "…"
};

// GoogleTest finds this by the argument's namespace and prints the row's name where it would
// otherwise print the raw bytes of the struct.
void PrintTo(const USBRow& r, std::ostream* os) { *os << r.name; }

// The journal of a finished install: one begin for the board and its end, nothing unfinished.
void expectJournal(Panel& p, const std::string& board, bool written, bool ok) {
  auto records = p.journal().recent(20);
  std::vector<json> begins, ends;
  // Whatever is not a begin is counted as an end, so a stray record of another type makes the size
  // check below fail and does not go unnoticed.
  for (const auto& r : records) (r.value("record", "") == "begin" ? begins : ends).push_back(r);
  // An install that was refused before it sent anything must leave no trace in the journal.
  if (!written) {
    EXPECT_TRUE(records.empty()) << json(records).dump();
    return;
  }
  ASSERT_EQ(begins.size(), 1u) << json(records).dump();
  ASSERT_EQ(ends.size(), 1u) << json(records).dump();
  EXPECT_EQ(begins[0].value("board", ""), board);
  // The two fallbacks differ on purpose: if both records lacked an id, "" and "?" would not match
  // and the check would still fail.
  EXPECT_EQ(ends[0].value("id", ""), begins[0].value("id", "?"));
  // The fallback is the opposite of the expected value, so a missing "ok" field fails too.
  EXPECT_EQ(ends[0].value("ok", !ok), ok);
  EXPECT_TRUE(p.journal().unfinished().empty());
}

class ModuleThroughPanel : public ::testing::TestWithParam<USBRow> {};

// Runs the module step over USB for each row and holds four things against each other: the
// verdict, the module's own version and slot, the events shown to the user, and the journal.
TEST_P(ModuleThroughPanel, TheVerdictIsWhatTheReadBackProves) {
  const auto& row = GetParam();
  ModuleInstallRig rig("usb", row.packageVersion);
  sim::UpdateFaults f;
  if (row.faults) row.faults(f);
  // The faults are set only after the rig has connected, so the connection itself is normal and
  // they act on the install alone.
  rig.be.module->SetUpdateFaults(f);

  const std::string result = InstallProbe::moduleUSB(*rig.p, row.reinstall);
  std::string want = row.result;
  // A trailing "…" marks a verdict whose rest varies, such as one with a boot id in it. The sign
  // takes three bytes in UTF-8, so its length is measured and not assumed to be one.
  if (want.ends_with("…")) {
    want.resize(want.size() - std::string("…").size());
    EXPECT_TRUE(beginsWith(result, want)) << result << "\n" << rig.ev.text();
  } else {
    EXPECT_EQ(result, want) << rig.ev.text();
  }
  if (result == "Installed and verified") {
    EXPECT_EQ(rig.be.module->version(), row.packageVersion);
    // The module starts in ota_0, and a real installation leaves it running from the other slot.
    EXPECT_EQ(rig.be.module->slot(), "ota_1");
    EXPECT_TRUE(rig.ev.saw("module", "ok", std::string("Wi-Fi module ") + row.packageVersion + " is running"));
  } else if (!failedResult(result)) {
    EXPECT_TRUE(rig.ev.saw("module", "ok", "Wi-Fi module: " + result)) << rig.ev.text();
  } else {
    EXPECT_TRUE(rig.ev.saw("module", "fail", result)) << rig.ev.text();
  }
  // What the module was sent: a module envelope, with the reinstall choice.
  auto seen = rig.be.module->Updates();
  // Nothing is recorded when the install refuses before sending, as with a module that demands
  // signed updates, so back() may only be read when there is an entry.
  if (!seen.empty()) {
    EXPECT_EQ(seen.back().route, "usb");
    EXPECT_EQ(seen.back().reinstall, row.reinstall ? "true" : "false");
  }
  // A journal entry is expected exactly when the module was sent something, and its outcome has to
  // agree with the verdict.
  expectJournal(*rig.p, "module", !seen.empty(), !failedResult(result));
}

// What counts as proof depends on the versions. Going from 2.4.1 to 2.5.0 needs the same module, a
// changed boot id and the new version. Reinstalling 2.4.1 cannot be seen in the version, so the
// slot has to change: ota_0 before and after gives Unknown. "Unknown" means it could not be proven
// either way, while "Not installed" means another version runs or the update was refused.
const USBRow kUSBRows[] = {
    {"NewVersion", nullptr, "2.5.0", false, "Installed and verified"},
    {"IdentityChanged", [](auto& f) { f.identityAfter = "nx7w-0000000000ff"; }, "2.5.0", false,
     "Unknown: a different Wi-Fi module (or none) answered after the update"},
    {"BootIdUnknownAfter", [](auto& f) { f.hideBootId = true; }, "2.5.0", false,
     "Unknown: a module restart cannot be proven (boot id before …"},
    {"SameBootIdNewAccessorySession", [](auto& f) { f.keepBootId = true; }, "2.5.0", false,
     "Unknown: the Wi-Fi module did not restart (a new accessory session alone is not a restart)"},
    {"OtherVersionAfterRestart", [](auto& f) { f.otherVersion = "2.4.1"; }, "2.5.0", false,
     "Not installed: the module runs 2.4.1"},
    {"SameVersionSlotChanged", nullptr, "2.4.1", true, "Installed and verified"},
    {"SameVersionSlotUnchanged", [](auto& f) { f.keepSlot = true; }, "2.4.1", true,
     "Unknown: the reinstall cannot be confirmed (firmware slot before ota_0, after ota_0)"},
    {"OtherBootResult", [](auto& f) { f.bootResult = "Running the previous image"; }, "2.5.0", false,
     "Unknown: Running the previous image"},
    {"AlreadyCurrentEndsValidation", nullptr, "2.4.1", false, "Already current"},
    {"EnvelopeRefused", [](auto& f) { f.refuseEnvelope = true; }, "2.5.0", false,
     "Not installed: signature verification failed"},
    {"NeverReconnects", [](auto& f) { f.neverReconnect = true; }, "2.5.0", false,
     "Unknown: the Wi-Fi module did not reconnect to the panel"},
    {"SignedOnlyWithoutSignedStream", [](auto& f) { f.signedOnly = true; }, "2.5.0", false,
     "Not installed: the Wi-Fi module requires signed updates but offers no signed transport"},
};

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and requires each to be unique; a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Rows, ModuleThroughPanel, ::testing::ValuesIn(kUSBRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleThroughPanelRules, SignedOnlyModuleIsNeverSentAnUnsignedEnvelope) {
  // The refusal must hold with the simulator's loose forms both off and on, each time with a fresh
  // rig.
  for (const bool loose : {false, true}) {
    ModuleInstallRig rig("usb", "2.5.0");
    rig.be.module->SetLooseForms(loose);
    rig.be.module->SetUpdateFaults({.signedOnly = true});
    EXPECT_TRUE(failedResult(InstallProbe::moduleUSB(*rig.p, false)));
    // The verdict alone would not show whether bytes had left the panel; an empty update list
    // does, and the version stays as it was.
    EXPECT_TRUE(rig.be.module->Updates().empty()) << "loose " << loose;
    EXPECT_EQ(rig.be.module->version(), "2.4.1");
  }
}

TEST(ModuleThroughPanelRules, AStreamCutAfterItsStartAsksToCheckTheModuleAndEndsTheSession) {
  ModuleInstallRig rig("usb", "2.5.0");
  // The stream stops after 4096 bytes, which is inside the 16384-byte module image, so the
  // transfer has started but cannot finish.
  rig.be.module->SetUpdateFaults({.stallAfter = 4096});
  // Has to be set before the module step starts. It shortens the time without progress after which
  // the transfer is given up.
  InstallProbe::session(*rig.p)->SetBulkTiming({.progressLimit = 1500ms});
  const auto result = InstallProbe::moduleUSB(*rig.p, false);
  // After part of the image has gone out, "Not installed" would claim too much, so the verdict
  // stays Unknown and tells the user what to check.
  EXPECT_TRUE(beginsWith(result, "Unknown: ")) << result;
  EXPECT_NE(result.find("check the Wi-Fi module's version before trying again"), std::string::npos) << result;
  // The abort dropped the partial session: a status shows nothing in progress.
  auto st = json::parse(rig.be.module->Call(R"({"operation":"update.status","args":{}})"));
  // The fallback is true, so a status without the "active" field fails the check.
  EXPECT_EQ(st.value("active", true), false) << st.dump();
}

TEST(ModuleThroughPanelRules, TheModuleStateIsReadDuringTheInstallWhoseBusyStateRefusesOthers) {
  ModuleInstallRig rig("usb", "2.5.0");
  // h is kept until the end of the test so that the busy state covers both reads below.
  auto h = rig.p->hold(kBusyFirmware);
  ASSERT_TRUE(h);
  auto page = rig.p->ModuleState({"update"});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "wait — firmware update in progress");
  // The same state is read without the busy check; otherwise an install would be refused by the
  // busy state it set itself.
  auto state = InstallProbe::moduleStateOf(*rig.p);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(bootOf(*state), std::to_string(rig.be.module->bootId()));
  EXPECT_TRUE((*state)["update"].is_object());
}

// ---- the envelope and the boot id ----

TEST(ComponentEnvelope, TheFirstRuleThatAppliesPicksTheFormat) {
  // The package goes through the same signature check as in use, with the test public key as the
  // only key in the store.
  auto pkg = fwpkg::Open("p.vlm", package("2.5.0"), sysbundle::KeyStore{{testkeys::publicKey()}, {}});
  ASSERT_TRUE(pkg) << pkg.error().message();
  // b refers into the opened package, so pkg has to stay alive for the whole test.
  const auto& b = (*pkg)->Sys;
  struct Case {
    json update;
    const char* format;  // "" when refused
    const char* error;
  };
  // The order is: signed stream, then the refusal when signing is required, then the plain stream,
  // then no support. That is why the row with signed_updates_required and component_stream is
  // refused although a plain stream is offered. 1 and 0 count as true and false, but "yes" does
  // not. An empty object is a report that offers nothing, which is a different error from no
  // report at all.
  const Case cases[] = {
      {nullptr, "", "the Wi-Fi module did not report its update capabilities"},
      {json::array(), "", "the Wi-Fi module did not report its update capabilities"},
      {{{"signed_component_stream", true}, {"signed_updates_required", true}}, "components-v2", ""},
      {{{"signed_component_stream", 1}, {"component_stream", true}}, "components-v2", ""},
      {{{"signed_updates_required", true}, {"component_stream", true}}, "",
       "the Wi-Fi module requires signed updates but offers no signed transport"},
      {{{"component_stream", true}}, "components-v1", ""},
      {{{"component_stream", 1}, {"signed_component_stream", 0}}, "components-v1", ""},
      {{{"component_stream", "yes"}}, "", "this Wi-Fi module firmware does not accept component updates"},
      {json::object(), "", "this Wi-Fi module firmware does not accept component updates"},
  };
  for (const auto& c : cases) {
    auto e = componentEnvelope(c.update, b, sysbundle::kEnvelopeModule);
    if (std::string(c.format).empty()) {
      ASSERT_FALSE(e) << c.update.dump();
      EXPECT_EQ(e.error().message(), c.error) << c.update.dump();
    } else {
      ASSERT_TRUE(e) << c.update.dump() << ": " << e.error().message();
      EXPECT_EQ(e->second, c.format);
      // The envelope's first four bytes have to agree with the format name returned next to it.
      EXPECT_EQ(e->first.substr(0, 4), std::string(c.format) == "components-v2" ? "N7C2" : "N7C1");
    }
  }
  // The builder's own errors pass through.
  auto none = componentEnvelope({{"component_stream", true}}, b, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing selected");
}

// bootOf returns the id as text and an empty text when there is none. Zero is a real id and gives
// "0", which keeps it apart from missing; 4294967295 is the last one accepted, and 12.0 is read as
// 12.
TEST(BootOf, OnlyAWholeNumberWithin32BitsIsABootId) {
  const std::pair<json, const char*> cases[] = {
      {{{"boot_id", 0}}, "0"},
      {{{"boot_id", 4294967295u}}, "4294967295"},
      {{{"boot_id", 4294967296ull}}, ""},
      {{{"boot_id", -1}}, ""},
      {{{"boot_id", 12.0}}, "12"},
      {{{"boot_id", 12.5}}, ""},
      {{{"boot_id", "12"}}, ""},
      {{{"boot_id", nullptr}}, ""},
      {json::object(), ""},
      {json::array({1}), ""},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(bootOf(state), want) << state.dump();
}

// ---- over the network ----

struct NetRow {
  const char* name;
  bool panel, module;
  std::function<void(sim::UpdateFaults&)> faults;
  // The value 1 stands for the panel and 2 for the module, so one update carrying both has 3.
  unsigned flags;  // 0: nothing may be sent
  const char* panelResult;
  const char* moduleResult;
  const char* message;  // the beginning
};

void PrintTo(const NetRow& r, std::ostream* os) { *os << r.name; }

class ModuleOverNetwork : public ::testing::TestWithParam<NetRow> {};

// Writes by hand the target a plan would deliver. The offered versions have to match the package
// the rig loads, 2.1.0 and 2.5.0, because the boards are judged against them.
core::FirmwareTarget target(bool panel, bool module, const std::string& rpBefore) {
  core::FirmwareTarget t;
  t.Route = "wifi";
  t.System = true;
  t.Panel = {.Board = "panel", .Installed = rpBefore, .Offered = "2.1.0", .Action = panel ? "update" : "skip",
             .Selected = panel};
  t.Module = {.Board = "module", .Installed = "2.4.1", .Offered = "2.5.0", .Action = module ? "update" : "skip",
              .Selected = module};
  return t;
}

// Over the network a single update carries the selected boards, and the verdicts come from what
// answers after the restart. An install that goes wrong still returns a result, with the outcome
// in its fields, so r itself must succeed in every row.
TEST_P(ModuleOverNetwork, BothBoardsAreJudgedByWhatAnswersAfterTheUpdate) {
  const auto& row = GetParam();
  ModuleInstallRig rig("wifi", "2.5.0");
  sim::UpdateFaults f;
  std::shared_ptr<sim::Panel> other;
  if (row.faults) row.faults(f);
  // The second panel cannot be made in the table, so the row is recognised by its name; renaming
  // it there without changing this line would leave it without its other panel.
  if (std::string(row.name) == "AnotherPanelAnswers") {
    sim::PanelOptions o;
    o.serial = "E6614C3100000001";
    other = std::make_shared<sim::Panel>(o);
    // other is declared outside this block and so keeps the second panel alive until the test
    // ends.
    f.panelAfter = other;
  }
  rig.be.module->SetUpdateFaults(f);
  // Read before the install, since a successful one changes the version.
  const std::string rpBefore = rig.be.panel->State().version;

  auto r = InstallProbe::flashNetwork(*rig.p, target(row.panel, row.module, rpBefore), false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PanelResult, row.panelResult) << rig.ev.text();
  EXPECT_EQ(r->ModuleResult, row.moduleResult) << rig.ev.text();
  EXPECT_TRUE(beginsWith(r->Message, row.message)) << r->Message;
  EXPECT_EQ(r->OK, !failedResult(row.panelResult) && !failedResult(row.moduleResult));
  auto seen = rig.be.module->Updates();
  if (row.flags == 0) {
    EXPECT_TRUE(seen.empty());
  } else {
    // Exactly one update, even for two boards: they travel together and are told apart by the
    // flags.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, "http");
    EXPECT_EQ(seen[0].flags, row.flags);
  }
  // With flags 0 the board name passed here is not looked at, because expectJournal then only
  // wants an empty journal.
  expectJournal(*rig.p, row.flags == 3 ? "panel+module" : row.panel ? "panel" : "module", row.flags != 0, r->OK);
  // A successful install also has to show that the settings were read back unchanged and that a
  // snapshot was taken.
  if (r->OK) {
    EXPECT_EQ(r->SettingsCheck, "Settings unchanged (read back)");
    EXPECT_FALSE(r->Snapshot.empty());
    if (row.panel) EXPECT_EQ(r->Version, "2.1.0");
  }
}

// When nothing comes back, or another panel answers, both boards get the same Unknown, since
// neither can be read. When the envelope cannot be built, both are "Not installed" and flags is 0.
// The message column holds only the beginning, so rows for the module alone stop at "Panel: Not
// selected" and leave the rest to moduleResult.
const NetRow kNetRows[] = {
    {"PanelOnly", true, false, nullptr, 1, "Installed and verified", "Not selected", "Panel: Installed and verified"},
    {"ModuleOnly", false, true, nullptr, 2, "Not selected", "Installed and verified", "Panel: Not selected"},
    {"BothBoards", true, true, nullptr, 3, "Installed and verified", "Installed and verified",
     "Panel: Installed and verified · Wi-Fi module: Installed and verified"},
    // Back before its panel has told it the serial: a reading to repeat, not another panel.
    {"ModuleBackBeforeItsPanel", true, true, [](auto& f) { f.blankSerialSamples = 4; }, 3, "Installed and verified",
     "Installed and verified", "Panel: Installed and verified · Wi-Fi module: Installed and verified"},
    {"ModuleKeepsItsBootId", false, true, [](auto& f) { f.keepBootId = true; }, 2, "Not selected",
     "Unknown: the module runs 2.5.0 but did not restart (Validated; restarting)", "Panel: Not selected"},
    {"ModuleReportsAnotherVersion", false, true, [](auto& f) { f.otherVersion = "2.4.2"; }, 2, "Not selected",
     "Not installed: the module runs 2.4.2 (Validated; restarting)", "Panel: Not selected"},
    {"DidNotComeBack", true, true, [](auto& f) { f.neverReconnect = true; }, 3, "Unknown: the module did not come back",
     "Unknown: the module did not come back",
     "The update was sent but the Wi-Fi module did not come back. Check both versions before trying again."},
    {"AnotherPanelAnswers", true, true, nullptr, 3, "Unknown: a different panel answered",
     "Unknown: a different panel answered", "A different panel answered at dome-panel.local after the update."},
    {"EnvelopeCannotBeBuilt", true, true, [](auto& f) { f.signedOnly = true; }, 0,
     "Not installed: the Wi-Fi module requires signed updates but offers no signed transport",
     "Not installed: the Wi-Fi module requires signed updates but offers no signed transport",
     "Nothing was sent: the Wi-Fi module requires signed updates but offers no signed transport"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ModuleOverNetwork, ::testing::ValuesIn(kNetRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nx7::panel

namespace nx7::panel {
namespace {

// Goes through FlashSystem, and so through the plan, where the rows above hand in their own
// target. It also checks what remains afterwards: no busy state and a refreshed device.
TEST(ModuleInstallEntry, AnInstallOverTheNetworkProvesBothBoardsAndReleasesTheBusyState) {
  ModuleInstallRig rig("wifi", "2.5.0");
  auto plan = rig.p->Plan(false, false);
  ASSERT_EQ(plan.Route, "wifi");
  // A reason in Blocked would stop the install, so it is printed here and not left to show up as a
  // failure further down.
  ASSERT_TRUE(plan.Blocked.empty()) << plan.Blocked;
  ASSERT_TRUE(plan.Panel.Selected);
  ASSERT_TRUE(plan.Module.Selected);
  auto r = rig.p->FlashSystem({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->OK) << r->Message << "\n" << rig.ev.text();
  EXPECT_EQ(r->Message, "Panel: Installed and verified · Wi-Fi module: Installed and verified");
  EXPECT_EQ(r->Version, "2.1.0");
  EXPECT_EQ(rig.p->Busy(), "");
  auto d = rig.p->Device();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Conn, "wifi");
  // The test does not reconnect by itself; the install has to leave the device connected and
  // showing the new module version.
  EXPECT_EQ(d->ModuleVersion, "2.5.0");
  EXPECT_TRUE(rig.ev.saw("verify", "active", "Checking versions and restarts…"));
  EXPECT_TRUE(rig.ev.saw("module", "ok", "Wi-Fi module: Installed and verified"));
  EXPECT_TRUE(rig.ev.saw("panel", "ok", "Panel: Installed and verified"));
}

}  // namespace
}  // namespace nx7::panel

namespace nx7::panel {
namespace {

// Over USB the two boards are written in separate steps, so the module sees one update that
// carries only itself, unlike the combined one over the network.
TEST(ModuleInstallEntry, AnInstallOverUSBWritesThePanelAndThenTheModuleThroughIt) {
  ModuleInstallRig rig("usb", "2.5.0");
  // The demo panel image carries no version of its own: the panel learns it here.
  rig.be.panel->SetImageVersionReader([](std::string_view) { return std::string("2.1.0"); });
  auto r = rig.p->FlashSystem({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PanelResult, "Installed and verified") << rig.ev.text();
  EXPECT_EQ(r->ModuleResult, "Installed and verified") << rig.ev.text();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(rig.be.module->version(), "2.5.0");
  auto seen = rig.be.module->Updates();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].route, "usb");
  // The value is 2 and not 3, because the panel's image does not travel in the module's envelope.
  EXPECT_EQ(seen[0].flags, 2u);
  EXPECT_EQ(rig.p->Busy(), "");
}

}  // namespace
}  // namespace nx7::panel

namespace nx7::panel {
namespace {

// The module answers the update with a failure that names no reason. The install must not take
// that for success, nor stop there: it reports the general refusal, reads both boards and judges
// by what runs.
TEST(ModuleOverNetworkRules, AnUpdateAnswerThatFailedWithoutAReasonIsNoSuccess) {
  ModuleInstallRig rig("wifi", "2.5.0");
  rig.be.module->SetUpdateFaults({.failWithoutReason = true});
  auto r = InstallProbe::flashNetwork(*rig.p, target(false, true, "1.1.4.0"), false, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(rig.ev.saw("module", "active",
                         "No final answer from the module (the Wi-Fi module refused the operation) — checking what "
                         "both boards run…"))
      << rig.ev.text();
  // The verdict comes from the version read back. The module still runs 2.4.1 where 2.5.0 was
  // offered, so the result is definite and not Unknown.
  EXPECT_EQ(r->ModuleResult, "Not installed: the module runs 2.4.1");
}

}  // namespace
}  // namespace nx7::panel
