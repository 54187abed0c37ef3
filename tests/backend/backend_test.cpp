#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/ports.h"
#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"

namespace nx7::backend {
namespace {

namespace fs = std::filesystem;

class BootDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nx7-mounts-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path drive(const std::string& name, const std::string& info) {
    fs::path d = root / name;
    fs::create_directories(d);
    if (!info.empty()) std::ofstream(d / "INFO_UF2.TXT") << info;
    return d;
  }
  fs::path root;
};

TEST_F(BootDrives, VfatMountsWithTheRp2040InfoFileAreListedAfterSerialPorts) {
  auto first = drive("RPI-RP2", "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n");
  auto second = drive("RPI-RP2 1", "Board-ID: RPI-RP2\n");  // a second drive, blank in its name
  auto other = drive("USBSTICK", "");
  auto notVfat = drive("ext", "Board-ID: RPI-RP2\n");
  std::ofstream(root / "mounts") << "/dev/sda1 / ext4 rw 0 0\n"
                                 << "/dev/sdb1 " << first.string() << " vfat rw,nosuid 0 0\n"
                                 << "/dev/sdc1 " << root.string() << "/RPI-RP2\\0401 vfat rw 0 0\n"
                                 << "/dev/sdd1 " << other.string() << " vfat rw 0 0\n"
                                 << "/dev/sde1 " << notVfat.string() << " ext4 rw 0 0\n";
  auto drives = bootDrives((root / "mounts").string());
  EXPECT_EQ(drives, (std::vector<std::string>{first.string(), second.string()}));

  auto be = makeReal({.serialPaths = {"/dev/pts/77"}, .mountTable = (root / "mounts").string()});
  auto ports = be->Ports();
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_GE(ports->size(), 3u);
  // Serial ports first (the machine's own, then those added by path), boot drives last.
  const auto& extra = (*ports)[ports->size() - 3];
  EXPECT_EQ(extra.Name, "/dev/pts/77");
  EXPECT_FALSE(extra.NX7);
  EXPECT_TRUE(extra.Possible);
  const auto& boot = ports->back();
  EXPECT_EQ(boot.Conn, "boot");
  EXPECT_EQ(boot.Name, second.string());
  EXPECT_EQ(boot.VID, "2E8A");
  EXPECT_EQ(boot.PID, "0003");
  EXPECT_EQ(boot.Product, "RPI-RP2");
  EXPECT_FALSE(boot.NX7 || boot.Possible);
}

TEST_F(BootDrives, NothingListedGivesAnEmptyListWithoutError) {
  std::ofstream(root / "mounts") << "";
  auto be = makeReal({.mountTable = (root / "mounts").string()});
  auto ports = be->Ports();
  ASSERT_TRUE(ports);
  for (const auto& p : *ports) EXPECT_NE(p.Conn, "boot");
}

TEST(RealBackend, DialsOnlySerialPorts) {
  auto be = makeReal();
  EXPECT_EQ(be->Name(), "real");
  EXPECT_TRUE(be->SimControls().empty());
  EXPECT_EQ(be->WiFiHost("10.1.2.3"), "10.1.2.3");
  core::PortInfo boot = bootDrivePort("/media/u/RPI-RP2");
  EXPECT_EQ(be->Dial(boot).error().message(), "not a serial port");

  auto panel = std::make_shared<sim::Panel>();
  auto pty = sim::PtyPanel::Open(panel);
  ASSERT_TRUE(pty);
  auto t = be->Dial(serialPathPort((*pty)->Path()));
  ASSERT_TRUE(t) << t.error().message();
  transport::Request r;
  r.Cmd = "GPOS";
  EXPECT_EQ(*(*t)->Exchange(r), "(270)");
}

TEST(PortRecords, PanelAndPossiblePanel) {
  auto p = portInfo(transport::MakePort("/dev/ttyACM0", true, 0x2e8a, 0x000a, " velmora nx7 ", "e661&x"));
  EXPECT_TRUE(p.NX7);
  EXPECT_FALSE(p.Possible);
  EXPECT_EQ(p.Serial, "");
  auto q = portInfo(transport::MakePort("/dev/ttyACM1", true, 0x2e8a, 0x000a, "Pico", "e661"));
  EXPECT_FALSE(q.NX7);
  EXPECT_TRUE(q.Possible);
  EXPECT_EQ(q.Serial, "E661");
  auto r = portInfo(transport::MakePort("/dev/ttyUSB0", true, 0x0403, 0x6001, "FT232R", ""));
  EXPECT_FALSE(r.NX7 || r.Possible);
}

TEST(SimBackend, UnplugAndPlugTheDefaultPanel) {
  auto be = makeSim();
  EXPECT_EQ(be->Name(), "sim");
  auto ports = be->Ports();
  ASSERT_EQ(ports->size(), 1u);
  auto t = be->Dial(ports->front());
  ASSERT_TRUE(t);
  be->SetSim("plugged", false);
  EXPECT_TRUE(be->Ports()->empty());
  transport::Request r;
  r.Cmd = "GPOS";
  EXPECT_FALSE((*t)->Exchange(r));  // the open link breaks like a pulled cable
  EXPECT_FALSE(be->Dial(ports->front()));
  be->SetSim("plugged", true);
  auto again = be->Dial(ports->front());
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Exchange(r), "(270)");
  be->SetSim("second", true);
  be->SetSim("bootdrive", true);
  ports = be->Ports();
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ(ports->back().Conn, "boot");
  auto controls = be->SimControls();
  auto plugged = std::find_if(controls.begin(), controls.end(), [](auto& c) { return c.Key == "plugged"; });
  ASSERT_NE(plugged, controls.end());
  EXPECT_TRUE(plugged->On);
}

}  // namespace
}  // namespace nx7::backend
