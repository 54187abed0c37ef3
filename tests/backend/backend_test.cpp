/*
 * Checks the two implementations of Backend through the interface they share. The real one is fed
 * a mount table, port paths and a pseudo-terminal made for the test. The mockup is steered with
 * SetSim, and the effect is then read back through Ports, Dial, Discover, CheckUpdates or the real
 * Wi-Fi client at the address WiFiHost gives. Switches last as long as their backend, so a test
 * that flips several turns a fault off again before it relies on normal answers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "backend/ports.h"
#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"
#include "sim/update_server.h"
#include "wifi/client.h"

namespace nx7::backend {
namespace {

namespace fs = std::filesystem;

// Builds drive folders and a mount table under a temporary root, so the search for boot drives can
// be tested without mounting anything.
class BootDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nx7-mounts-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Makes the folder of one drive. With an empty info text no INFO_UF2.TXT is written, which makes
  // it an ordinary stick.
  fs::path drive(const std::string& name, const std::string& info) {
    fs::path d = root / name;
    fs::create_directories(d);
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is looked for.
    if (!info.empty()) std::ofstream(d / "INFO_UF2.TXT") << info;
    return d;
  }
  fs::path root;
};

TEST_F(BootDrives, VfatMountsWithTheRp2040InfoFileAreListedAfterSerialPorts) {
  auto first = drive("RPI-RP2", "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n");
  // The Board-ID line alone is enough; the other lines of the first drive's file are not required.
  auto second = drive("RPI-RP2 1", "Board-ID: RPI-RP2\n");  // a second drive, blank in its name
  auto other = drive("USBSTICK", "");
  // Has the right info file, so only its file system type in the table can rule it out.
  auto notVfat = drive("ext", "Board-ID: RPI-RP2\n");
  // Mount tables write a blank as octal 040. The text \0401 is therefore that escape followed by
  // the digit 1, and the path must decode to RPI-RP2 1 to be found. Of the five lines only sdb1
  // and sdc1 are both vfat and carry the info file.
  std::ofstream(root / "mounts") << "/dev/sda1 / ext4 rw 0 0\n"
                                 << "/dev/sdb1 " << first.string() << " vfat rw,nosuid 0 0\n"
                                 << "/dev/sdc1 " << root.string() << "/RPI-RP2\\0401 vfat rw 0 0\n"
                                 << "/dev/sdd1 " << other.string() << " vfat rw 0 0\n"
                                 << "/dev/sde1 " << notVfat.string() << " ext4 rw 0 0\n";
  auto drives = bootDrives((root / "mounts").string());
  // The drives come in the order of the table.
  EXPECT_EQ(drives, (std::vector<std::string>{first.string(), second.string()}));

  auto be = makeReal({.serialPaths = {"/dev/pts/77"}, .mountTable = (root / "mounts").string()});
  auto ports = be->Ports();
  ASSERT_TRUE(ports) << ports.error().message();
  // A lower bound, because the machine running the test may have serial ports of its own. One port
  // given by path and two drives make the three that are certain.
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
  // A boot drive carries neither flag, so it is not offered as a panel to connect to.
  EXPECT_FALSE(boot.NX7 || boot.Possible);
}

TEST_F(BootDrives, NothingListedGivesAnEmptyListWithoutError) {
  std::ofstream(root / "mounts") << "";
  auto be = makeReal({.mountTable = (root / "mounts").string()});
  auto ports = be->Ports();
  ASSERT_TRUE(ports);
  // The list itself may hold the machine's serial ports, so only the absence of boot drives is
  // checked.
  for (const auto& p : *ports) EXPECT_NE(p.Conn, "boot");
}

TEST(RealBackend, DialsOnlySerialPorts) {
  auto be = makeReal();
  EXPECT_EQ(be->Name(), "real");
  EXPECT_TRUE(be->SimControls().empty());
  // The real backend passes a host through unchanged, whereas the mockup maps it to loopback.
  EXPECT_EQ(be->WiFiHost("10.1.2.3"), "10.1.2.3");
  core::PortInfo boot = bootDrivePort("/media/u/RPI-RP2");
  // A boot drive is listed among the ports but is a folder, so Dial must refuse it by its kind.
  EXPECT_EQ(be->Dial(boot).error().message(), "not a serial port");

  auto panel = std::make_shared<sim::Panel>();
  // The simulated panel answers behind a pseudo-terminal, so Dial opens a real device path and the
  // request travels through the real serial code.
  auto pty = sim::PtyPanel::Open(panel);
  ASSERT_TRUE(pty);
  auto t = be->Dial(serialPathPort((*pty)->Path()));
  ASSERT_TRUE(t) << t.error().message();
  transport::Request r;
  r.Cmd = "GPOS";
  EXPECT_EQ(*(*t)->Exchange(r), "(270)");
}

TEST(PortRecords, PanelAndPossiblePanel) {
  // The product text is recognised despite lower case and surrounding blanks. The serial number
  // contains an ampersand and is dropped whole, not cut to the part before it.
  auto p = portInfo(transport::MakePort("/dev/ttyACM0", true, 0x2e8a, 0x000a, " velmora nx7 ", "e661&x"));
  EXPECT_TRUE(p.NX7);
  EXPECT_FALSE(p.Possible);
  EXPECT_EQ(p.Serial, "");
  // The same USB ids with another product name make only a possible panel. Its serial number is
  // usable and is put in upper case.
  auto q = portInfo(transport::MakePort("/dev/ttyACM1", true, 0x2e8a, 0x000a, "Pico", "e661"));
  EXPECT_FALSE(q.NX7);
  EXPECT_TRUE(q.Possible);
  EXPECT_EQ(q.Serial, "E661");
  // Other USB ids leave both flags off, so an ordinary serial adapter is not offered as a panel.
  auto r = portInfo(transport::MakePort("/dev/ttyUSB0", true, 0x0403, 0x6001, "FT232R", ""));
  EXPECT_FALSE(r.NX7 || r.Possible);
}

TEST(SimBackend, UnplugAndPlugTheDefaultPanel) {
  auto be = makeSim();
  EXPECT_EQ(be->Name(), "sim");
  auto ports = be->Ports();
  ASSERT_EQ(ports->size(), 2u);  // the default panel and the panel with a Wi-Fi module
  // Keeps only the default panel's record, which is used again below while the panel is unplugged
  // and after it returns.
  ports->resize(1);
  auto t = be->Dial(ports->front());
  ASSERT_TRUE(t);
  be->SetSim("plugged", false);
  // The panel with the Wi-Fi module is still listed.
  EXPECT_EQ(be->Ports()->size(), 1u);
  transport::Request r;
  r.Cmd = "GPOS";
  EXPECT_FALSE((*t)->Exchange(r));  // the open link breaks like a pulled cable
  EXPECT_FALSE(be->Dial(ports->front()));
  be->SetSim("plugged", true);
  // The broken link is not revived; a new Dial on the old port record is needed.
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

  // Each call makes a new client, so no token or connection from an earlier call can hide a change
  // made by a switch.
  core::Result<wifi::State> state(const std::string& host) {
    wifi::Client c(be->WiFiHost(host), "test", std::chrono::seconds(2));
    return c.State(ctx);
  }
  // A search as the service makes it (the default host name given), by host.
  std::map<std::string, core::NetDevice> finds() {
    // The callback may be called from several threads at once, so the counter is locked.
    std::mutex mu;
    size_t reported = 0;
    auto r = be->Discover(ctx, {"vlm-nx.local"}, wifi::Reach::HostsAndBroadcast, [&](const core::NetDevice&) {
      std::lock_guard lk(mu);
      ++reported;
    });
    EXPECT_TRUE(r.err);
    // A module that answers both by name and by broadcast may be reported more than once, while
    // Devices holds it once.
    EXPECT_GE(reported, r.Devices.size());
    std::map<std::string, core::NetDevice> byHost;
    // Keyed by host, so two records with the same host would collapse into one and the size checks
    // would miss it.
    for (const auto& f : r.Devices) byHost[f.Host] = f;
    return byHost;
  }
};

TEST_F(SimNetwork, ModulesAnswerForTheirPanelsUnderTheirHostNames) {
  // The module that answers by name and broadcast is found once, by its name; the
  // other by the address it answered the broadcast from.
  auto found = finds();
  ASSERT_EQ(found.size(), 2u);
  // Checked before the lookup below, because operator[] on a map would add an empty record for a
  // missing host.
  ASSERT_EQ(found.count("vlm-nx.local"), 1u);
  EXPECT_EQ(found["vlm-nx.local"].Serial, "E6614C311B7A6C03");
  ASSERT_EQ(found.count("192.168.4.23"), 1u);
  EXPECT_EQ(found["192.168.4.23"].Product, 2);
  // The module's name and its address lead to the same loopback server.
  EXPECT_EQ(be->WiFiHost("nx7-dome.local"), be->WiFiHost("192.168.4.23"));
  for (const auto& [host, f] : found) {
    auto st = state(f.Host);
    ASSERT_TRUE(st) << st.error().message();
    // The identity the module reports itself must be the one the search recorded for it.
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
    // Unknown hosts are mapped to loopback too, so a mockup test does not reach out to the
    // machine's real network.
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
  // operator[] would return an empty record for a host that was not found; the note shows that the
  // module really answered.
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
  // Only the given address is asked, without a broadcast, and no callback is passed.
  auto byAddress = be->Discover(ctx, {"192.168.4.40"}, wifi::Reach::HostsOnly, nullptr);
  ASSERT_EQ(byAddress.Devices.size(), 1u);
  EXPECT_EQ(byAddress.Devices[0].Serial, "E6614C311B7A2A44");
  be->SetSim("roof", false);
  EXPECT_FALSE(state("192.168.4.40"));

  // Module-call faults reach the module's own answers.
  be->SetSim("wifimalformed", true);
  wifi::Client c(be->WiFiHost("vlm-nx.local"), "test", std::chrono::seconds(2));
  auto spoiled = c.Post(ctx, "/api/v2/module", wifi::Json{{"operation", "debug.read"}});
  // A refused call and an answer without ok both count as spoiled. The text is dereferenced only
  // when the check fails, and then there is an answer.
  EXPECT_TRUE(!spoiled || spoiled->find("\"ok\"") == std::string::npos) << *spoiled;
  be->SetSim("wifimalformed", false);

  be->SetSim("wififoreign", true);
  auto foreign = state("vlm-nx.local");
  ASSERT_TRUE(foreign);
  // The module still answers, but for another panel, which a caller can tell only by the serial
  // number.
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
  // Compared with the state read before the restart: a new boot id is how a client notices that
  // the module restarted.
  EXPECT_NE(after->BootID, st->BootID);
}

TEST_F(SimNetwork, UpdateSwitchesChangeWhatTheModulesOfferAndDo) {
  // Reads the update section of a module's state. It returns null when the module cannot be
  // reached or refuses, so callers check is_object() before value(), which throws on anything
  // else.
  auto update = [&](const std::string& host) -> wifi::Json {
    wifi::Client c(be->WiFiHost(host), "test", std::chrono::seconds(2));
    if (!c.State(ctx)) return nullptr;  // the token
    auto r = c.Post(ctx, "/api/v2/module", wifi::Json{{"operation", "state.read"}, {"args", {{"sections", {"update"}}}}},
                    std::chrono::seconds(2));
    if (!r) return nullptr;
    // Parsing is told not to throw on malformed text.
    return wifi::Json::parse(*r, nullptr, false)["update"];
  };
  auto before = update("vlm-nx.local");
  ASSERT_TRUE(before.is_object()) << before.dump();
  EXPECT_TRUE(before.value("component_stream", false));
  EXPECT_FALSE(before.value("signed_updates_required", false));
  be->SetSim("updsigned", true);
  // The one switch applies to both modules, not just the one on the dual-route panel.
  for (const char* host : {"vlm-nx.local", "192.168.4.23"}) {
    auto after = update(host);
    ASSERT_TRUE(after.is_object()) << host;
    EXPECT_TRUE(after.value("signed_updates_required", false)) << host;
    // The default is the opposite of the expected value, so a missing member fails the check
    // instead of passing unnoticed.
    EXPECT_FALSE(after.value("signed_component_stream", true)) << host;
  }
  be->SetSim("updsigned", false);
  EXPECT_FALSE(update("vlm-nx.local").value("signed_updates_required", false));
}

// NX7_EXTRA_CA_FILE is named for the duration of a test only.
class ExtraCAFile : public ::testing::Test {
 protected:
  // Starts a second update server with its own certificate and writes that certificate to the file
  // before the variable names it.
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
    // TearDown also runs after a failed SetUp, when there may be no server to stop.
    if (other) other->Stop();
  }
  std::unique_ptr<sim::UpdateServer> other;
  fs::path file;
};

TEST_F(ExtraCAFile, TheMockupTrustsTheNamedCertificatesAsWellAsItsOwnServer) {
  // Made after SetUp has set the variable, so the named file is in place for this backend.
  auto be = makeSim();
  // One limit of 20 seconds covers both checks together.
  auto ctx = core::Context::background().withTimeout(std::chrono::seconds(20));
  // Nothing is published there: reaching it proves its certificate was trusted.
  auto there = be->CheckUpdates(ctx, core::Source{other->url(), "production"});
  ASSERT_FALSE(there);
  // A missing catalog is an answer from the server itself; an untrusted certificate would have
  // failed earlier with another error.
  EXPECT_TRUE(there.error().is(online::kNoCatalog)) << there.error().message();
  // Shows that the named certificates are added to the mockup's own and do not replace them.
  auto own = be->CheckUpdates(ctx, core::Source{be->DefaultRepository(), "production"});
  EXPECT_TRUE(own) << own.error().message();
}

}  // namespace
}  // namespace nx7::backend
