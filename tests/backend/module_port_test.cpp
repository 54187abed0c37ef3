// The Wi-Fi module's own USB port in both backends: listing, opening its ROM loader and
// waiting for its application.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/module_port.h"
#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "sim/esp_rom.h"
#include "tools/pack/pack.h"

namespace nx7::backend {
namespace {

namespace fs = std::filesystem;

// Sets only the fields that the filter test needs. The vendor id is text, so its letter case can
// vary.
core::PortInfo port(const std::string& name, const std::string& conn, const std::string& vid) {
  core::PortInfo p;
  p.Name = name;
  p.Conn = conn;
  p.VID = vid;
  return p;
}

// The vendor id matches in either letter case, but it is not enough alone: the "boot" entry
// carries the same id and is left out. A port with no id is left out as well, and the order of the
// list is kept.
TEST(ModulePorts, OnlyUsbPortsOfTheModuleVendor) {
  const std::vector<core::PortInfo> listed = {
      port("/dev/ttyACM0", "usb", "2E8A"), port("/dev/ttyACM1", "usb", "303A"), port("/dev/ttyACM2", "usb", "303a"),
      port("/media/u/RPI-RP2", "boot", "303A"), port("/dev/ttyUSB0", "usb", ""), port("/dev/ttyACM3", "usb", "303B")};
  std::vector<std::string> names;
  for (const auto& p : ModulePorts(listed)) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyACM2"}));
  EXPECT_TRUE(ModulePorts({}).empty());
}

// Gives the module's port only if there is exactly one. A failed listing, no module and several
// modules all give nullopt, so the callers' checks also prove that the port is listed once.
std::optional<core::PortInfo> modulePort(Backend& be) {
  auto ports = be.Ports();
  if (!ports) return std::nullopt;
  auto mods = ModulePorts(*ports);
  if (mods.size() != 1) return std::nullopt;
  return mods[0];
}

TEST(SimModulePort, PluggedInItIsListedAndItsLoaderOpens) {
  auto be = makeSim();
  // The simulator starts without the module's port; the switch below plugs it in.
  EXPECT_FALSE(modulePort(*be));
  be->SetSim("espport", true);
  auto p = modulePort(*be);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->VID, "303A");
  EXPECT_FALSE(p->Serial.empty());
  std::vector<std::string> texts;
  // texts is declared before o and so outlives it, which matters because the callback refers to
  // it.
  auto o = be->ESPOpen(p->Name, true, [&](const std::string& s) { texts.push_back(s); });
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->layout, "Recover / reinstall production firmware");
  EXPECT_EQ(o->target->MAC(), "3c:71:bf:0a:6c:03");
  EXPECT_FALSE(texts.empty());
  (void)o->target->Close();
  // A port that is not there must give an error. Only its beginning is compared, as the rest may
  // vary.
  auto other = be->ESPOpen("/dev/ttyACM9", true, {});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("cannot connect: ")) << other.error().message();
}

// One simulator serves all the cases. Each switch is set for a single open and cleared again, so a
// refusal has exactly one cause.
TEST(SimModulePort, SwitchesReachTheChip) {
  struct Case {
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"espotherchip", "this is not the NX7 Wi-Fi module (ESP32-C3 expected)"},
      {"espsecure", "secured/encrypted chips need a separate recovery procedure; nothing was written"},
      {"esp2mb", "could not verify the required 4 MB flash"},
      {"espunknown", "unsupported existing partition layout; nothing was flashed"},
  };
  auto be = makeSim();
  be->SetSim("espport", true);
  auto p = modulePort(*be);
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    be->SetSim(c.key, true);
    auto o = be->ESPOpen(p->Name, true, {});
    ASSERT_FALSE(o) << c.key;
    EXPECT_EQ(o.error().message(), c.want);
    be->SetSim(c.key, false);
  }
  // With all switches off again the same port opens, so the refusals have left nothing behind in
  // the simulated chip.
  auto o = be->ESPOpen(p->Name, true, {});
  EXPECT_TRUE(o) << o.error().message();
}

// A complete system bundle made from the demo images, for tests that install it. The bundle holds
// its own copies of the image data.
struct ModuleImages {
  pack::Images im;
  sysbundle::Bundle b;
  ModuleImages() {
    pack::Info info;
    info.espVersion = "1.2.0";
    im = pack::DemoImages(info);
    b.Product = "vlm-nx7-system";
    b.Version = info.espVersion;
    // The pointers lead into im, which must already be filled, since the loop reads sizes and
    // bytes through them. The numbers are the offsets given to the images: 0x8000 is 32 KB,
    // 0x10000 is 64 KB and 0x20000 is 128 KB.
    const std::tuple<const char*, uint32_t, const std::string*> parts[] = {
        {"bootloader", 0, &im.bootloader},
        {"partition-table", 0x8000, &im.partitionTable},
        {"ota-data", 0x10000, &im.otaData},
        {"application", 0x20000, &im.espApp}};
    for (auto [role, off, data] : parts) {
      sysbundle::Image i;
      i.Role = role;
      i.Offset = off;
      i.Size = static_cast<uint32_t>(data->size());
      i.Data = *data;
      b.Images.push_back(i);
    }
  }
};

// Runs the whole sequence on one simulator: open the loader, install, then wait for the
// application. The serial and MAC noted before the install are handed to ESPReady afterwards.
TEST(SimModulePort, AfterTheInstallTheModuleIsFoundByItsSerialAndReports) {
  auto be = makeSim();
  be->SetSim("espport", true);
  auto p = modulePort(*be);
  ASSERT_TRUE(p);
  auto o = be->ESPOpen(p->Name, true, {});
  ASSERT_TRUE(o) << o.error().message();
  ModuleImages mi;
  // The process id keeps test programs that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("nx7-esp-backend-" + std::to_string(::getpid()));
  auto done = esp::Install(*o->target, mi.b, dir, {});
  // Removed before the result is checked, because a failed ASSERT returns at once and would leave
  // the folder behind.
  fs::remove_all(dir);
  ASSERT_TRUE(done) << done.error().message();
  auto ready = be->ESPReady(core::Context::background(), p->Name, p->Serial, "1.2.0", o->target->MAC());
  ASSERT_TRUE(ready) << ready.error().message();
  // This is the version put into both the demo images and the bundle by ModuleImages.
  EXPECT_EQ((*ready)["version"], "1.2.0");
}

// The real backend talks to a simulated chip through a pseudo-terminal, so its serial code runs
// without hardware.
TEST(RealModulePort, OpensTheLoaderOnANamedPort) {
  // The factory layout decides the text expected below: an open succeeds here and reports a
  // migration instead of a reinstall.
  auto chip = std::make_shared<sim::EspChip>(sim::EspChipOptions{.layout = sim::EspLayout::Factory});
  auto pty = sim::PtyEspChip::Open(chip);
  ASSERT_TRUE(pty) << pty.error().message();
  // Opening needs no listing: the caller chose the port from the list.
  auto be = makeReal({.bootDrives = {.mountInfo = "/nonexistent", .roots = std::vector<std::string>{}}});
  auto o = be->ESPOpen((*pty)->Path(), false, {});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->layout, "Migrate existing controller to OTA layout");
  EXPECT_EQ(o->target->Chip(), "ESP32-C3");
}

}  // namespace
}  // namespace nx7::backend
