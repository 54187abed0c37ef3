#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "backend/boot_drive.h"
#include "backend/ports.h"
#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "core/encoding.h"
#include "core/platform.h"
#include "sysbundle/version.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "sim/update_server.h"
#include "wifi/client.h"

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

TEST_F(BootDrives, MountsWithTheRp2040InfoFileAreListedAfterSerialPorts) {
  auto first = drive("RPI-RP2", "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n");
  auto second = drive("RPI-RP2 1", "Board-ID: RPI-RP2\n");  // a second drive, blank in its name
  auto other = drive("USBSTICK", "");
  auto notVfat = drive("ext", "Board-ID: RPI-RP2\n");  // whatever the file system, the info file decides
  std::ofstream(root / "mountinfo") << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                    << "40 22 8:17 / " << first.string() << " rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
                                    << "41 22 8:33 / " << root.string() << "/RPI-RP2\\0401 rw - vfat /dev/sdc1 rw\n"
                                    << "42 22 8:49 / " << other.string() << " rw - vfat /dev/sdd1 rw\n"
                                    << "43 22 8:65 / " << notVfat.string() << " rw - ext4 /dev/sde1 rw\n";
  BootDriveSources src{.mountInfo = (root / "mountinfo").string(), .roots = std::vector<std::string>{}};
  auto drives = bootDrives(src);
  EXPECT_EQ(drives, (std::vector<std::string>{first.string(), second.string(), notVfat.string()}));

  // A named device is listed while its path exists (a plain file stands in for one).
  const auto named = (root / "ttyNamed").string();
  std::ofstream(named) << "";
  auto be = makeReal({.serialDevices = {{.Path = named}}, .bootDrives = src});
  auto ports = be->Ports();
  ASSERT_TRUE(ports) << ports.error().message();
  ASSERT_GE(ports->size(), 4u);
  // Serial ports first (the machine's own, then those added by path), boot drives last.
  const auto& extra = (*ports)[ports->size() - 4];
  EXPECT_EQ(extra.Name, named);
  EXPECT_FALSE(extra.NX7);
  EXPECT_TRUE(extra.Possible);
  const auto& boot = (*ports)[ports->size() - 2];
  EXPECT_EQ(boot.Conn, "boot");
  EXPECT_EQ(boot.Name, second.string());
  EXPECT_EQ(boot.VID, "2E8A");
  EXPECT_EQ(boot.PID, "0003");
  EXPECT_EQ(boot.Product, "RPI-RP2");
  EXPECT_FALSE(boot.NX7 || boot.Possible);
}

TEST_F(BootDrives, NothingListedGivesAnEmptyListWithoutError) {
  std::ofstream(root / "mountinfo") << "";
  auto be = makeReal({.bootDrives = {.mountInfo = (root / "mountinfo").string(), .roots = std::vector<std::string>{}}});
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

TEST(SerialDevices, PathsAndStatedIdentitiesAreReadOrRefusedWithAReason) {
  struct Case {
    std::string arg;
    SerialDevice want;  // when refused is empty
    std::string refused;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"/dev/ttyS5", {.Path = "/dev/ttyS5"}, ""},
      {"/dev/ttyS5@2E8A:000A:E6614C311B2A9D35", {"/dev/ttyS5", "2E8A", "000A", "E6614C311B2A9D35"}, ""},
      // Ids in any case, the serial trimmed and in upper case, as a listing reports it.
      {"/tmp/pty@2e8a:000a: e6614c311b2a9d35 ", {"/tmp/pty", "2E8A", "000A", "E6614C311B2A9D35"}, ""},
      {"/dev/ttyUSB0@0403:6001:A10K-7 X", {"/dev/ttyUSB0", "0403", "6001", "A10K-7 X"}, ""},
      // The last "@" starts the identity; earlier ones belong to the path.
      {"/tmp/a@b/tty@2E8A:000A:1", {"/tmp/a@b/tty", "2E8A", "000A", "1"}, ""},
      // No identity where the text after "@" has no ":" or is part of a path.
      {"/tmp/user@host", {.Path = "/tmp/user@host"}, ""},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0", {.Path = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"}, ""},
      {"/tmp/x@y:z/tty", {.Path = "/tmp/x@y:z/tty"}, ""},
      {"", {}, "give the device's path"},
      {"@2E8A:000A:E661", {}, "give the device's path"},
      {"/dev/ttyS5@", {}, "must be VID:PID:SERIAL"},
      {"/dev/ttyS5@2E8A:000A", {}, "must be VID:PID:SERIAL"},
      {"/dev/ttyS5@2E8:000A:E661", {}, "the vendor id must be four hex digits"},
      {"/dev/ttyS5@2E8AA:000A:E661", {}, "the vendor id must be four hex digits"},
      {"/dev/ttyS5@2E8G:000A:E661", {}, "the vendor id must be four hex digits"},
      {"/dev/ttyS5@2E8A:0x0A:E661", {}, "the product id must be four hex digits"},
      {"/dev/ttyS5@2E8A::E661", {}, "the product id must be four hex digits"},
      {"/dev/ttyS5@2E8A:000A:", {}, "serial number after the product id is empty"},
      {"/dev/ttyS5@2E8A:000A:   ", {}, "serial number after the product id is empty"},
      {"/dev/ttyS5@2E8A:000A:" + std::string(127, 'A'), {}, "longer than 126 characters"},
      {"/dev/ttyS5@2E8A:000A:E661&0", {}, "printable ASCII characters only"},
      {"/dev/ttyS5@2E8A:000A:E661\t1", {}, "printable ASCII characters only"},
      {"/dev/ttyS5@2E8A:000A:E661\xc3\xa9", {}, "printable ASCII characters only"},
  };
  for (const auto& c : cases) {
    auto got = parseSerialDevice(c.arg);
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_TRUE(got.error().message().starts_with("--serial ")) << got.error().message();
      EXPECT_NE(got.error().message().find(c.refused), std::string::npos) << c.arg << ": " << got.error().message();
    }
  }
  // The longest serial a device can report is taken whole.
  auto longest = parseSerialDevice("/dev/ttyS5@2E8A:000A:" + std::string(126, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->Serial, std::string(126, 'A'));
}

TEST(SerialDevices, AStatedIdentityMakesThePortRecord) {
  // The panel's ids: the panel itself, named by its serial.
  auto panel = serialPathPort(*parseSerialDevice("/dev/ttyS5@2E8A:000A:e6614c311b2a9d35"));
  EXPECT_EQ(panel.Name, "/dev/ttyS5");
  EXPECT_EQ(panel.Conn, "usb");
  EXPECT_TRUE(panel.NX7);
  EXPECT_FALSE(panel.Possible);
  EXPECT_EQ(panel.VID, "2E8A");
  EXPECT_EQ(panel.PID, "000A");
  EXPECT_EQ(panel.Product, "Velmora NX7");
  EXPECT_EQ(panel.Serial, "E6614C311B2A9D35");
  // Another identity is still a device the user named: a possible panel.
  auto bridge = serialPathPort(*parseSerialDevice("/dev/ttyUSB0@0403:6001:A10K"));
  EXPECT_FALSE(bridge.NX7);
  EXPECT_TRUE(bridge.Possible);
  EXPECT_EQ(bridge.Product, "");
  EXPECT_EQ(bridge.Serial, "A10K");
  // No identity: nothing tells.
  auto plain = serialPathPort(*parseSerialDevice("/dev/ttyS5"));
  EXPECT_FALSE(plain.NX7);
  EXPECT_TRUE(plain.Possible);
  EXPECT_EQ(plain.VID, "");
  EXPECT_EQ(plain.Serial, "");
}

// A panel behind a link that goes while it restarts and comes back on another
// pseudo-terminal, as a re-enumerated USB device may.
TEST(SerialDevices, ANamedDeviceIsListedOnlyWhileItsPathExists) {
  const fs::path dir = fs::temp_directory_path() / ("nx7-serial-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "mounts") << "";
  const fs::path link = dir / "ttyNX7";
  auto dev = parseSerialDevice(link.string() + "@2E8A:000A:E6614C311B2A9D35");
  ASSERT_TRUE(dev);
  // A link whose device never appears counts as gone.
  fs::create_symlink(dir / "absent", dir / "ttyDangling");
  auto be = makeReal({.serialDevices = {*dev, {.Path = (dir / "ttyDangling").string()}, {.Path = (dir / "never").string()}},
                      .bootDrives = {.mountInfo = (dir / "mounts").string(), .roots = std::vector<std::string>{}}});
  auto named = [&]() {
    std::vector<core::PortInfo> out;
    auto ports = be->Ports();
    EXPECT_TRUE(ports) << ports.error().message();
    for (const auto& p : ports.value_or(std::vector<core::PortInfo>{})) {
      if (p.Name.starts_with(dir.string())) out.push_back(p);
    }
    return out;
  };
  EXPECT_TRUE(named().empty());  // neither path exists yet

  auto panel = std::make_shared<sim::Panel>();
  auto pty = sim::PtyPanel::Open(panel);
  ASSERT_TRUE(pty);
  fs::create_symlink((*pty)->Path(), link);
  auto listed = named();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, link.string());
  EXPECT_TRUE(listed[0].NX7);
  EXPECT_EQ(listed[0].Serial, "E6614C311B2A9D35");
  {
    auto t = be->Dial(listed[0]);
    ASSERT_TRUE(t) << t.error().message();
    transport::Request r;
    r.Cmd = "GPOS";
    EXPECT_EQ(*(*t)->Exchange(r), "(270)");
  }

  // Restarting: the device and its link are gone.
  pty->reset();
  fs::remove(link);
  EXPECT_TRUE(named().empty());

  auto again = sim::PtyPanel::Open(panel);
  ASSERT_TRUE(again);
  fs::create_symlink((*again)->Path(), link);
  listed = named();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Serial, "E6614C311B2A9D35");
  auto t = be->Dial(listed[0]);
  ASSERT_TRUE(t) << t.error().message();
  transport::Request r;
  r.Cmd = "GPOS";
  EXPECT_EQ(*(*t)->Exchange(r), "(270)");
  t->reset();
  again->reset();
  fs::remove_all(dir);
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
  ASSERT_EQ(ports->size(), 2u);  // the default panel and the panel with a Wi-Fi module
  ports->resize(1);
  auto t = be->Dial(ports->front());
  ASSERT_TRUE(t);
  be->SetSim("plugged", false);
  EXPECT_EQ(be->Ports()->size(), 1u);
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
  ASSERT_EQ(ports->size(), 4u);  // default, second, dual-route, boot drive
  EXPECT_EQ(ports->back().Conn, "boot");
  auto controls = be->SimControls();
  auto plugged = std::find_if(controls.begin(), controls.end(), [](auto& c) { return c.Key == "plugged"; });
  ASSERT_NE(plugged, controls.end());
  EXPECT_TRUE(plugged->On);
}

// The mockup's network: a panel on USB and over its Wi-Fi module, and a panel reached
// only over the network, each module answering the real client on loopback.
class SimNetwork : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> be = makeSim();
  core::Context ctx = core::Context::background();

  core::Result<wifi::State> state(const std::string& host) {
    wifi::Client c(be->WiFiHost(host), "test", std::chrono::seconds(2));
    return c.State(ctx);
  }
  // A search as the service makes it (the default host name given), by host.
  std::map<std::string, core::NetDevice> finds() {
    std::mutex mu;
    size_t reported = 0;
    auto r = be->Discover(ctx, {"vlm-nx.local"}, wifi::Reach::HostsAndBroadcast, [&](const core::NetDevice&) {
      std::lock_guard lk(mu);
      ++reported;
    });
    EXPECT_TRUE(r.err);
    EXPECT_GE(reported, r.Devices.size());
    std::map<std::string, core::NetDevice> byHost;
    for (const auto& f : r.Devices) byHost[f.Host] = f;
    return byHost;
  }
};

TEST_F(SimNetwork, ModulesAnswerForTheirPanelsUnderTheirHostNames) {
  // The module that answers by name and broadcast is found once, by its name; the
  // other by the address it answered the broadcast from.
  auto found = finds();
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found.count("vlm-nx.local"), 1u);
  EXPECT_EQ(found["vlm-nx.local"].Serial, "E6614C311B7A6C03");
  ASSERT_EQ(found.count("192.168.4.23"), 1u);
  EXPECT_EQ(found["192.168.4.23"].Product, 2);
  EXPECT_EQ(be->WiFiHost("nx7-dome.local"), be->WiFiHost("192.168.4.23"));
  for (const auto& [host, f] : found) {
    auto st = state(f.Host);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Identity, f.MAC);
    EXPECT_TRUE(f.V2);
  }
  // The dual-route panel's USB port is the same panel.
  auto ports = be->Ports();
  auto dual = std::find_if(ports->begin(), ports->end(), [](auto& p) { return p.Serial == "E6614C311B7A6C03"; });
  ASSERT_NE(dual, ports->end());
  EXPECT_TRUE(be->Dial(*dual));
}

TEST_F(SimNetwork, AnyOtherHostIsRefusedOnLoopback) {
  for (std::string host : {"192.0.2.7", "elsewhere.local"}) {
    std::string mapped = be->WiFiHost(host);
    EXPECT_TRUE(mapped.starts_with("127.0.0.1:")) << mapped;
    EXPECT_FALSE(state(host));
  }
}

TEST_F(SimNetwork, SwitchesTakeModulesOffTheNetworkAndChangeWhatTheyAnswer) {
  be->SetSim("wifi", false);
  EXPECT_FALSE(state("vlm-nx.local"));
  ASSERT_EQ(finds().size(), 1u);
  be->SetSim("wifi", true);
  ASSERT_TRUE(state("vlm-nx.local"));

  // USB out: the panel runs on behind its module.
  be->SetSim("dual", false);
  auto st = state("vlm-nx.local");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Panel.Healthy);
  EXPECT_EQ(st->Panel.Serial, "E6614C311B7A6C03");
  be->SetSim("dual", true);

  be->SetSim("wifiold", true);
  auto old = finds();
  EXPECT_FALSE(old["vlm-nx.local"].V2);
  EXPECT_EQ(old["vlm-nx.local"].Note, "module firmware without protocol v2 — update the module");
  be->SetSim("wifiold", false);

  // Network panels switched on: one with old module firmware, one that answers no
  // broadcast and is found only when its address is given.
  be->SetSim("garage", true);
  be->SetSim("roof", true);
  auto more = finds();
  ASSERT_EQ(more.count("192.168.4.31"), 1u);
  EXPECT_FALSE(more["192.168.4.31"].V2);
  EXPECT_EQ(more.count("192.168.4.40"), 0u);
  auto byAddress = be->Discover(ctx, {"192.168.4.40"}, wifi::Reach::HostsOnly, nullptr);
  ASSERT_EQ(byAddress.Devices.size(), 1u);
  EXPECT_EQ(byAddress.Devices[0].Serial, "E6614C311B7A2A44");
  be->SetSim("roof", false);
  EXPECT_FALSE(state("192.168.4.40"));

  // Module-call faults reach the module's own answers.
  be->SetSim("wifimalformed", true);
  wifi::Client c(be->WiFiHost("vlm-nx.local"), "test", std::chrono::seconds(2));
  auto spoiled = c.Post(ctx, "/api/v2/module", wifi::Json{{"operation", "debug.read"}});
  EXPECT_TRUE(!spoiled || spoiled->find("\"ok\"") == std::string::npos) << *spoiled;
  be->SetSim("wifimalformed", false);

  be->SetSim("wififoreign", true);
  auto foreign = state("vlm-nx.local");
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->Panel.Serial, "E6614C311B7A6C03");
  be->SetSim("wififoreign", false);

  // One-shot switches fall back off at once.
  be->SetSim("wifirestart", true);
  auto controls = be->SimControls();
  auto restart = std::find_if(controls.begin(), controls.end(), [](auto& c) { return c.Key == "wifirestart"; });
  ASSERT_NE(restart, controls.end());
  EXPECT_FALSE(restart->On);
  auto after = state("vlm-nx.local");
  ASSERT_TRUE(after);
  EXPECT_NE(after->BootID, st->BootID);
}

TEST_F(SimNetwork, UpdateSwitchesChangeWhatTheModulesOfferAndDo) {
  auto update = [&](const std::string& host) -> wifi::Json {
    wifi::Client c(be->WiFiHost(host), "test", std::chrono::seconds(2));
    if (!c.State(ctx)) return nullptr;  // the token
    auto r = c.Post(ctx, "/api/v2/module", wifi::Json{{"operation", "state.read"}, {"args", {{"sections", {"update"}}}}},
                    std::chrono::seconds(2));
    if (!r) return nullptr;
    return wifi::Json::parse(*r, nullptr, false)["update"];
  };
  auto before = update("vlm-nx.local");
  ASSERT_TRUE(before.is_object()) << before.dump();
  EXPECT_TRUE(before.value("component_stream", false));
  EXPECT_FALSE(before.value("signed_updates_required", false));
  be->SetSim("modsigned", true);
  for (const char* host : {"vlm-nx.local", "192.168.4.23"}) {
    auto after = update(host);
    ASSERT_TRUE(after.is_object()) << host;
    EXPECT_TRUE(after.value("signed_updates_required", false)) << host;
    EXPECT_FALSE(after.value("signed_component_stream", true)) << host;
  }
  be->SetSim("modsigned", false);
  EXPECT_FALSE(update("vlm-nx.local").value("signed_updates_required", false));
}

// NX7_EXTRA_CA_FILE is named for the duration of a test only.
class ExtraCAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::UpdateServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    other = std::move(*s);
    file = fs::temp_directory_path() / ("nx7-extra-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << other->caPem();
    ::setenv("NX7_EXTRA_CA_FILE", file.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NX7_EXTRA_CA_FILE");
    fs::remove(file);
    if (other) other->Stop();
  }
  std::unique_ptr<sim::UpdateServer> other;
  fs::path file;
};

TEST_F(ExtraCAFile, TheMockupTrustsTheNamedCertificatesAsWellAsItsOwnServer) {
  auto be = makeSim();
  auto ctx = core::Context::background().withTimeout(std::chrono::seconds(20));
  // Nothing is published there: reaching it proves its certificate was trusted.
  auto there = be->CheckUpdates(ctx, core::Source{other->url(), "production"});
  ASSERT_FALSE(there);
  EXPECT_TRUE(there.error().is(online::kNoCatalog)) << there.error().message();
  auto own = be->CheckUpdates(ctx, core::Source{be->DefaultRepository(), "production"});
  EXPECT_TRUE(own) << own.error().message();
}

}  // namespace
}  // namespace nx7::backend

namespace nx7::backend {
namespace {

// The mockup's update server also publishes a newer release of the program, for this
// platform, until its switch takes it away.
TEST(SimBackend, PublishesAProgramReleaseForThisPlatformUntilSwitchedOff) {
  auto be = makeSim();
  auto ctx = core::Context::background();
  const core::Source src{be->DefaultRepository(), "production"};
  auto a = be->CheckAppUpdate(ctx, src);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->OS, core::kBuildOS);
  EXPECT_EQ((*a)->Arch, core::kBuildArch);
  EXPECT_TRUE((*a)->URL.ends_with(".AppImage")) << (*a)->URL;
  EXPECT_TRUE(sysbundle::NewerVersion((*a)->Version, "2.0.0")) << (*a)->Version;
  auto bytes = be->DownloadApp(ctx, src, (*a)->URL, size_t((*a)->Size));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(core::sha256Hex(*bytes), (*a)->SHA256);
  // Only addresses of the desktop folder are fetched.
  auto outside = be->DownloadApp(ctx, src, src.Repository + "/nx7/firmware/production/manifest.json", 16384);
  EXPECT_FALSE(outside);

  be->SetSim("noappupdate", true);
  auto none = be->CheckAppUpdate(ctx, src);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // The firmware release stays published.
  EXPECT_TRUE(be->CheckUpdates(ctx, src));
  be->SetSim("noappupdate", false);
  auto back = be->CheckAppUpdate(ctx, src);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_value());
}

}  // namespace
}  // namespace nx7::backend
