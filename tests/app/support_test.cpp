// The support file: its members, their order and forms, the answer to the page, and
// that no secret of the module reaches it at any depth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/support.h"
#include "app_fakes.h"
#include "core/files.h"
#include "core/platform.h"
#include "keys/signing.h"
#include "panel/panel.h"
#include "tools/pack/pack.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

// A fraction may be left out but must not end in zero: .12 matches, .120 does not. The offset is
// either numeric or Z.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?([+-]\d\d:\d\d|Z))");

// Returns the names in the order the object holds them. This json type keeps insertion order, so
// after parsing that is the order in the file.
std::vector<std::string> keysOf(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, _] : o.items()) out.push_back(k);
  return out;
}

// Every object's members in name order, except inside the status record; no member
// whose name marks a secret. Reports the path of the first offence.
void expectSortedAndClean(const json& v, const std::string& path) {
  if (v.is_object()) {
    auto keys = keysOf(v);
    // Matches the member itself or something below it, so a name that merely begins with
    // panel_status gets no exemption. Only the order is exempt: the secret names are looked for
    // inside the status too.
    if (path != "/panel_status" && !path.starts_with("/panel_status/")) {
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "members out of order at " << path;
    }
    for (const auto& k : keys) {
      // Compared in lower case, so Password is found as well as password.
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(lower.find("password"), std::string::npos) << path << "/" << k;
      EXPECT_EQ(lower.find("token"), std::string::npos) << path << "/" << k;
      EXPECT_EQ(lower.find("secret"), std::string::npos) << path << "/" << k;
      // The root's path is empty, so members become /app, /app/os and so on.
      expectSortedAndClean(v.at(k), path + "/" + k);
    }
  } else if (v.is_array()) {
    // Array elements keep their order and add their index to the path, such as /installs/3.
    for (size_t i = 0; i < v.size(); ++i) expectSortedAndClean(v[i], path + "/" + std::to_string(i));
  }
}

// Saves a support file to dir/name and answers (the page's answer, the file's text).
std::pair<json, std::string> saveSupport(App& app, testing::FakeDialogs& dialogs, const fs::path& file) {
  // The fake dialog answers with this path; a test that leaves it unset gets a cancelled dialog.
  dialogs.savePath = file.string();
  auto r = app.call("SaveSupport", json::array());
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(r) << r.error().message();
  auto text = core::readFile(file);
  EXPECT_TRUE(text) << "no file written";
  // After a failure the caller gets an empty answer or text instead of a dereferenced error, and
  // the failure is already recorded.
  return {r ? *r : json(), text ? *text : std::string()};
}

// Runs the whole App on the mockup without connecting a panel, so the support file can hold only
// what the app itself knows.
class SupportNoDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-support-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Events for the page are dropped. The receiver is set before startup so that events raised
    // during startup have one too.
    app.setEmitFn([](const std::string&, const json&) {});
    app.startup(&shell, {}, dir / "data");
  }
  void TearDown() override {
    // The app's data folder lies inside dir, so the app is shut down before dir is deleted.
    app.shutdown();
    fs::remove_all(dir);
  }
  fs::path dir;
  testing::FakeDialogs dialogs;
  testing::FakeShell shell;
  // Declared last and so destroyed first: the app keeps using dialogs and shell, whose fields the
  // tests change and read after it is built.
  App app{backend::makeSim(), dialogs};
};

TEST_F(SupportNoDevice, ACancelledDialogSavesNothingAndIsNoError) {
  auto r = app.call("SaveSupport", json::array());
  ASSERT_TRUE(r) << r.error().message();
  // The whole answer is compared: a cancelled save has neither a name nor a list of unavailable
  // reports.
  EXPECT_EQ(r->dump(), R"({"saved":false})");
  ASSERT_EQ(dialogs.savedNames.size(), 1u);
  EXPECT_TRUE(std::regex_match(dialogs.savedNames[0], std::regex(R"(NX7-support-\d{8}-\d{6}\.json)")))
      << dialogs.savedNames[0];
}

TEST_F(SupportNoDevice, NamesTheMissingPanelAndCarriesOnlyTheShellsMembers) {
  // Logged before the save, because the file takes the log as it stands at that moment.
  app.call("UILog", json::array({"opened the support section"}));
  auto [answer, text] = saveSupport(app, dialogs, dir / "support.json");
  EXPECT_EQ(answer.dump(), R"({"saved":true,"name":"support.json","unavailable":["NX7 diagnostics"]})");
  // Exactly read and write for the owner; masking with all leaves out bits beyond the ordinary
  // permissions.
  EXPECT_EQ(fs::status(dir / "support.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto doc = json::parse(text);
  // Two blanks of indent, members as the file has them.
  EXPECT_EQ(doc.dump(2), text);
  // Without a panel or a package, the members connection, module, package, panel_status and
  // recording are left out, not written as null.
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"app", "client_diagnostics", "exported_at", "format", "installs",
                                                   "panel_reports", "unavailable"}));
  EXPECT_EQ(doc["format"], "nx7-support-v2");
  EXPECT_TRUE(std::regex_match(doc["exported_at"].get<std::string>(), kRfc3339)) << doc["exported_at"];
  EXPECT_EQ(doc["app"].dump(),
            R"({"edition":"","name":"NX7 Control Panel","os":")" + core::BuildPlatform() + R"(","version":"2.0.0"})");
#if defined(__x86_64__)
  // The check above takes its value from BuildPlatform, so it would pass with any wording; this
  // literal pins the wording on one architecture.
  EXPECT_EQ(doc["app"]["os"], "linux/amd64");
#endif
  EXPECT_EQ(doc["panel_reports"], json::object());
  // The file gives a reason for each missing source, where the page's answer lists only the source
  // names.
  EXPECT_EQ(doc["unavailable"].dump(), R"([{"reason":"no panel connected","source":"NX7 diagnostics"}])");
  EXPECT_EQ(doc["installs"], json::array());
  // The log as it was when the file was made, oldest first.
  auto log = doc["client_diagnostics"]["log"];
  // Two lines at least, so that the start line and the UI line are separate entries and both ends
  // can be read.
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[0].get<std::string>().find("INFO NX7 Control Panel 2.0.0 started"), std::string::npos);
  EXPECT_NE(log.back().get<std::string>().find("UI opened the support section"), std::string::npos);
  expectSortedAndClean(doc, "");
}

TEST_F(SupportNoDevice, ALoadedPackageIsNamedInTheFileAndInTheSavedLog) {
  pack::Info info;
  // The temporary stream is closed at the end of the statement, so the package is complete on disk
  // before ChoosePackage reads it.
  std::ofstream(dir / "chosen.vlm", std::ios::binary)
      << pack::SystemPackage(info, pack::DemoImages(info),
                             testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"), testkeys::kTestKeyID);
  dialogs.openPath = (dir / "chosen.vlm").string();
  auto view = app.call("ChoosePackage", json::array());
  ASSERT_TRUE(view) << view.error().message();
  auto [answer, text] = saveSupport(app, dialogs, dir / "support.json");
  auto pkg = json::parse(text)["package"];
  // The package member exists only once a package is loaded.
  EXPECT_EQ(keysOf(pkg), (std::vector<std::string>{"name", "sha256", "version"}));
  // The bare file name, without the folder it was chosen from.
  EXPECT_EQ(pkg["name"], "chosen.vlm");
  // Compared with what ChoosePackage told the page, so that the file and the page name the same
  // package.
  EXPECT_EQ(pkg["sha256"], (*view)["sha256"]);
  EXPECT_EQ(pkg["version"], (*view)["version"]);

  // SaveLog asks through the same fake dialog, so the path is changed first or the log would go to
  // support.json.
  dialogs.savePath = (dir / "log.txt").string();
  ASSERT_TRUE(app.call("SaveLog", json::array()));
  auto log = *core::readFile(dir / "log.txt");
  // The line ending is part of the search, so nothing may follow the hash on the line.
  const std::string line = "SUPPORT package chosen.vlm " + (*view)["version"].get<std::string>() + " sha256 " +
                           (*view)["sha256"].get<std::string>() + "\r\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(SupportNoDevice, CarriesTheLast20InstallRecords) {
  for (int i = 0; i < 25; ++i) {
    panel::JournalBegin b;
    b.package = "p" + std::to_string(i) + ".vlm";
    b.board = "panel";
    b.route = "usb";
    // The id ties the end record to its begin record; an empty one means that the begin was not
    // recorded.
    auto id = app.panel()->journal().begin(b);
    ASSERT_FALSE(id.empty());
    app.panel()->journal().end(id, true, "Installed");
  }
  auto [answer, text] = saveSupport(app, dialogs, dir / "support.json");
  auto doc = json::parse(text);
  auto installs = doc["installs"];
  ASSERT_EQ(installs.size(), 20u);
  // The journal's records have their own member order, so they are sorted before the comparison,
  // as the support file sorts them.
  EXPECT_EQ(installs, SortedMembers(json(app.panel()->journal().recent(20))));
  // The newest last: the end record of the last install.
  EXPECT_NE(text.rfind("p24.vlm"), std::string::npos);
  // Each install leaves a begin and an end record, 50 in all. The last 20 therefore cover the ten
  // installs p15 to p24, and p14 is the newest one left out.
  EXPECT_EQ(text.find("p14.vlm"), std::string::npos);
}

TEST(SupportText, SortsEveryDepthButTheStatusAndDropsSecrets) {
  json doc = json::object();
  // The token sits in an object inside an array, so it disappears only if the clean-up also
  // descends into arrays.
  doc["zeta"] = json{{"b", 1}, {"a", json::array({json{{"y", 1}, {"x", 2}, {"api_token", "t"}}})}};
  // Neither level is in name order: connected comes before busy, and text before level. Sorting at
  // either depth would show.
  doc["panel_status"] = json{{"connected", true}, {"busy", ""}, {"general", json{{"text", "Idle"}, {"level", "ok"}}}};
  // Only the secret member is dropped, so nested stays behind as an empty object.
  doc["alpha"] = json{{"Password", "p"}, {"keep", "k"}, {"nested", json{{"client_secret", "s"}}}};
  // Parsing and dumping again removes the indentation but keeps the member order, so one string
  // can check both order and content.
  EXPECT_EQ(json::parse(SupportText(doc)).dump(),
            R"({"alpha":{"keep":"k","nested":{}},"panel_status":{"connected":true,"busy":"","general":{"text":"Idle","level":"ok"}},)"
            R"("zeta":{"a":[{"x":2,"y":1}],"b":1}})");
}

// Over USB on the mockup's panel whose Wi-Fi module answers through the mailbox.
class SupportWithModule : public testing::DualPanelApp {};

TEST_F(SupportWithModule, CarriesEveryReportInOrderAndNoSecret) {
  const std::string ap = "Vq4-planted-direct";
  // Gives the module a password known to the test, so that the file can be searched for it
  // afterwards.
  ASSERT_TRUE(app.call("ModuleSettings", json::array({{{"ap_password", ap}}})));
  // Starts a recording; it has to run before the save for the recording member to appear.
  auto rec = app.call("ModuleOp", json::array({"debug.set", {{"enabled", true}}}));
  ASSERT_TRUE(rec) << rec.error().message();

  auto [answer, text] = saveSupport(app, dialogs, dir / "support.json");
  // When nothing is missing, the list is still present, but empty.
  EXPECT_EQ(answer.dump(), R"({"saved":true,"name":"support.json","unavailable":[]})");
  auto doc = json::parse(text);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"app", "client_diagnostics", "connection", "exported_at", "format",
                                                   "installs", "module", "panel_reports", "panel_status", "recording",
                                                   "unavailable"}));
  auto conn = doc["connection"];
  EXPECT_EQ(keysOf(conn), (std::vector<std::string>{"accessory", "address", "firmware", "label", "module_id",
                                                    "module_version", "panel_serial", "product", "protocol", "route"}));
  EXPECT_EQ(conn["route"], "usb");
  EXPECT_EQ(conn["product"], 4);
  EXPECT_EQ(conn["address"], "/dev/ttySIM3");
  EXPECT_EQ(conn["panel_serial"], "E6614C311B7A6C03");
  // The status keeps the record's own field order.
  EXPECT_EQ(keysOf(doc["panel_status"]), keysOf(json(core::Status{})));
  // The nested record is compared separately, because keysOf looks at one level only.
  EXPECT_EQ(keysOf(doc["panel_status"]["general"]), keysOf(json(core::GeneralStatus{})));
  EXPECT_EQ(doc["panel_status"]["connected"], true);
  // Both diagnostics of a panel with a serial-bus servo, each with its time.
  EXPECT_EQ(keysOf(doc["panel_reports"]), (std::vector<std::string>{"diagnostics.read", "motor.diagnostics"}));
  for (const auto& [name, r] : doc["panel_reports"].items()) {
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"captured_at", "output"})) << name;
    EXPECT_TRUE(std::regex_match(r["captured_at"].get<std::string>(), kRfc3339)) << r["captured_at"];
    EXPECT_FALSE(r["output"].get<std::string>().empty()) << name;
  }
  EXPECT_TRUE(doc["module"]["debug"]["available"].get<bool>());
  EXPECT_TRUE(doc["module"].contains("settings"));
  EXPECT_TRUE(doc["module"].contains("service"));
  EXPECT_EQ(doc["recording"]["format"], "nx7-module-recording-v1");
  EXPECT_EQ(doc["unavailable"], json::array());
  // The module's planted secrets: the station password, the direct-access password
  // and the write token are held by the module and shown nowhere in the file.
  EXPECT_EQ(text.find(ap), std::string::npos);
  // The raw text is searched because a secret could also stand inside a value, such as a log line
  // or a report, where a check of member names does not look.
  EXPECT_EQ(text.find("clear-skies"), std::string::npos);
  EXPECT_EQ(text.find("write_token"), std::string::npos);
  expectSortedAndClean(doc, "");
}

// One fault with its effect on the file. The sources named as unavailable and the members left out
// are listed separately because they need not match one to one.
struct FailingReport {
  const char* simSwitch;
  bool recording;  // a recording is started first
  std::vector<std::string> unavailable;
  std::vector<std::string> absent;  // members the file then lacks
};

TEST_F(SupportWithModule, AReportThatCannotBeTakenIsNamedAndTheRestIsKept) {
  // With wifimalformed the module cannot be read, so the recording is absent too, although only
  // the module is named. With wifibadcursor the module's own report survives and only the
  // recording is lost.
  const std::vector<FailingReport> cases = {
      {"wifimalformed", false, {"Wi-Fi module"}, {"module", "recording"}},
      {"wifibadcursor", true, {"Session recording"}, {"recording"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simSwitch);
    if (c.recording) {
      // Started while the module still answers properly, before the fault is switched on.
      ASSERT_TRUE(app.call("ModuleOp", json::array({"debug.set", {{"enabled", true}}})));
    }
    app.call("SetSim", json::array({c.simSwitch, true}));
    auto [answer, text] = saveSupport(app, dialogs, dir / (std::string(c.simSwitch) + ".json"));
    // Switched off right after the save, so the next case meets only its own fault.
    app.call("SetSim", json::array({c.simSwitch, false}));
    EXPECT_EQ(answer["unavailable"], json(c.unavailable));
    auto doc = json::parse(text);
    // Guards the indexing below; both lists must also name the sources in the same order.
    ASSERT_EQ(doc["unavailable"].size(), c.unavailable.size());
    for (size_t i = 0; i < c.unavailable.size(); ++i) {
      EXPECT_EQ(doc["unavailable"][i]["source"], c.unavailable[i]);
      EXPECT_FALSE(doc["unavailable"][i]["reason"].get<std::string>().empty());
    }
    for (const auto& m : c.absent) EXPECT_FALSE(doc.contains(m)) << m;
    // The panel's own reports are still there.
    EXPECT_TRUE(doc["panel_reports"].contains("diagnostics.read"));
    EXPECT_TRUE(doc.contains("panel_status"));
  }
}

}  // namespace
}  // namespace nx7::app
