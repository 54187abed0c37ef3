// The backup and configuration methods of the page against the mockup's panel with a
// Wi-Fi module: files through the dialogs, the file kept between preflight and
// restore, and passwords that reach the module only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/calls.h"
#include "app_fakes.h"
#include "core/files.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

// The two passwords RestoreConfiguration takes, in this order. The tests search the log and the
// events for both texts, and the exported file for the second, so neither may be a word that turns
// up there anyway.
constexpr const char* kAP = "direct-access-1";
constexpr const char* kWiFi = "clear-skies";

class BackupMethods : public testing::DualPanelApp {
 protected:
  // Downloads the combined configuration to path.
  void download(const fs::path& path) {
    // The fake dialog answers with savePath, so it must be set before the call. It stays set
    // afterwards, and a later export goes to the same path until a test changes it.
    dialogs.savePath = path.string();
    auto r = app.call("ExportConfiguration", json::array({false}));
    // A failed ASSERT returns from this helper only; the calling test goes on and then fails at
    // its own read of the file.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["saved"], true);
  }
};

TEST_F(BackupMethods, DownloadsBothFilesOwnerOnlyAndACancelSavesNothing) {
  const fs::path path = dir / "config.json";
  download(path);
  EXPECT_EQ(dialogs.savedNames.back(), "NX7-E6614C311B7A6C03-configuration.json");
  // The comparison is exact: owner read and write is mode 0600, so one extra group bit fails as
  // surely as a missing write bit.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto text = core::readFile(path.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["format"], "nx7-system-configuration-v1");
  // The whole text is searched rather than one field, so the password is found under whatever key
  // it might be stored.
  EXPECT_EQ(text->find(kWiFi), std::string::npos);

  dialogs.savePath = (dir / "panel.json").string();
  auto panel = app.call("ExportConfiguration", json::array({true}));
  ASSERT_TRUE(panel) << panel.error().message();
  // The whole object is compared, so an added key fails too. The name is the bare file name, not
  // the path the dialog gave.
  EXPECT_EQ(*panel, (json{{"saved", true},
                          {"name", "panel.json"},
                          {"note", "The physical button’s preset cursor stays at its current position. After a panel "
                                   "factory reset, run motor calibration in Advanced before moving the cover."}}));
  EXPECT_TRUE(dialogs.savedNames.back().starts_with("nx7-panel-settings-E6614C311B7A6C03-"));

  // An empty path stands for a cancelled dialog. Cancelling is no error: ExportConfiguration
  // answers an object with saved false, while ExportBackup answers a bare false.
  dialogs.savePath.clear();
  auto cancelled = app.call("ExportConfiguration", json::array({false}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["saved"], false);
  auto backup = app.call("ExportBackup", json::array());
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, false);
}

// A save replaces the chosen file as a whole instead of cutting it open: until the new
// file is complete the old one stays as it was (a second name for it keeps the old
// bytes), and nothing is left beside it.
TEST_F(BackupMethods, ASaveReplacesTheChosenFileWhole) {
  const fs::path path = dir / "config.json";
  std::ofstream(path) << "the previous backup";
  // Both names share one file on disk. Writing in place would change the bytes under both, while
  // putting a new file under the first name leaves the second with the old ones.
  fs::create_hard_link(path, dir / "second-name.json");
  download(path);
  EXPECT_EQ(core::readFile(dir / "second-name.json").value_or(""), "the previous backup");
  auto text = core::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["format"], "nx7-system-configuration-v1");
  // The replaced file was made by a plain ofstream with default permissions, so this also shows
  // that the new file does not take over the old one's mode.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, hence the sort. The data entry is not made by this
  // test; a leftover temporary file would show up as a fourth name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "data", "second-name.json"}));
}

// The steps build on each other. A successful preflight keeps the file, and a restore, a cancel
// and a failed preflight each drop it; after each of them a further restore has to be refused with
// the same message.
TEST_F(BackupMethods, TheChosenFileIsKeptOnlyUntilOneRestore) {
  const fs::path path = dir / "config.json";
  download(path);
  auto before = app.call("ModuleState", json::array({json::array({"settings"})}));
  ASSERT_TRUE(before);
  // Makes the module differ from the downloaded file in one setting, which is why the plan below
  // lists name and nothing else.
  ASSERT_TRUE(app.call("ModuleSettings", json::array({json{{"name", "Changed"}}})));

  dialogs.openPath = path.string();
  auto plan = app.call("PreflightConfiguration", json::array());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(dialogs.opened.back(), "Restore configuration | Configuration (*.json) | *.json | 32768");
  EXPECT_EQ((*plan)["kind"], "system");
  EXPECT_EQ((*plan)["moduleChanges"], json::array({"name"}));
  EXPECT_EQ((*plan)["stationPasswordRequired"], true);

  auto r = app.call("RestoreConfiguration", json::array({kAP, kWiFi}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["saved"].back(), "module");
  auto st = app.call("ModuleState", json::array({json::array({"settings"})}));
  ASSERT_TRUE(st);
  // Compared with the name read before the change, so the test need not know what the module was
  // called.
  EXPECT_EQ((*st)["settings"]["name"], (*before)["settings"]["name"]);

  const char* kAgain = "choose the configuration file again";
  EXPECT_EQ(app.call("RestoreConfiguration", json::array({kAP, kWiFi})).error().message(), kAgain);
  // The restore above used up the kept file, so a new preflight is needed before CancelRestore has
  // anything to drop.
  ASSERT_TRUE(app.call("PreflightConfiguration", json::array()));
  ASSERT_TRUE(app.call("CancelRestore", json::array()));
  EXPECT_EQ(app.call("RestoreConfiguration", json::array({kAP, kWiFi})).error().message(), kAgain);

  // A file that fails its check forgets the one chosen before.
  ASSERT_TRUE(app.call("PreflightConfiguration", json::array()));
  const fs::path other = dir / "other.json";
  json doc = json::parse(*core::readFile(path.string()));
  // Only the module's id is altered and the rest stays as exported, so the refusal comes from the
  // identity check and not from a broken file.
  doc["module_id"] = "nx7w-000000000000";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the preflight reads it.
  std::ofstream(other) << doc.dump();
  dialogs.openPath = other.string();
  EXPECT_EQ(app.call("PreflightConfiguration", json::array()).error().message(),
            "choose a combined configuration file from this panel and Wi-Fi module");
  EXPECT_EQ(app.call("RestoreConfiguration", json::array({kAP, kWiFi})).error().message(), kAgain);

  // A cancelled dialog answers nothing.
  dialogs.openPath.clear();
  auto none = app.call("PreflightConfiguration", json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  // The passwords reached the module only: not the activity log, not an event.
  std::string log;
  for (const auto& l : app.log().lines()) log += l + "\n";
  // This line must be found first: on an empty log the searches for the passwords below would pass
  // without proving anything.
  EXPECT_NE(log.find("Configuration restore: panel and Wi-Fi module verified"), std::string::npos) << log;
  for (const char* secret : {kAP, kWiFi}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(events().find(secret), std::string::npos) << secret;
  }
}

// A restore that stops after its first writes answers what it wrote with the error.
TEST_F(BackupMethods, AStoppedRestoreAnswersWhatItWroteWithTheError) {
  const fs::path path = dir / "config.json";
  download(path);
  auto settings = app.call("ReadSettings", json::array());
  ASSERT_TRUE(settings) << settings.error().message();
  json led = *settings;
  // Inverted rather than set to a fixed value, so the panel differs from the downloaded file
  // whatever the setting was. With the preset edit below, the restore has two differences to
  // write.
  led["circuitLed"] = !led["circuitLed"].get<bool>();
  ASSERT_TRUE(app.call("SaveSettings", json::array({led})));
  auto presets = app.call("ReadPresets", json::array());
  ASSERT_TRUE(presets) << presets.error().message();
  auto edit = app.call("SavePreset", json::array({json{
                                         {"revision", (*presets)["revision"]}, {"slot", 2}, {"active", true}, {"name", "Other"}, {"value", 777}}}));
  ASSERT_TRUE(edit) << edit.error().message();
  // Switched on after both edits, so SaveSettings and SavePreset run without it and only the
  // restore is stopped.
  ASSERT_TRUE(app.call("SetSim", json::array({"restorehalf", true})));

  dialogs.openPath = path.string();
  ASSERT_TRUE(app.call("PreflightConfiguration", json::array()));
  // The call goes through Calls because the test is about the answer's body, where error and
  // result stand side by side.
  Calls calls([this](const std::string& m, const json& a) { return app.call(m, a); });
  Answer a = calls.answer(Request{std::nullopt, "RestoreConfiguration", json::array({kAP, kWiFi})});
  EXPECT_EQ(a.body["ok"], false);
  // Only the start is compared; the reason after preset.2 is left open. The count of 1 agrees with
  // the saved list below, which holds circuitLed alone.
  EXPECT_TRUE(a.body["error"].get<std::string>().starts_with(
      "Restore stopped at panel settings after 1 verified panel changes. preset.2: "))
      << a.body.dump();
  ASSERT_TRUE(a.body.contains("result")) << a.body.dump();
  EXPECT_EQ(a.body["result"]["saved"], json::array({"circuitLed"}));
}

TEST_F(BackupMethods, RestoreBackupReadsAPanelFileAndRefusesALargeOne) {
  dialogs.openPath.clear();
  auto none = app.call("RestoreBackup", json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  dialogs.savePath = (dir / "panel.json").string();
  ASSERT_TRUE(app.call("ExportBackup", json::array()));
  dialogs.openPath = dialogs.savePath;
  auto r = app.call("RestoreBackup", json::array());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dialogs.opened.back(), "Restore panel settings | Settings backup (*.json) | *.json | 16384");
  EXPECT_TRUE((*r)["errors"].is_null()) << r->dump();

  const fs::path big = dir / "big.json";
  std::ofstream(big) << std::string(16385, ' ');
  dialogs.openPath = big.string();
  // The file is one byte over the 16384 shown in the dialog's entry above. Its spaces are no valid
  // JSON either, so this message shows that the size is checked before the content is parsed.
  EXPECT_EQ(app.call("RestoreBackup", json::array()).error().message(), "big.json is too large");
}

}  // namespace
}  // namespace nx7::app
