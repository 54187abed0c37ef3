// Backups and configuration restores against the simulated panel and its Wi-Fi
// module, over USB (the module through the panel's mailbox) and over the network.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module_rig.h"
#include "panel/backup.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

// Passed to RestoreSystem as the new direct-access password. Exported files hold no passwords, so
// a configuration restore has to be given both; at 15 and 11 characters these two fit the 8–63 the
// restore asks for.
constexpr const char* kAP = "direct-access-1";
constexpr const char* kWiFi = "clear-skies";  // the simulated module's saved network password

// Runs its tests once for each route given as the parameter. The inherited constructors let the
// fixtures derived from it pass other simulator options, built with model().
class Restore : public DualRouteTest {
 protected:
  using DualRouteTest::DualRouteTest;
  static sim::PanelOptions model(int product, bool namedPresets = true) {
    sim::PanelOptions o;
    o.product = product;
    o.namedPresets = namedPresets;
    return o;
  }

  void SetUp() override {
    DualRouteTest::SetUp();
    // A failed ASSERT in the base SetUp ends that function and not this one, so without this check
    // the next line could use a panel that was never set up.
    if (HasFatalFailure()) return;
    // The serial arrives some time after the connection. Exports carry it and restores compare it,
    // so the tests wait for it here.
    ASSERT_TRUE(eventually([&] { return !p->Device()->PanelSerial.empty(); }));
  }

  // Changes on both boards that a restore must undo.
  void changeBoth() {
    auto s = p->ReadSettings();
    ASSERT_TRUE(s) << s.error().message();
    // Starts from the values just read, so the two fields below are the whole difference. They
    // come back in a restore's Saved list as "circuitLed" and "asiairPresets.3".
    core::Settings want = *s;
    want.CircuitLed = !want.CircuitLed;
    want.AsiairPresets[3] += 7;
    auto saved = p->SaveSettings(want);
    // A save can succeed as a call and still list settings that failed, so both are checked.
    ASSERT_TRUE(saved && saved->Errors.empty());
    changePreset();
    ASSERT_TRUE(p->SetBrightness(1234));
    ASSERT_TRUE(p->ModuleSettings(json{{"name", "Changed"}}));
  }
  void changePreset() {
    auto pr = p->ReadPresets();
    ASSERT_TRUE(pr);
    // The edit carries the revision just read. The slot counts from 0: this one is "preset.2" in
    // Saved lists, while the messages for users count from 1 and would call it preset 3.
    auto r = p->SavePreset(core::PresetEdit{pr->Revision, 2, true, "Other", 777});
    ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().message());
  }
  // The smallest change a restore has to undo. It inverts the value just read, so the panel
  // differs from an earlier export whatever the LED was set to.
  void toggleLed() {
    auto s = p->ReadSettings();
    ASSERT_TRUE(s) << s.error().message();
    core::Settings want = *s;
    want.CircuitLed = !want.CircuitLed;
    auto saved = p->SaveSettings(want);
    ASSERT_TRUE(saved && saved->Errors.empty());
  }
  // The panel commands starting with a prefix, from now until the hook is cleared.
  struct Watch {
    // The hook appends and get() copies under this lock, so a test can read the list while
    // commands still come in.
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> get() {
      std::lock_guard lk(mu);
      return seen;
    }
  };
  // The hook shares ownership of the record, so the record lives as long as either the hook or the
  // test holds it. Setting this hook takes the place of the one before; tests clear it with
  // nullptr.
  std::shared_ptr<Watch> watch(std::string prefix) {
    auto w = std::make_shared<Watch>();
    be.panel->SetCommandHook([w, prefix](std::string_view cmd) {
      if (!cmd.starts_with(prefix)) return;
      std::lock_guard lk(w->mu);
      // Stores a string of its own, as the view need not outlive the call.
      w->seen.emplace_back(cmd);
    });
    return w;
  }
  // A calibration since the export found other cover ends, which this restore does not
  // write: the plan says so, and the restore verifies everything else and completes.
  void endsLeftAsThePanelHasThem(const std::string& text, int open, int closed) {
    // Moves the ends after the export, so file and panel disagree on them. The LED adds one
    // difference that the restore does write.
    be.panel->SetEndPositions(open, closed);
    toggleLed();
    auto plan = p->PreflightRestore(text);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->PanelChanges, (std::vector<std::string>{"Calibration end positions (not restored)", "Status LED"}));
    EXPECT_TRUE(plan->Note.ends_with(" " + std::string(kEndsNotRestoredNote))) << plan->Note;
    auto r = p->RestoreSystem(text, kAP, kWiFi);
    ASSERT_TRUE(r) << r.error().message();
    // The order matters: panel settings come first and the module last. "calibration" must not
    // appear, because the ends were not written.
    EXPECT_EQ(r->Saved.front(), "circuitLed");
    EXPECT_EQ(r->Saved.back(), "module");
    EXPECT_EQ(std::find(r->Saved.begin(), r->Saved.end(), "calibration"), r->Saved.end());
    const auto st = be.panel->State();
    EXPECT_EQ(st.settings.at("GOPU"), open);
    EXPECT_EQ(st.settings.at("GCPU"), closed);
    auto again = p->PreflightRestore(text);
    ASSERT_TRUE(again) << again.error().message();
    // The LED is gone from the second plan, but the ends are still listed: they differ as before,
    // and the restore left them alone on purpose.
    EXPECT_EQ(again->PanelChanges, (std::vector<std::string>{"Calibration end positions (not restored)"}));
  }
  json moduleSettings() {
    auto st = p->ModuleState({"settings"});
    // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return void.
    // On failure the caller gets a null value.
    EXPECT_TRUE(st) << st.error().message();
    return st ? (*st)["settings"] : json();
  }
  // A panel file without its time stamp and the presets' revision (every preset write
  // moves it on), to compare two exports.
  std::string panelState() {
    // Export, decode and encode again: two states then compare as plain text in the same layout,
    // and a failed comparison can print both. The module's settings are not part of it.
    auto f = p->ExportBackup("2.0.0");
    EXPECT_TRUE(f) << f.error().message();
    auto d = DecodePanelFile(f->first);
    d->Created.clear();
    d->Presets.Revision = 0;
    return EncodePanelFile(*d);
  }
};

// The route is also the suffix of the test's name, so a failure shows whether it came over USB or
// over the network.
INSTANTIATE_TEST_SUITE_P(Routes, Restore, ::testing::Values("usb", "wifi"), [](const auto& info) { return info.param; });

TEST_P(Restore, PanelFileRoundTrip) {
  const std::string before = panelState();
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->second.starts_with(std::string("nx7-panel-settings-") + kSerial + "-"));
  EXPECT_NE(file->first.find("\"app\": \"NX7 Control Panel 2.0.0\""), std::string::npos);
  changeBoth();
  ASSERT_NE(panelState(), before);

  // A serial differing only in case is the same panel.
  std::string text = file->first;
  const std::string serial = std::string("\"") + kSerial + "\"";
  // Searching with the quotes included matches the serial as a whole JSON value. Lower case keeps
  // the length, so the replacement leaves the rest of the file as it was.
  std::string lower = serial;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  text.replace(text.find(serial), serial.size(), lower);
  auto r = p->RestoreBackup(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty()) << json(r->Errors).dump();
  // These are the panel changes made by changeBoth(). The module's changed name is missing because
  // a panel file does not cover the module.
  for (const char* name : {"circuitLed", "asiairPresets.3", "preset.2", "brightness"})
    EXPECT_NE(std::find(r->Saved.begin(), r->Saved.end(), name), r->Saved.end()) << name << " in " << json(r->Saved).dump();
  EXPECT_TRUE(eventually([&] { return panelState() == before; })) << panelState() << "\n" << before;
  EXPECT_EQ(p->Busy(), "");

  // The same file again writes no preset.
  auto again = p->RestoreBackup(text);
  ASSERT_TRUE(again);
  // Checks presets alone: they equal the file by now, so none may be written. Other settings may
  // still be listed.
  for (const auto& s : again->Saved) EXPECT_FALSE(s.starts_with("preset.")) << s;
}

TEST_P(Restore, AnotherPanelsFileIsRefusedBeforeAnyWrite) {
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file);
  // Moves the panel away from the file first. Without this, a restore that wrote before refusing
  // would leave the same state and go unnoticed.
  changePreset();
  const std::string changed = panelState();
  auto doc = json::parse(file->first);
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* error;
  };
  const char* kOther = "this settings backup belongs to a different panel or format";
  const Case cases[] = {
      {"other serial", [](json& j) { j["serial"] = "E6614C311B7A0000"; }, kOther},
      {"empty serial", [](json& j) { j["serial"] = ""; }, kOther},
      {"other product", [](json& j) { j["product"] = 4; }, kOther},
      {"other format", [](json& j) { j["format"] = "nx7-panel-settings-v1"; }, kOther},
      {"missing setting", [](json& j) { j["values"].erase("GAOP"); }, "the backup has no value for asiairOff"},
      {"preset name", [](json& j) { j["presets"]["entries"][2]["name"] = "a|b"; }, "invalid preset 3 in the backup"},
      {"preset value", [](json& j) { j["presets"]["entries"][0]["value"] = 4097; }, "invalid preset 1 in the backup"},
      {"preset order", [](json& j) { std::swap(j["presets"]["entries"][0], j["presets"]["entries"][1]); },
       "invalid preset 1 in the backup"},
      {"no presets", [](json& j) { j["presets"]["entries"] = nullptr; }, "the backup has no named presets"},
      {"brightness", [](json& j) { j["brightness"] = 5000; }, "invalid brightness in the backup"},
      {"end positions", [](json& j) { j["values"]["GOPU"] = "(900)"; }, "invalid end positions in the backup"},
      {"setting out of range", [](json& j) { j["values"]["GMSD"] = "(99999)"; }, "invalid backup values: "},
      {"not json", nullptr, "not a settings backup: invalid JSON at byte"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the edits do not add up.
    json d = doc;
    // Stays as it is for the case without an edit function: a lone brace is not valid JSON.
    std::string text = "{";
    if (c.edit) {
      c.edit(d);
      text = d.dump(2);
    }
    auto r = p->RestoreBackup(text);
    ASSERT_FALSE(r) << c.what;
    // Compares the beginning, since some messages go on with details, such as the byte where the
    // JSON breaks off.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.what << ": " << r.error().message();
  }
  // Spaces after the document keep it valid JSON, so its size alone can be the reason. The result
  // is one byte over the limit: a file of 2000 bytes gets kPanelFileLimit - 1999 spaces.
  auto big = p->RestoreBackup(file->first + std::string(kPanelFileLimit + 1 - file->first.size(), ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the settings file is too large");
  EXPECT_EQ(panelState(), changed);
}

// The preflight refuses a panel file exactly as the restore would, so no plan is shown
// for a file that stops half-way or is refused after it was chosen.
TEST_P(Restore, ThePreflightRefusesWhatThePanelRestoreRefuses) {
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file) << file.error().message();
  changePreset();
  toggleLed();
  // Taken after both changes, so a write by either call in the loop would show in the comparison
  // at the end.
  const std::string changed = panelState();
  const json doc = json::parse(file->first);
  struct Case {
    const char* what;
    std::function<std::string()> text;
    const char* error;
  };
  // Returns a function that edits its own copy of the exported file. It captures by value because
  // the edit parameter is gone by the time the loop calls it.
  const auto edited = [&](std::function<void(json&)> edit) {
    return [doc, edit] {
      json d = doc;
      edit(d);
      return d.dump(2);
    };
  };
  const Case cases[] = {
      {"too large", [&] { return file->first + std::string(kPanelFileLimit + 1 - file->first.size(), ' '); },
       "the settings file is too large"},
      // Older firmware exports every slot as active; this panel keeps none at brightness 0.
      {"active without brightness",
       edited([](json& j) { j["presets"]["entries"][5] = {{"slot", 5}, {"active", true}, {"name", "Preset 6"}, {"value", 0}}; }),
       "invalid preset 6 in the backup"},
      {"preset without its flag", edited([](json& j) { j["presets"]["entries"][3].erase("active"); }),
       "not a settings backup: "},
      {"preset with a null value", edited([](json& j) { j["presets"]["entries"][4]["value"] = nullptr; }),
       "not a settings backup: "},
  };
  for (const auto& c : cases) {
    const std::string text = c.text();
    auto plan = p->PreflightRestore(text);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_TRUE(plan.error().message().starts_with(c.error)) << c.what << ": " << plan.error().message();
    // The same text goes to both calls. The restore must give the very message of the preflight,
    // not just refuse as well.
    auto r = p->RestoreBackup(text);
    ASSERT_FALSE(r) << c.what << ": " << json(*r).dump();
    EXPECT_EQ(r.error().message(), plan.error().message()) << c.what;
  }
  EXPECT_EQ(panelState(), changed);
}

// A file without a selected brightness leaves the brightness as it is.
TEST_P(Restore, APanelFileWritesNoBrightnessItDoesNotHold) {
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file);
  json doc = json::parse(file->first);
  doc.erase("brightness");
  // Set after the export, so the panel's brightness is no longer the one from the time of the
  // file, and a restore that wrote it back would show.
  ASSERT_TRUE(p->SetBrightness(1234));
  toggleLed();
  // Installed after SetBrightness(), so that command is not counted. The LED change gives the
  // restore something to write, and the exact Saved list below shows that it wrote nothing else.
  auto writes = watch("SLBR");
  auto r = p->RestoreBackup(doc.dump(2));
  be.panel->SetCommandHook(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty()) << json(r->Errors).dump();
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"circuitLed"}));
  EXPECT_TRUE(writes->get().empty()) << json(writes->get()).dump();
  EXPECT_EQ(be.panel->State().selected, 1234);
}

// An export right after a command holds what the panel has now, not the last poll.
TEST_P(Restore, ExportsHoldTheBrightnessJustSet) {
  ASSERT_TRUE(p->SetBrightness(1500));
  // Waits until the polled status holds 1500. An export that took the brightness from that status
  // could then show 1500 instead of the 1234 set next.
  ASSERT_TRUE(eventually([&] { return p->Status().Selected == 1500; }));
  ASSERT_TRUE(p->SetBrightness(1234));
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(DecodePanelFile(file->first)->Brightness, 1234);
  // A third value, so the configuration export cannot pass with what the panel export has read.
  ASSERT_TRUE(p->SetBrightness(2345));
  auto config = p->ExportSystem();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(json::parse(config->first)["panel"]["brightness"], 2345);
}

// Out of the range a manual calibration may set, the panel's own end positions still
// come back from its file: what equals the panel is not written.
TEST_P(Restore, APanelFileRestoresOnThePanelItCameFrom) {
  be.panel->SetEndPositions(250, 2800);
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file) << file.error().message();
  const std::string before = panelState();
  // Gives the restore a real write to do while the end positions stay equal.
  changePreset();
  auto plan = p->PreflightRestore(file->first);
  ASSERT_TRUE(plan) << plan.error().message();
  auto r = p->RestoreBackup(file->first);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty()) << json(r->Errors).dump();
  // No "calibration" entry: equal ends were skipped, not written again with the same values.
  EXPECT_EQ(std::find(r->Saved.begin(), r->Saved.end(), "calibration"), r->Saved.end());
  EXPECT_EQ(panelState(), before);
  // Other end positions out of that range are still refused.
  json doc = json::parse(file->first);
  // 260 is only ten away from the panel's 250, but the exception is for equal values, so the range
  // check applies again.
  doc["values"]["GOPU"] = "(260)";
  auto other = p->RestoreBackup(doc.dump(2));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid end positions in the backup");
}

TEST_P(Restore, EndPositionsOfAnUncalibratedFileAreLeftAsThePanelHasThem) {
  be.panel->SetCalibrated(false);
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported) << exported.error().message();
  // Makes sure the file really says "not calibrated" before the helper moves the panel's end
  // positions.
  ASSERT_EQ(json::parse(exported->first)["panel"]["calibrated"], false);
  endsLeftAsThePanelHasThem(exported->first, 520, 2480);
}

// A servo that reports its own end positions (no manual calibration).
class ServoRestore : public Restore {
 protected:
  ServoRestore() : Restore(model(3)) {}
};
// gtest instantiates by fixture, so this suite needs its own routes. The tests of Restore are not
// repeated for this model.
INSTANTIATE_TEST_SUITE_P(Routes, ServoRestore, ::testing::Values("usb", "wifi"), [](const auto& info) { return info.param; });

TEST_P(ServoRestore, EndPositionsFoundByACalibrationAreLeftAsThePanelHasThem) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported) << exported.error().message();
  // The export comes before the helper sets other ends, so the file still holds the old ones when
  // it is restored.
  endsLeftAsThePanelHasThem(exported->first, 1100, 3000);
}

// Firmware without the named-preset record: its own file restores, presets aside.
class NoPresetRecordRestore : public Restore {
 protected:
  // Same fixture with the named-preset record switched off in the simulator.
  NoPresetRecordRestore() : Restore(model(1, false)) {}
};
INSTANTIATE_TEST_SUITE_P(Routes, NoPresetRecordRestore, ::testing::Values("usb", "wifi"),
                         [](const auto& info) { return info.param; });

TEST_P(NoPresetRecordRestore, APanelFileRestoresWithoutPresets) {
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file) << file.error().message();
  const std::string before = panelState();
  toggleLed();
  auto plan = p->PreflightRestore(file->first);
  ASSERT_TRUE(plan) << plan.error().message();
  // The plan has to list the LED and nothing about presets. The note after it tells the user that
  // they are left out.
  EXPECT_EQ(plan->PanelChanges, (std::vector<std::string>{"Status LED"}));
  EXPECT_TRUE(plan->Note.ends_with(" " + std::string(kPresetsNotRestoredNote))) << plan->Note;
  // Watches the writes themselves; an empty Saved entry for presets would not prove that no
  // command was sent.
  auto presetWrites = watch("SNPR");
  auto r = p->RestoreBackup(file->first);
  be.panel->SetCommandHook(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Errors.empty()) << json(r->Errors).dump();
  EXPECT_TRUE(presetWrites->get().empty());
  EXPECT_EQ(panelState(), before);
}

TEST_P(Restore, PanelStoredBackupReadsBack) {
  ASSERT_TRUE(p->SaveBackup());
  auto text = p->ReadPanelBackup();
  ASSERT_TRUE(text) << text.error().message();
  // Looks for one known key, to tell that the text holds settings.
  EXPECT_NE(text->find("GASP0="), std::string::npos) << *text;
}

TEST_P(Restore, ConfigurationRoundTripVerifiesBothBoards) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->second, std::string("NX7-") + kSerial + "-configuration.json");
  const std::string& text = exported->first;
  // Neither the network password nor the direct-access one may be in the file. The third search
  // finds any key that ends in "password"; "station_password_required" passes, because more text
  // follows the word there.
  EXPECT_EQ(text.find(kWiFi), std::string::npos);
  EXPECT_EQ(text.find("nx7-direct"), std::string::npos);
  EXPECT_EQ(text.find("password\":"), std::string::npos);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["module_id"], "nx7w-3c71bf0a12e4");
  EXPECT_EQ(doc["station_password_required"], true);
  EXPECT_EQ(doc["panel"]["presets"].size(), 7u);

  // With nothing changed, both lists of changes must be empty. This shows that the comparison
  // itself invents no differences, so the entries in the later plan come from changeBoth().
  auto same = p->PreflightRestore(text);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Kind, "system");
  EXPECT_EQ(same->Module, "nx7w-3c71bf0a12e4");
  EXPECT_EQ(same->SSID, "Observatory");
  EXPECT_TRUE(same->PanelChanges.empty()) << json(same->PanelChanges).dump();
  EXPECT_TRUE(same->ModuleChanges.empty()) << json(same->ModuleChanges).dump();

  const std::string before = panelState();
  changeBoth();
  auto plan = p->PreflightRestore(text);
  ASSERT_TRUE(plan) << plan.error().message();
  // The plan names groups, not single fields: the changed asiairPresets value shows as "ASIAIR
  // cable", the edited slot as "Brightness presets", and brightness 1234 as "Selected brightness".
  EXPECT_EQ(plan->PanelChanges,
            (std::vector<std::string>{"ASIAIR cable", "Status LED", "Brightness presets", "Selected brightness"}));
  EXPECT_EQ(plan->ModuleChanges, (std::vector<std::string>{"name"}));
  EXPECT_TRUE(plan->Note.starts_with("Keep the panel stationary with its light off. Network settings are applied last. "));

  auto r = p->RestoreSystem(text, kAP, kWiFi);
  ASSERT_TRUE(r) << r.error().message();
  // The module comes last, after the panel's changes, since its network settings may cut the
  // connection in use.
  EXPECT_EQ(r->Saved.back(), "module");
  EXPECT_NE(std::find(r->Saved.begin(), r->Saved.end(), "preset.2"), r->Saved.end());
  EXPECT_EQ(panelState(), before);
  EXPECT_EQ(moduleSettings()["name"], "NX7 Flat Panel");
  // The file has no password to restore, so the module must now have the one passed to
  // RestoreSystem.
  auto ap = p->RevealAPPassword();
  ASSERT_TRUE(ap);
  EXPECT_EQ(*ap, kAP);
  EXPECT_EQ(p->Busy(), "");

  // The passwords went to the module and nowhere else.
  const std::string events = eventText();
  EXPECT_EQ(events.find(kAP), std::string::npos);
  EXPECT_EQ(events.find(kWiFi), std::string::npos);
  EXPECT_NE(events.find("Configuration restore: panel and Wi-Fi module verified"), std::string::npos);

  // A file that matches still runs every stage.
  auto again = p->RestoreSystem(text, kAP, kWiFi);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Saved.back(), "module");
}

TEST_P(Restore, PasswordsAndFilesAreRefusedBeforeAnythingIsRead) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported);
  // Atomic, as the hook may run on another thread than the test.
  std::atomic<int> commands{0};
  be.panel->SetCommandHook([&](std::string_view) { ++commands; });
  const std::pair<const char*, const char*> shortOnes[] = {
      {"1234567", "enter the direct-access password (8–63 characters)"},
      {"", "enter the direct-access password (8–63 characters)"},
  };
  // "1234567" is one character short of the minimum, and the empty string is refused with the same
  // text.
  for (const auto& [ap, error] : shortOnes) {
    auto r = p->RestoreSystem(exported->first, ap, kWiFi);
    ASSERT_FALSE(r);
    // No result means that the restore never began. One that stops half-way returns an error
    // together with what it had saved.
    EXPECT_FALSE(r.hasResult());
    EXPECT_EQ(r.error().message(), error);
  }
  // Eight characters are just enough for the direct-access password, so the check goes on to the
  // Wi-Fi password and refuses that one.
  auto noWiFi = p->RestoreSystem(exported->first, "12345678", "short");
  ASSERT_FALSE(noWiFi);
  EXPECT_FALSE(noWiFi.hasResult());
  EXPECT_EQ(noWiFi.error().message(), "enter the Wi-Fi password (8–63 characters)");
  be.panel->SetCommandHook(nullptr);
  // The count is checked on the USB route alone.
  if (GetParam() == "usb") {
    EXPECT_EQ(commands.load(), 0) << "the panel was asked something";
  }

  json doc = json::parse(exported->first);
  // Valid JSON with the right panel but another module: both boards have to match the file.
  doc["module_id"] = "nx7w-000000000000";
  auto other = p->PreflightRestore(doc.dump());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "choose a combined configuration file from this panel and Wi-Fi module");
  doc = json::parse(exported->first);
  doc["module"]["ssid"] = "";
  auto net = p->PreflightRestore(doc.dump());
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(), "invalid network configuration");
}

TEST_P(Restore, ALitPanelStopsTheRestoreBeforeAnyWrite) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported);
  // Changed after the export, so a restore that reached the module would put the old name back.
  // The last check looks for "Changed" to show that it did not.
  ASSERT_TRUE(p->ModuleSettings(json{{"name", "Changed"}}));
  auto on = p->LightOn(1000, false);
  ASSERT_TRUE(on) << on.error().message();
  // Waits until the light shows in the status, so the restore starts with the panel known to be
  // lit.
  ASSERT_TRUE(eventually([&] { return p->Status().Light; }));
  auto r = p->RestoreSystem(exported->first, kAP, kWiFi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restore requires a stationary panel with its light off and no pending command");
  // Stopped before the first write: nothing to report but the error.
  EXPECT_FALSE(r.hasResult());
  EXPECT_EQ(moduleSettings()["name"], "Changed");
}

TEST_P(Restore, APanelFileRestoresThroughTheConfigurationPath) {
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file);
  auto same = p->PreflightRestore(file->first);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->PanelChanges.empty()) << json(same->PanelChanges).dump();
  const std::string before = panelState();
  changePreset();
  toggleLed();
  auto plan = p->PreflightRestore(file->first);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Kind, "panel");
  EXPECT_EQ(plan->PanelChanges, (std::vector<std::string>{"Status LED", "Brightness presets"}));
  EXPECT_TRUE(plan->ModuleChanges.empty());
  EXPECT_TRUE(plan->Note.starts_with("Panel settings only (this file has no Wi-Fi module settings). "));
  // Empty passwords are accepted here, while a configuration file with them is refused: a panel
  // file has no module part that would need them.
  auto r = p->RestoreSystem(file->first, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(panelState(), before);
}

// Stages of a configuration restore over USB, where the test sees every panel command.
class RestoreStages : public Restore {};
// USB only, because these tests count or answer single panel commands.
INSTANTIATE_TEST_SUITE_P(Routes, RestoreStages, ::testing::Values("usb"), [](const auto& info) { return info.param; });

// The module goes into maintenance after the panel was written and read back: the
// restore stops before the module write and says where to reconnect.
TEST_P(RestoreStages, ModuleChangeBetweenThePanelAndTheModulePhaseStopsIt) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported) << exported.error().message();
  // Gives the panel phase a preset to write, so the stopped restore has something to report. The
  // module's new name, set next, must survive.
  changePreset();
  ASSERT_TRUE(p->ModuleSettings(json{{"name", "Changed"}}));

  // Reads of the panel's diagnostics: the preflight's capture, the one before the
  // writes, the read-back's. After the third the module changes.
  std::atomic<int> debugReads{0};
  be.panel->SetCommandHook([&](std::string_view cmd) {
    // The counter moves on DEBG alone and equals 3 once, so maintenance begins a single time. The
    // number depends on how often a restore reads the diagnostics: a read added before the module
    // phase means changing it here too.
    if (cmd == "DEBG" && ++debugReads == 3) be.module->SetMaintenance(true);
  });
  auto r = p->RestoreSystem(exported->first, kAP, kWiFi);
  be.panel->SetCommandHook(nullptr);
  ASSERT_FALSE(r);
  // The error comes with a partial result: the preset is in Saved and the module is not.
  ASSERT_TRUE(r.hasResult());
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("Restore stopped at Wi-Fi module settings after ")) << msg;
  EXPECT_NE(msg.find("restore requires a stationary panel with its light off and no pending command"), std::string::npos)
      << msg;
  EXPECT_TRUE(msg.ends_with(" Reconnect to nx7-panel.local and verify the configuration.")) << msg;
  EXPECT_NE(std::find(r->Saved.begin(), r->Saved.end(), "preset.2"), r->Saved.end());
  EXPECT_EQ(std::find(r->Saved.begin(), r->Saved.end(), "module"), r->Saved.end());
  // Ends the maintenance before the module is asked for its settings again.
  be.module->SetMaintenance(false);
  auto st = p->ModuleState({"settings"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["settings"]["name"], "Changed");
}

TEST_P(RestoreStages, AWriteRefusedHalfWayNamesTheStageAndWhatWasWritten) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported);
  auto s = p->ReadSettings();
  ASSERT_TRUE(s);
  core::Settings want = *s;
  want.CircuitLed = !want.CircuitLed;
  ASSERT_TRUE(p->SaveSettings(want));
  changePreset();
  // The LED setting is written before the presets. With preset writes failing, the restore
  // therefore gets one change verified and stops at preset.2, and both the message and Saved have
  // to say so.
  be.panel->SetFault(sim::Fault::PresetWrites, true);
  auto r = p->RestoreSystem(exported->first, kAP, kWiFi);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.hasResult());
  EXPECT_TRUE(r.error().message().starts_with("Restore stopped at panel settings after 1 verified panel changes. preset.2: "))
      << r.error().message();
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"circuitLed"}));
  EXPECT_EQ(p->Busy(), "");
}

// A panel file that this panel would refuse is never written: here the panel reports a
// selected brightness beyond the range while the export reads it.
TEST_P(RestoreStages, APanelExportThePanelWouldRefuseIsNotWritten) {
  be.panel->SetCommandHook([&](std::string_view cmd) {
    // The override is set while the command is coming in, so it replaces the answer to this very
    // read, whenever the export gets to it.
    if (cmd == "GLBS") be.panel->OverrideNext("GLBS", "(5000)");
  });
  auto file = p->ExportBackup("2.0.0");
  be.panel->SetCommandHook(nullptr);
  ASSERT_FALSE(file) << file->first;
  EXPECT_EQ(file.error().message(), "invalid brightness in the backup");
}

// While a restore writes, the service is busy with it: a control command or a second
// restore is refused instead of interleaving with the writes.
TEST_P(RestoreStages, NothingElseRunsWhileARestoreWrites) {
  auto exported = p->ExportSystem();
  ASSERT_TRUE(exported);
  auto file = p->ExportBackup("2.0.0");
  ASSERT_TRUE(file);
  changePreset();
  std::vector<std::string> refusals;
  std::atomic<bool> asked{false};
  be.panel->SetCommandHook([&](std::string_view cmd) {
    // The panel is asked for its diagnostics before the first write.
    if (cmd != "DEBG" || asked.exchange(true)) return;
    // Runs inside the hook, while the restore waits for the panel's answer, so both calls are sure
    // to fall into the middle of it.
    auto open = p->OpenCover();
    refusals.push_back(open ? "opened" : open.error().message());
    auto second = p->RestoreBackup(file->first);
    refusals.push_back(second ? "restored" : second.error().message());
  });
  auto r = p->RestoreSystem(exported->first, kAP, kWiFi);
  be.panel->SetCommandHook(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(refusals, (std::vector<std::string>{"wait — restoring settings in progress",
                                                "wait — restoring settings in progress"}));
  // Once the restore has ended, the same command is accepted again.
  EXPECT_TRUE(p->OpenCover());
}

}  // namespace
}  // namespace nx7::panel
