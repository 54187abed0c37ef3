// What the device makes of the module's state over time: failures and the lost link,
// another panel behind the module, panel and module restarts.
#include <string>
#include <variant>

#include "wifi/device_fixture.h"

namespace nx7::wifi::testing {
namespace {

class DeviceLink : public DeviceTest {};

TEST_F(DeviceLink, SixFailedReadsInARowLoseTheLink) {
  start();
  const std::string address = module->address();
  const size_t before = rec->events().size();
  module->SetSilence(sim::Module::Silence::Down);
  ASSERT_TRUE(rec->waitLost(20s));

  // Between going down and "lost": one unhealthy status per failed read, the first
  // failure logged once as a warning.
  size_t unhealthy = 0, warnings = 0;
  std::string lost;
  const auto ev = rec->events();
  for (size_t i = before; i < ev.size() && lost.empty(); ++i) {
    if (auto* s = std::get_if<core::Status>(&ev[i].what)) {
      if (!s->Healthy) ++unhealthy;
    } else if (auto* l = std::get_if<core::LogLine>(&ev[i].what)) {
      if (l->Kind == "warn") {
        ++warnings;
        EXPECT_TRUE(l->Text.starts_with("cannot reach " + address + ": ")) << l->Text;
      }
    } else if (auto* r = std::get_if<std::string>(&ev[i].what)) {
      lost = *r;
    }
  }
  EXPECT_EQ(unhealthy, 6u);
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(lost.starts_with("cannot reach " + address + ": ")) << lost;
  EXPECT_FALSE(dev->Status().Healthy);

  // Closed: no more reads, and one "lost" only.
  const size_t after = rec->events().size();
  dev->Refresh();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rec->events().size(), after);
  EXPECT_EQ(rec->lost().size(), 1u);
}

TEST_F(DeviceLink, AGoodReadEndsTheRunOfFailures) {
  start();
  module->SetSilence(sim::Module::Silence::Down);
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return !s.Healthy; }));
  module->SetSilence(sim::Module::Silence::None);
  ASSERT_TRUE(rec->waitStatus([](const core::Status& s) { return s.Healthy; }));
  // A second run of failures is warned about again.
  module->SetSilence(sim::Module::Silence::Down);
  ASSERT_TRUE(rec->waitFor([](const std::vector<Recorder::Event>& ev) {
    size_t n = 0;
    for (const auto& e : ev)
      if (auto* l = std::get_if<core::LogLine>(&e.what); l && l->Kind == "warn") ++n;
    return n == 2;
  }));
  EXPECT_TRUE(rec->lost().empty());
}

TEST_F(DeviceLink, AnotherPanelBehindTheModuleLosesTheLink) {
  start();
  const std::string serial = panel->State().serial;
  const size_t devicesBefore = rec->devices().size();
  module->AttachPanel(std::make_shared<sim::Panel>(sim::PanelOptions{.serial = "AA11BB22CC33DD44"}));
  ASSERT_TRUE(rec->waitLost());
  EXPECT_EQ(rec->lost(), std::vector<std::string>{"the WiFi module now reports panel AA11BB22CC33DD44 instead of " +
                                                   serial});
  // Nothing of the other panel was taken over.
  EXPECT_EQ(rec->devices().size(), devicesBefore);
  EXPECT_EQ(dev->Info().PanelSerial, serial);
}

TEST_F(DeviceLink, PanelRestartIsLoggedAndDropsTheSettingsCache) {
  start();
  ASSERT_TRUE(dev->ReadSettings());
  ASSERT_TRUE(dev->Settings());
  const core::Settings same = *dev->Settings();

  // With the cache a save reads once (the read-back).
  size_t reads = rec->count("tx", "operation settings.read");
  ASSERT_TRUE(dev->SaveSettings(same));
  EXPECT_EQ(rec->count("tx", "operation settings.read"), reads + 1);

  panel->Restart();
  ASSERT_TRUE(rec->waitLog("info", "the panel restarted (new panel boot id "));
  const core::DeviceInfo info = dev->Info();
  EXPECT_TRUE(rec->hasLog("info", "the panel restarted (new panel boot id " + info.BootID + ")"));
  EXPECT_EQ(info.BootID, std::to_string(std::stoull(panel->State().bootId, nullptr, 16)));
  // The description follows the log line.
  ASSERT_TRUE(rec->waitFor([&](const std::vector<Recorder::Event>& ev) {
    for (const auto& e : ev)
      if (auto* d = std::get_if<core::DeviceInfo>(&e.what); d && d->BootID == info.BootID) return true;
    return false;
  }));
  EXPECT_FALSE(dev->Settings());

  // Without it the save reads the current settings first.
  reads = rec->count("tx", "operation settings.read");
  auto saved = dev->SaveSettings(same);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(rec->count("tx", "operation settings.read"), reads + 2);
  EXPECT_TRUE(saved->Saved.empty());
  EXPECT_TRUE(saved->Errors.empty());
}

// A slow poll answered after a newer read must not take the device back: one panel
// restart is one restart, whatever order the answers come in.
TEST_F(DeviceLink, AStateAnsweredAfterANewerOneIsNotApplied) {
  start();
  const std::string oldBoot = dev->Info().BootID;
  // The poller's next read is answered with the state from before the restart, late.
  module->HoldNextState();
  ASSERT_TRUE(module->WaitStateHeld(15s));
  panel->Restart();
  ASSERT_TRUE(eventually([&] {
    dev->Refresh();
    return dev->Info().BootID != oldBoot;
  }));
  const std::string fresh = dev->Info().BootID;
  const uint64_t asked = module->StateReads();
  ASSERT_TRUE(dev->ReadSettings());
  // The read that follows the operation is answered too: from here only the poller reads.
  ASSERT_TRUE(eventually([&] { return module->StateReads() > asked; }));

  const uint64_t released = module->StateReads();
  module->ReleaseState();
  // The poller asks again only once it has dealt with the late answer.
  ASSERT_TRUE(eventually([&] { return module->StateReads() > released; }));
  EXPECT_EQ(rec->count("info", "the panel restarted"), 1u);
  EXPECT_EQ(dev->Info().BootID, fresh);
  EXPECT_TRUE(dev->Settings()) << "the settings read after the restart were dropped again";
  for (const auto& d : rec->devices())
    if (d.BootID != oldBoot) EXPECT_EQ(d.BootID, fresh);
  size_t toOld = 0;
  bool seenFresh = false;
  for (const auto& d : rec->devices()) {
    if (d.BootID == fresh) seenFresh = true;
    if (seenFresh && d.BootID == oldBoot) ++toOld;
  }
  EXPECT_EQ(toOld, 0u) << "the description went back to the old boot id";
}

// Likewise a poll that fails after a newer read succeeded says nothing about the link now.
TEST_F(DeviceLink, AReadThatFailsAfterANewerOneSucceededIsNoFailure) {
  start();
  module->HoldNextState();
  ASSERT_TRUE(module->WaitStateHeld(15s));
  dev->Refresh();
  const uint64_t asked = module->StateReads();
  const size_t before = rec->events().size();
  // The held poll runs out of time; the poller asks again only after that failure.
  ASSERT_TRUE(eventually([&] { return module->StateReads() > asked; }));
  module->ReleaseState();
  EXPECT_EQ(rec->count("warn", ""), 0u);
  const auto ev = rec->events();
  for (size_t i = before; i < ev.size(); ++i)
    if (auto* st = std::get_if<core::Status>(&ev[i].what)) EXPECT_TRUE(st->Healthy);
  EXPECT_TRUE(dev->Status().Healthy);
}

TEST_F(DeviceLink, ModuleRestartIsLoggedAndActionsGoOn) {
  start();
  const std::string old = dev->Info().ModuleBootID;
  module->Restart();
  const std::string fresh = std::to_string(module->bootId());
  ASSERT_NE(old, fresh);
  ASSERT_TRUE(rec->waitLog("info", "the WiFi module restarted (new boot id "));
  EXPECT_TRUE(rec->hasLog("info", "the WiFi module restarted (new boot id " + fresh + ")"));
  EXPECT_EQ(dev->Info().ModuleBootID, fresh);
  ASSERT_TRUE(rec->waitFor([&](const std::vector<Recorder::Event>& ev) {
    for (const auto& e : ev)
      if (auto* d = std::get_if<core::DeviceInfo>(&e.what); d && d->ModuleBootID == fresh) return d->ModuleVersion == "2.4.1";
    return false;
  }));
  // The restarted module issued a new token; the next action still goes through.
  ASSERT_TRUE(dev->SetBrightness(300));
  EXPECT_TRUE(rec->lost().empty());
}

}  // namespace
}  // namespace nx7::wifi::testing
