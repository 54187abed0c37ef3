// Settings, presets and the other service operations through module jobs; module
// calls and the module update upload.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sim/envelope_fixture.h"
#include "wifi/device_fixture.h"

namespace nx7::wifi::testing {
namespace {

// Runs the device's service operations against the simulated panel and module, and checks them
// from several sides: the value returned, the log lines recorded and the state the panel ends up
// with. The "tx" lines stand for what was sent, so comparing their count before and after a call
// shows whether it sent anything. Some tests change the module's behaviour in the middle of an
// operation through the recorder's log hook, which runs inside the logging call. Tests on the
// fixture call start() first, since it creates the panel, the module and the device they use.
class DeviceService : public DeviceTest {};

TEST(DeviceOutput, DropsEchoLinesAndTrailingLineFeeds) {
  struct Case {
    std::string in, want;
  };
  // A line goes only when it opens and closes with brackets itself, wherever it stands. In
  // "[open\nclose]\n[]\n" neither of the first two lines does, so both stay, while "[]" is
  // dropped. Blank lines inside the text survive; those at the end do not.
  const Case cases[] = {
      {"", ""},
      {"[DEBG]\nboard=x\nversion=1\n", "board=x\nversion=1"},
      {"a\n[b]\nc\n\n\n", "a\nc"},
      {"[only]", ""},
      {"[open\nclose]\n[]\n", "[open\nclose]"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& c : cases) {
    Job j;
    j.Output = c.in;
    EXPECT_EQ(Output(j), c.want) << c.in;
  }
}

TEST_F(DeviceService, SettingsReadAndSave) {
  start();
  auto s = dev->ReadSettings();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(rec->hasLog("tx", "operation settings.read"));
  // Matched by prefix because the job number after it varies.
  EXPECT_TRUE(rec->count("rx", "settings.read: Succeeded (job ") == 1);
  const sim::PanelState ps = panel->State();
  EXPECT_EQ(s->OpeningOffset, ps.settings.at("GMJO"));
  EXPECT_EQ(s->AsiairPresets.size(), 18u);
  EXPECT_TRUE(s->Has.at("asiairPresets"));

  core::Settings want = *s;
  // One change of each shape: a number, a flag and one slot of an array. The slot is reported with
  // its index, as "asiairPresets.3".
  want.OpeningOffset = s->OpeningOffset + 7;
  want.CircuitLed = !s->CircuitLed;
  want.AsiairPresets[3] = 1234;
  auto r = dev->SaveSettings(want);
  ASSERT_TRUE(r) << r.error().message();
  // Comparing vectors makes the order of the names part of the check.
  EXPECT_EQ(r->Saved, (std::vector<std::string>{"asiairPresets.3", "circuitLed", "openingOffset"}));
  EXPECT_TRUE(r->Errors.empty());
  ASSERT_TRUE(r->Settings);
  EXPECT_EQ(r->Settings->OpeningOffset, want.OpeningOffset);
  // The panel's own state is checked too, since r->Settings is only what the device reports.
  EXPECT_EQ(panel->State().settings.at("GMJO"), want.OpeningOffset);
  EXPECT_EQ(panel->State().asiairPresets.at(3), 1234);
  EXPECT_TRUE(rec->hasLog("tx", "operation settings.set key=opening_offset value=" +
                                    std::to_string(want.OpeningOffset)));
  EXPECT_TRUE(rec->hasLog("tx", "operation asiair.preset slot=3 value=1234"));

  // Out of range never reaches the module.
  want = *r->Settings;
  // 10 lies below the lower bound of 20. All other fields equal the last read-back, so this is the
  // only change in the save.
  want.CustomOpenCurrent = 10;
  const size_t sets = rec->count("tx", "operation settings.set");
  // A refused field does not fail the call: the result is good and the reason stands under the
  // field's name in Errors.
  auto bad = dev->SaveSettings(want);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Errors.at("customOpenCurrent"), "must be 20–400");
  EXPECT_EQ(rec->count("tx", "operation settings.set"), sets);
}

TEST_F(DeviceService, UnknownOutcomeStopsTheSaveButItIsStillVerified) {
  start();
  auto s = dev->ReadSettings();
  ASSERT_TRUE(s) << s.error().message();
  core::Settings want = *s;
  // These go out in the order opening, closing, settle, so an unknown outcome in the middle leaves
  // one change done before it and one not yet sent.
  want.OpeningOffset = s->OpeningOffset + 10;
  want.ClosingOffset = s->ClosingOffset + 10;
  want.SettleMs = s->SettleMs + 10;
  // The second change ends without a known result.
  rec->OnLog([this](const core::LogLine& l) {
    // The hook fires on the "tx" line of the closing offset, which has to come before its job
    // starts; the next job is then this one and not the opening offset's.
    if (l.Kind == "tx" && l.Text.starts_with("operation settings.set key=closing_offset")) module->SetNextJobOutcomeUnknown();
  });
  auto r = dev->SaveSettings(want);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Saved, std::vector<std::string>{"openingOffset"});
  // Asserted before the lookups below, because at() throws on a missing key.
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_TRUE(r->Errors.at("closingOffset").starts_with(kOutcomeUnknown.text)) << r->Errors.at("closingOffset");
  EXPECT_EQ(r->Errors.at("settleMs"), "not sent: the outcome of an earlier change is unknown");
  EXPECT_EQ(rec->count("tx", "operation settings.set key=settle_ms"), 0u);
  EXPECT_EQ(panel->State().settings.at("GMSD"), s->SettleMs);
  // Read back and verified after the stop.
  EXPECT_EQ(rec->count("tx", "operation settings.read"), 2u);
  ASSERT_TRUE(r->Settings);
  EXPECT_EQ(r->Settings->OpeningOffset, want.OpeningOffset);
  EXPECT_EQ(r->Settings->SettleMs, s->SettleMs);
  EXPECT_TRUE(rec->hasLog("error", "settings.set: " + r->Errors.at("closingOffset")));
}

TEST_F(DeviceService, AFailedReadBackKeepsWhatWasWritten) {
  start();
  auto s = dev->ReadSettings();
  ASSERT_TRUE(s) << s.error().message();
  core::Settings want = *s;
  want.OpeningOffset = s->OpeningOffset + 7;
  // The write goes through; the module refuses what follows it, the read-back included.
  rec->OnLog([this](const core::LogLine& l) {
    // The "rx" line appears once the write has its result, so the refusal hits the read-back and
    // not the write.
    if (l.Kind == "rx" && l.Text.starts_with("settings.set: ")) module->SetRefusal("the panel is busy");
  });
  core::Service& svc = *dev->service();
  auto r = svc.SaveSettings(want);
  ASSERT_FALSE(r);
  // The refused read-back counts as well, as its "tx" line is logged whatever the answer.
  EXPECT_EQ(rec->count("tx", "operation settings.read"), 2u);
  EXPECT_TRUE(rec->hasLog("error", "settings.read: " + r.error().message()));
  // The result carries an error and a value together: r tests false, yet r-> can be read once
  // hasResult() holds.
  ASSERT_TRUE(r.hasResult());
  // A write that could not be verified is not listed as saved, even though the panel has taken it.
  EXPECT_TRUE(r->Saved.empty());
  EXPECT_EQ(r->Errors, (std::map<std::string, std::string>{
                           {"openingOffset", "write acknowledged, readback failed: " + r.error().message()}}));
  EXPECT_EQ(panel->State().settings.at("GMJO"), want.OpeningOffset);
}

TEST_F(DeviceService, RebootWaitsSixSecondsAfterAWrite) {
  start({}, true, sim::ModuleWire::Usb);
  std::mutex mu;
  // Both times are written from hooks and read by the test body, so mu guards them. Only the first
  // RBOT is kept.
  std::optional<Clock::time_point> restartSeen;
  panel->SetCommandHook([&](std::string_view c) {
    if (c.starts_with("RBOT")) {
      std::lock_guard lk(mu);
      if (!restartSeen) restartSeen = Clock::now();
    }
  });
  std::optional<Clock::time_point> writeLogged;
  rec->OnLog([&](const core::LogLine& l) {
    if (l.Kind == "tx" && l.Text.starts_with("operation settings.set")) {
      std::lock_guard lk(mu);
      writeLogged = Clock::now();
    }
  });
  auto s = dev->ReadSettings();
  ASSERT_TRUE(s);
  core::Settings want = *s;
  // The value has to differ, or the save would write nothing and there would be no write to wait
  // after.
  want.SettleMs = s->SettleMs + 1;
  auto saved = dev->SaveSettings(want);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Saved, std::vector<std::string>{"settleMs"});

  auto r = dev->Reboot();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(rec->hasLog("tx", "operation panel.restart confirm=true"));
  std::lock_guard lk(mu);
  ASSERT_TRUE(writeLogged && restartSeen);
  // The span starts at the write's "tx" line, before its answer, so it can only be longer than a
  // wait counted from the answer.
  EXPECT_GE(*restartSeen - *writeLogged, kWriteSettle);
}

TEST_F(DeviceService, PresetsReadAndSaved) {
  start();
  auto p = dev->ReadPresets();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Available);
  EXPECT_TRUE(p->Named);
  ASSERT_EQ(p->Entries.size(), 7u);
  EXPECT_EQ(p->Revision, panel->State().presetRevision);

  // The spaces around the name are trimmed before sending: both the "tx" line and the stored entry
  // say "Flats".
  auto r = dev->SavePreset({.Revision = p->Revision, .Slot = 2, .Active = true, .Name = "  Flats  ", .Value = 1500});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Conflict);
  EXPECT_EQ(r->Error, "");
  ASSERT_TRUE(r->Presets);
  EXPECT_EQ(r->Presets->Entries[2], (core::Preset{2, true, "Flats", 1500}));
  EXPECT_TRUE(rec->hasLog("tx", "operation presets.set active=true name=Flats revision=" +
                                    std::to_string(p->Revision) + " slot=2 value=1500"));

  // An edit the preset rules refuse is not sent.
  const size_t sets = rec->count("tx", "operation presets.set");
  // The seven entries take slots 0 to 6, so 7 is the first one past the end. The revision is
  // current, which leaves the slot as the only reason to refuse. Unlike a setting out of range,
  // this fails the whole call.
  auto bad = dev->SavePreset({.Revision = r->Presets->Revision, .Slot = 7, .Active = true, .Name = "x", .Value = 5});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid preset slot");
  EXPECT_EQ(rec->count("tx", "operation presets.set"), sets);
}

TEST_F(DeviceService, PresetEditedElsewhereIsAConflict) {
  start();
  auto p = dev->ReadPresets();
  ASSERT_TRUE(p) << p.error().message();
  // The edit moves the panel's revision past the one in p. It touches slot 4 while the save below
  // is for slot 1, so the conflict comes from the revision of the whole set, not from the slot.
  panel->ExternalPresetEdit(4, true, 900, "Other");
  auto r = dev->SavePreset({.Revision = p->Revision, .Slot = 1, .Active = true, .Name = "Mine", .Value = 700});
  // A conflict is a good result with a flag, and it brings the current presets along to edit
  // again.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Conflict);
  EXPECT_EQ(r->Error, "the presets were changed elsewhere — review them and edit again");
  ASSERT_TRUE(r->Presets);
  EXPECT_EQ(r->Presets->Revision, panel->State().presetRevision);
  EXPECT_EQ(r->Presets->Entries[4], (core::Preset{4, true, "Other", 900}));
  EXPECT_NE(r->Presets->Entries[1].Name, "Mine");
}

TEST_F(DeviceService, PanelWithoutLightHasNoPresets) {
  start({.product = 5});
  auto p = dev->ReadPresets();
  // Missing presets are an answer with a reason, not an error.
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Available);
  EXPECT_EQ(p->Reason, "SNX7 has no flat light");
}

TEST_F(DeviceService, ReportsWithoutEchoLines) {
  start({.product = 3});  // a servo with motor diagnostics
  auto d = dev->Debug();
  ASSERT_TRUE(d) << d.error().message();
  // Starting with the title shows that no echo line is left in front of it.
  EXPECT_TRUE(d->starts_with("NX7 diagnostics\nboard=")) << *d;
  EXPECT_FALSE(d->ends_with("\n"));
  auto m = dev->MotorDebug();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->starts_with("STS servo 1\n")) << *m;
  EXPECT_TRUE(rec->hasLog("tx", "operation motor.diagnostics"));
}

TEST_F(DeviceService, FailedCalibrationKeepsItsReport) {
  start({.motorInitialized = false});
  core::Service& svc = *dev->service();
  auto r = svc.Calibrate();
  ASSERT_FALSE(r);
  // The job's output comes back with the error.
  ASSERT_TRUE(r.hasResult());
  EXPECT_TRUE(r->find("Motor does not respond") != std::string::npos) << *r;
  EXPECT_TRUE(rec->hasLog("tx", "operation calibration.auto confirm=true"));
  EXPECT_TRUE(rec->hasLog("error", "calibration.auto: " + r.error().message()));
}

TEST_F(DeviceService, CalibrationReport) {
  start({.speed = 270.0});
  auto r = dev->Calibrate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->find("Calibration complete") != std::string::npos) << *r;
  EXPECT_TRUE(r->find("[CALI]") == std::string::npos) << *r;
}

TEST_F(DeviceService, ModuleCallsAndTheUpdateUpload) {
  start();
  Json args = Json::object();
  args["sections"] = Json::array({"service"});
  auto reply = dev->ModuleCall("state.read", args, std::chrono::seconds(20));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_TRUE(reply->contains("service"));
  EXPECT_TRUE(rec->hasLog("tx", "module state.read"));

  auto refused = dev->ModuleCall("no.such", nullptr, std::chrono::seconds(20));
  // The module's own error text is passed on unchanged, and logged behind the name of the
  // operation.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown operation no.such");
  EXPECT_TRUE(rec->hasLog("error", "module no.such: unknown operation no.such"));

  // The decoding of each operation plugs in.
  dev->SetReplyDecoder([](std::string_view op, std::string_view body) -> core::Result<Json> {
    Json j = Json::object();
    j["op"] = op;
    j["size"] = body.size();
    return j;
  });
  const std::string v2 = sim::envelope(2, true, "", std::string(5000, 'm'));
  const std::string v1 = sim::envelope(2, false, "", std::string(5000, 'm'));
  auto up = dev->Update(v2, "components-v2", "panel", std::chrono::seconds(20));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ((*up)["op"], "update.upload");
  EXPECT_TRUE(rec->hasLog("tx", "POST /api/update components-v2 (" + std::to_string(v2.size()) + " bytes)"));
  // Null brings back the default decoding, so the reply below has the module's own members again.
  dev->SetReplyDecoder(nullptr);
  up = dev->Update(v1, "components-v1", "", std::chrono::seconds(20));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ((*up)["update"]["reinstall"], "");
  EXPECT_EQ((*up)["update"]["bytes"], v1.size());

  auto bad = dev->Update("image", "esp-raw", "", std::chrono::seconds(20));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown update format esp-raw");

  // The write token travels with every POST and appears in no log line.
  const std::string token = module->token();
  ASSERT_FALSE(token.empty());
  // Runs last so that it covers the log lines of all calls above, the failed ones included.
  for (const auto& l : rec->logs()) EXPECT_EQ(l.Text.find(token), std::string::npos) << l.Text;
}

// A module call has the time its operation allows, not the 4 s of a state read.
TEST_F(DeviceService, AModuleCallHasItsOwnTimeLimit) {
  start();
  // With a request limit of 4 s the scan takes 5 s: too long for a state read, well within the 20
  // s given below, and longer than the 1 s of the second call.
  module->SetScanTime(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit) + 1s);
  auto scan = dev->ModuleCall("wifi.scan", nullptr, 20s);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ((*scan)["ok"], true);
  EXPECT_TRUE((*scan)["networks"].is_array());

  // The call's own limit still ends it.
  auto cut = dev->ModuleCall("wifi.scan", nullptr, 1s);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("cannot reach " + module->address() + ": ")) << cut.error().message();
  // A call that runs out of its own time fails alone; the link is not given up for it.
  EXPECT_TRUE(rec->lost().empty());
}

}  // namespace
}  // namespace nx7::wifi::testing
