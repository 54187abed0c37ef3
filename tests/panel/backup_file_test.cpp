// The panel settings file and the combined configuration file: exact form, lenient
// reading, the checks of a combined file and the differences a restore would make.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "panel/backup.h"

namespace nx7::panel {
namespace {

// The values are listed out of order on purpose of the comparison: the encoded text has them
// sorted by key. The revision is the largest 32-bit unsigned number, which a signed 32-bit field
// would turn into -1.
PanelFile sample() {
  PanelFile f;
  f.Serial = "E6614C311B7A8F2D";
  f.Product = 1;
  f.Firmware = "(Board=Velmora.NX7, Version=1.0.16.0)";
  f.Values = {{"GMSD", "(400)"}, {"GCLO", "(1)"}, {"GASP0", "(10)"}};
  f.Presets.Available = true;
  f.Presets.Revision = 4294967295u;
  f.Presets.Entries = std::vector<core::Preset>{{0, true, "Luminance", 1024}, {1, false, "Ha", 0}};
  f.Brightness = 900;
  f.Heater = 2;
  f.Created = "2026-11-25T16:11:39+01:00";
  f.App = "NX7 Control Panel 2.0.0";
  return f;
}

// Compared byte for byte with the encoding of sample(), so member order, the two-space indent and
// the missing final line break are all part of the format. A change to sample() needs the same
// change here.
constexpr const char* kSampleText = R"json({
  "format": "nx7-panel-settings-v2",
  "serial": "E6614C311B7A8F2D",
  "product": 1,
  "firmware": "(Board=Velmora.NX7, Version=1.0.16.0)",
  "values": {
    "GASP0": "(10)",
    "GCLO": "(1)",
    "GMSD": "(400)"
  },
  "presets": {
    "available": true,
    "revision": 4294967295,
    "entries": [
      {
        "slot": 0,
        "active": true,
        "name": "Luminance",
        "value": 1024
      },
      {
        "slot": 1,
        "active": false,
        "name": "Ha",
        "value": 0
      }
    ]
  },
  "brightness": 900,
  "heater": 2,
  "created": "2026-11-25T16:11:39+01:00",
  "app": "NX7 Control Panel 2.0.0"
})json";

// Text to struct and back must give the same text, so reading a file and saving it again changes
// nothing.
TEST(PanelFile, EncodesExactlyAndRoundTripsByteForByte) {
  EXPECT_EQ(EncodePanelFile(sample()), kSampleText);
  auto back = DecodePanelFile(kSampleText);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(EncodePanelFile(*back), kSampleText);
}

TEST(PanelFile, WithoutLightKeepsPresetsAndLeavesOutEmptyStamps) {
  PanelFile f = sample();
  f.Product = 5;
  f.Presets = {};
  f.Created.clear();
  f.App.clear();
  const std::string text = EncodePanelFile(f);
  // Default presets are still written as an object, with entries as null rather than an empty
  // list; empty creation and program stamps are left out altogether.
  EXPECT_NE(text.find("\"presets\": {\n    \"available\": false,\n    \"revision\": 0,\n    \"entries\": null\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("created"), std::string::npos);
  EXPECT_EQ(text.find("\"app\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(PanelFile, ReadsMembersInAnyCaseAndIgnoresUnknownOnes) {
  // The member names mix cases at each level, the preset's members come in another order than the
  // encoder writes them, and the unknown "extra" is skipped without an error.
  auto f = DecodePanelFile(R"json({"FORMAT":"nx7-panel-settings-v2","Serial":"abc","PRODUCT":2,"extra":{"x":1},
                               "Values":{"GCLO":"(0)"},"Presets":{"Available":true,"Entries":[{"SLOT":0,"Name":"A","Value":5,"Active":true}]},
                               "Brightness":7})json");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Format, "nx7-panel-settings-v2");
  EXPECT_EQ(f->Serial, "abc");
  EXPECT_EQ(f->Product, 2);
  EXPECT_EQ(f->Values.at("GCLO"), "(0)");
  ASSERT_TRUE(f->Presets.Entries);
  EXPECT_EQ((*f->Presets.Entries)[0], (core::Preset{0, true, "A", 5}));
  EXPECT_EQ(f->Brightness, 7);
}

// Declared ahead because the value-key test below needs it before the combined-file tests, where
// it is defined.
json systemDoc();

// Value keys are the panel's read commands, in any case; the last of equal names wins.
TEST(PanelFile, ValueKeysInAnyCaseAreThePanelsCommands) {
  // "Gasp3" and "GASP3" fold to the same key, and (8) wins because it stands later in the file.
  // Sorted by bytes, "GASP3" would come first and (7) would win, so the reader has to keep file
  // order. The null value is dropped.
  auto f = DecodePanelFile(R"json({"values": {"gclo": "(0)", "Gasp3": "(7)", "GASP3": "(8)", "gamI": null}})json");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Values, (std::map<std::string, std::string>{{"GASP3", "(8)"}, {"GCLO", "(0)"}}));

  json doc = systemDoc();
  // A braced list of pairs that each begin with a text becomes a JSON object, which replaces the
  // sample's values. The combined file must fold its keys the same way as the panel file.
  doc["panel"]["values"] = {{"gclo", "(0)"}, {"gAOp", "(3)"}};
  auto c = ParseConfig(doc.dump());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->System.Panel.Values, (std::map<std::string, std::string>{{"GAOP", "(3)"}, {"GCLO", "(0)"}}));
}

// What a file leaves out is not made up: no brightness stays unknown, and a preset needs
// every one of its members.
TEST(PanelFile, HoldsOnlyWhatTheFileSays) {
  // A null brightness reads as unknown, and encoding then omits the member instead of writing null
  // or 0.
  auto f = DecodePanelFile(R"json({"format": "nx7-panel-settings-v2", "brightness": null})json");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->Brightness);
  EXPECT_EQ(EncodePanelFile(*f).find("brightness"), std::string::npos);

  // Each member is first removed and then set to null, and both must give the same message. The
  // index counts from 0, so the second preset is reported as "entries"[1].
  for (const char* member : {"slot", "active", "name", "value"}) {
    json doc = json::parse(kSampleText);
    doc["presets"]["entries"][1].erase(member);
    auto missing = DecodePanelFile(doc.dump());
    ASSERT_FALSE(missing) << member;
    const std::string msg = missing.error().message();
    EXPECT_TRUE(msg.ends_with(fmt::format("\"entries\"[1].\"{}\" is missing", member))) << msg;
    doc["presets"]["entries"][1][member] = nullptr;
    auto null = DecodePanelFile(doc.dump());
    ASSERT_FALSE(null) << member;
    EXPECT_EQ(null.error().message(), msg) << member;
  }
}

// Messages name the path to the faulty member, down to the index in a list. The test looks for a
// part of the message, which leaves the wording around it free.
TEST(PanelFile, RefusesWhatIsNotAFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"serial\": 5}", "\"serial\" must be a text"},
      {"[1]", "the file must be an object"},
      {"{\"format\": ", "invalid JSON at byte"},
      {"{\"presets\": {\"entries\": [{\"value\": \"high\"}]}}", "\"presets\".\"entries\"[0].\"value\""},
  };
  for (const auto& [text, want] : cases) {
    auto f = DecodePanelFile(text);
    ASSERT_FALSE(f) << text;
    EXPECT_NE(f.error().message().find(want), std::string::npos) << text << " → " << f.error().message();
  }
}

TEST(PanelFile, NameAndRestoreNotes) {
  // One time is used for both the call and the expected name; two clock readings could fall into
  // different seconds.
  const auto t = std::chrono::system_clock::now();
  EXPECT_EQ(PanelFileName("E66", t), "nx7-panel-settings-E66-" + core::fileStamp(t) + ".json");
  EXPECT_EQ(SystemFileName("E66"), "NX7-E66-configuration.json");
  // A serial is outside text: no folder part reaches the save dialog.
  EXPECT_EQ(PanelFileName("../../.ssh/E66", t), "nx7-panel-settings-.._.._.ssh_E66-" + core::fileStamp(t) + ".json");
  // Slash and backslash each become an underscore while dots stay: "..\E66/x" gives ".._E66_x", a
  // single name with no folder in it.
  EXPECT_EQ(SystemFileName("..\\E66/x"), "NX7-.._E66_x-configuration.json");
  const std::string cursor = "The physical button’s preset cursor stays at its current position.";
  const std::string calibrate = "After a panel factory reset, run motor calibration in Advanced before moving the cover.";
  // The argument selects the sentences: 1 gives the cursor text plus a servo endpoint note, 2 the
  // cursor text alone, 5 the calibration text alone, and 4 and 0 both.
  EXPECT_EQ(RestoreNote(1), cursor + " Known calibrated servo endpoints can be restored. Check calibration before moving the cover.");
  EXPECT_EQ(RestoreNote(2), cursor);
  EXPECT_EQ(RestoreNote(5), calibrate);
  EXPECT_EQ(RestoreNote(4), cursor + " " + calibrate);
  EXPECT_EQ(RestoreNote(0), cursor + " " + calibrate);
}

// A combined file as an export writes it, with the members a test changes.
json systemDoc() {
  // Presets are a bare list here, without the "available" and "revision" members of the panel
  // file. The document must pass ParseConfig unedited, since the tests below change one member at
  // a time and expect that change to cause the error.
  return json::parse(R"json({
    "format": "nx7-system-configuration-v1",
    "module_id": "nx7w-3c71bf0a12e4",
    "module": {"name": "Dome"},
    "station_password_required": true,
    "panel": {"serial": "E66", "product": 1, "values": {"GCLO": "(1)"},
              "presets": [{"slot": 0, "active": true, "name": "L", "value": 10}],
              "brightness": 5, "heater": 2, "preset_cursor": 3, "calibrated": true}
  })json");
}

TEST(SystemFile, ParsesAndChecksEveryRequiredMember) {
  // The unedited document is parsed first, so a failure in the table below can be put down to its
  // edit.
  auto ok = ParseConfig(systemDoc().dump());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->PanelOnly);
  EXPECT_EQ(ok->System.ModuleID, "nx7w-3c71bf0a12e4");
  EXPECT_EQ(ok->System.Panel.Heater, 2);
  EXPECT_EQ(ok->System.Panel.PresetCursor, 3);
  EXPECT_EQ(ok->System.Panel.Calibrated, true);

  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    const char* error;
  };
  // A missing or null required member is "incomplete", while a wrong type in heater, preset_cursor
  // or calibrated is "invalid" and names the member. A text as brightness gives the general "not a
  // configuration file". Presets are numbered from 1 in these messages, so index 0 is "preset 1".
  const Case cases[] = {
      {"empty module id", [](json& j) { j["module_id"] = ""; }, "incomplete configuration file: module_id is missing"},
      {"no module", [](json& j) { j.erase("module"); }, "incomplete configuration file: module is missing"},
      {"no station flag", [](json& j) { j.erase("station_password_required"); },
       "incomplete configuration file: station_password_required is missing"},
      {"no panel", [](json& j) { j.erase("panel"); }, "incomplete configuration file: panel is missing"},
      {"empty serial", [](json& j) { j["panel"]["serial"] = ""; }, "incomplete configuration file: panel serial is missing"},
      {"no heater", [](json& j) { j["panel"].erase("heater"); }, "incomplete configuration file: panel heater is missing"},
      {"null value", [](json& j) { j["panel"]["values"]["GCLO"] = nullptr; },
       "incomplete configuration file: panel value GCLO is missing"},
      {"preset field", [](json& j) { j["panel"]["presets"][0].erase("name"); },
       "incomplete configuration file: preset 1 field is missing"},
      {"fractional heater", [](json& j) { j["panel"]["heater"] = 1.5; }, "invalid configuration file: panel heater"},
      {"text cursor", [](json& j) { j["panel"]["preset_cursor"] = "3"; }, "invalid configuration file: panel preset_cursor"},
      {"text calibrated", [](json& j) { j["panel"]["calibrated"] = "yes"; }, "invalid configuration file: panel calibrated"},
      {"another format", [](json& j) { j["format"] = "nx7-system-configuration-v2"; },
       "choose a combined configuration file from this panel and Wi-Fi module"},
      {"wrong type", [](json& j) { j["panel"]["brightness"] = "bright"; }, "not a configuration file"},
      // Null stands for "unknown" only where the file format allows it.
      {"null brightness", [](json& j) { j["panel"]["brightness"] = nullptr; },
       "incomplete configuration file: panel brightness is missing"},
      {"null product", [](json& j) { j["panel"]["product"] = nullptr; },
       "incomplete configuration file: panel product is missing"},
      {"null presets", [](json& j) { j["panel"]["presets"] = nullptr; },
       "incomplete configuration file: panel presets is missing"},
      {"null serial", [](json& j) { j["panel"]["serial"] = nullptr; },
       "incomplete configuration file: panel serial is missing"},
      {"null station flag", [](json& j) { j["station_password_required"] = nullptr; },
       "incomplete configuration file: station_password_required is missing"},
      {"null active", [](json& j) { j["panel"]["presets"][0]["active"] = nullptr; },
       "incomplete configuration file: preset 1 field is missing"},
      {"null preset value", [](json& j) { j["panel"]["presets"][0]["value"] = nullptr; },
       "incomplete configuration file: preset 1 field is missing"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh document, so edits do not add up.
    json doc = systemDoc();
    c.edit(doc);
    auto r = ParseConfig(doc.dump());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(SystemFile, NullHeaterWholeFloatsPanelFormatAndSizeLimit) {
  json doc = systemDoc();
  // A null heater means unknown and is accepted, although leaving the member out is refused above.
  // Whole floats pass as integers: 5.0 becomes 5, whereas 1.5 was refused.
  doc["panel"]["heater"] = nullptr;
  doc["panel"]["brightness"] = 5.0;
  auto r = ParseConfig(doc.dump());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->System.Panel.Heater);
  EXPECT_EQ(r->System.Panel.Brightness, 5);

  // The format member, found in any case, decides which kind of file this is; a panel file holding
  // nothing else is still accepted and marked PanelOnly.
  auto panel = ParseConfig(R"json({"Format": "nx7-panel-settings-v2"})json");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->PanelOnly);

  EXPECT_EQ(ParseConfig("not json").error().message(), "not a configuration file");
  // One byte over the limit. Blanks are not valid JSON either, so getting the size message shows
  // that the length is checked before parsing.
  EXPECT_EQ(ParseConfig(std::string(kSystemFileLimit + 1, ' ')).error().message(), "the configuration file is too large");
}

json moduleSettings() {
  json s = {{"manual_ip", false}, {"alpaca", true}, {"led_auto_hide", false}, {"air_enabled", false},
            {"air_reconnect", true}, {"idle_enabled", false}, {"air_filter_enabled", false},
            {"air_close_bias", true}, {"air_close_dark", true}, {"air_brightness", 500},
            {"idle_minutes", 30.0}, {"air_wheel_size", 5}, {"password", "secret-pw"}, {"ap_password", "ap-secret"},
            {"air_slot_brightness", {1, 2, 3, 4, 5, 6, 7, 8}}};
  // Each text is its own member's name with "-v" added, so "ssid" holds "ssid-v" and no two
  // members share a value.
  for (const char* t : {"name", "hostname", "ssid", "ip", "mask", "gateway", "dns", "air_host", "air_mac", "air_name",
                        "air_mdns", "air_firmware"})
    s[t] = std::string(t) + "-v";
  return s;
}

TEST(ModuleConfig, KeepsExactlyTheMembersWithWholeNumbers) {
  auto m = NormalizeModule(moduleSettings());
  ASSERT_TRUE(m) << m.error().message();
  // 27 members less "password" and "ap_password" leaves 25; a setting added to the module's table
  // changes this count.
  EXPECT_EQ(m->size(), 25u);
  EXPECT_FALSE(m->contains("password"));
  EXPECT_FALSE(m->contains("ap_password"));
  EXPECT_TRUE((*m)["idle_minutes"].is_number_integer());
  EXPECT_EQ(m->begin().key(), "air_brightness");  // sorted by name

  struct Case {
    const char* member;
    json value;
    const char* error;
  };
  // The slot table has one message for both of its faults: three entries instead of eight, and the
  // right length with 4097 as an out-of-range last value. The others name the member, with null
  // treated like a wrong type.
  const Case cases[] = {
      {"alpaca", "yes", "missing or invalid module setting: alpaca"},
      {"idle_minutes", 30.5, "missing or invalid module setting: idle_minutes"},
      {"hostname", nullptr, "missing or invalid module setting: hostname"},
      {"air_slot_brightness", {1, 2, 3}, "invalid slot brightness table"},
      {"air_slot_brightness", {1, 2, 3, 4, 5, 6, 7, 4097}, "invalid slot brightness table"},
  };
  for (const auto& c : cases) {
    json s = moduleSettings();
    s[c.member] = c.value;
    auto r = NormalizeModule(s);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().message(), c.error) << c.member;
  }
  // An empty object gets its own message instead of a complaint about the first missing member.
  EXPECT_EQ(NormalizeModule(json::object()).error().message(), "module settings unavailable");
}

TEST(Differences, NameEachGroupOnceInOrder) {
  SysPanel now;
  now.Product = 1;
  now.Values = {{"GMSD", "(400)"}, {"GASP3", "(10)"}, {"GCLO", "(1)"}, {"GOPU", "(500)"}, {"GAMI", "(900)"}};
  now.Presets = {{0, true, "L", 10}};
  now.Brightness = 5;
  now.Heater = 0;
  now.Calibrated = false;
  // A state compared with itself gives no differences, so each name below comes from an edit.
  EXPECT_TRUE(PanelDifferences(now, now).empty());

  SysPanel file = now;
  file.Values["GCLO"] = "(0)";
  file.Values["GASP3"] = "(11)";
  file.Values["GAMI"] = "(901)";
  file.Values["GMSD"] = "(500)";
  file.Values["GMJO"] = "(300)";  // the panel does not report it: differs
  file.Calibrated = true;
  file.Presets[0].Name = "Lum";
  file.Brightness = 6;
  file.Heater = 2;
  // Five edited values produce three group names, since a group is named once however many of its
  // values differ. The order is fixed: GCLO was edited first, yet "Cover motor" leads.
  EXPECT_EQ(PanelDifferences(file, now),
            (std::vector<std::string>{"Cover motor", "ASIAIR cable", "Status LED", "Calibration", "Brightness presets",
                                      "Selected brightness", "Cover heater"}));

  file = now;
  file.Values["GOPU"] = "(520)";
  file.Calibrated = true;
  file.Heater.reset();
  // With an end position changed from 500 to 520, the calibrated flag gets no entry of its own. A
  // heater the file does not know is not compared, although the panel reports 0.
  EXPECT_EQ(PanelDifferences(file, now), (std::vector<std::string>{"Calibration end positions"}));
  file.Product = 4;  // only product 1 restores calibrated end positions
  file.Values["GOPU"] = "(500)";
  // The flag still differs, true against false, but does not count for product 4. The differing
  // product, 4 against 1, is not listed either; the file's product decides what is compared.
  EXPECT_TRUE(PanelDifferences(file, now).empty());
}

// End positions a restore does not write are named as such in a plan and do not count
// after it.
TEST(Differences, EndPositionsTheRestoreLeaves) {
  SysPanel now;
  now.Product = 3;
  now.Values = {{"GOPU", "(1024)"}, {"GCPU", "(3072)"}, {"GCLO", "(1)"}};
  SysPanel file = now;
  file.Values["GCPU"] = "(3000)";
  // The same change, 3072 to 3000, is read three ways: as a normal difference, under the name for
  // end positions that stay as they are, and not at all.
  EXPECT_EQ(PanelDifferences(file, now, Ends::Restored), (std::vector<std::string>{"Calibration end positions"}));
  EXPECT_EQ(PanelDifferences(file, now, Ends::NotRestored), (std::vector<std::string>{kEndsNotRestored}));
  EXPECT_TRUE(PanelDifferences(file, now, Ends::Ignored).empty());
  file.Values["GCLO"] = "(0)";
  // GCPU still differs here, so Ignored hides the end positions without hiding other groups.
  EXPECT_EQ(PanelDifferences(file, now, Ends::Ignored), (std::vector<std::string>{"Status LED"}));
}

TEST(Differences, ModuleMembersInTableOrderWithBlanks) {
  auto now = NormalizeModule(moduleSettings());
  ASSERT_TRUE(now);
  json file = *now;
  // The last slot goes from 8 to 9, and a single changed slot reports the whole table once.
  file["air_slot_brightness"][7] = 9;
  file["manual_ip"] = true;
  file["name"] = "Dome";
  file["idle_minutes"] = 31;
  // The result follows neither the order of the edits nor the alphabet, where "air slot
  // brightness" would lead. Underscores in the member names are shown as blanks.
  EXPECT_EQ(ModuleDifferences(file, *now),
            (std::vector<std::string>{"name", "manual ip", "idle minutes", "air slot brightness"}));
}

TEST(PanelRecord, BecomesAPanelFileOnlyWhenRestorable) {
  SysPanel p;
  p.Serial = "E66";
  p.Product = 1;
  p.Values = {{"GCLO", "(1)"}};
  p.Brightness = 9;
  p.Heater = 2;
  // Slots 0 to 2 are active with 100, 200 and 300; slots 3 to 6 are inactive with 0. All seven
  // have a name, which even an inactive slot needs.
  for (int i = 0; i < 7; ++i) p.Presets.push_back({i, i < 3, "P" + std::to_string(i), i < 3 ? 100 * (i + 1) : 0});
  auto f = PanelFileOf(p);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Format, kPanelFileFormat);
  EXPECT_TRUE(f->Presets.Available);
  // The revision is 0 because the panel record filled in above supplies none.
  EXPECT_EQ(f->Presets.Revision, 0u);
  EXPECT_EQ(f->Presets.Entries->size(), 7u);
  EXPECT_EQ(f->Heater, 2);

  struct Case {
    const char* what;
    std::function<void(SysPanel&)> edit;
    const char* error;
  };
  // The reported number is the position in the list plus 1, not the stored slot: the entry at
  // index 1 claims slot 2 and is reported as "slot 2". The two name cases use inactive slots, so
  // names are checked there too.
  const Case cases[] = {
      {"slot out of order", [](SysPanel& x) { x.Presets[1].Slot = 2; }, "invalid named preset in slot 2"},
      {"active without value", [](SysPanel& x) { x.Presets[0].Value = 0; }, "invalid named preset in slot 1"},
      {"blank name", [](SysPanel& x) { x.Presets[4].Name = " P4"; }, "invalid named preset in slot 5"},
      {"empty name", [](SysPanel& x) { x.Presets[6].Name = ""; }, "invalid named preset in slot 7"},
      {"heater mode 1", [](SysPanel& x) { x.Heater = 1; }, "this heater mode cannot be restored on this panel"},
  };
  for (const auto& c : cases) {
    // Each case edits a copy, which keeps the valid record for the next one.
    SysPanel x = p;
    c.edit(x);
    auto r = PanelFileOf(x);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  p.Product = 5;
  p.Presets.clear();
  p.Heater.reset();
  auto noLight = PanelFileOf(p);
  ASSERT_TRUE(noLight);
  EXPECT_FALSE(noLight->Presets.Available);
  EXPECT_FALSE(noLight->Presets.Entries);
  // An unknown heater is written as -1, which keeps it apart from a reported mode 0.
  EXPECT_EQ(noLight->Heater, -1);
}

TEST(DebugFacts, ReadLabelColonDigitsLinesOnly) {
  // Windows line ends, trailing blanks and a missing blank after the colon are all accepted. The
  // later 9 is skipped and does not clear or replace the 3 found before it.
  auto f = ReadDebugFacts("Motor: ok\r\nLED preset idx: 3\r\nmotorIsCalibrated:1  \nLED preset idx: 9\n");
  EXPECT_EQ(f.PresetCursor, 3);  // 9 is no slot
  EXPECT_EQ(f.Calibrated, true);
  // Each line breaks one rule: an equals sign instead of a colon, a letter after the digit, and a
  // flag that is neither 0 nor 1. The facts stay unset rather than becoming 0 or false.
  auto none = ReadDebugFacts("LED preset idx = 3\nmotorIsCalibrated: 1x\nmotorIsCalibrated: 2\n");
  EXPECT_FALSE(none.PresetCursor);
  EXPECT_FALSE(none.Calibrated);
  // A reported 0 must give false, which differs from the unset value of a missing line.
  EXPECT_EQ(ReadDebugFacts("motorIsCalibrated: 0").Calibrated, false);
}

}  // namespace
}  // namespace nx7::panel
