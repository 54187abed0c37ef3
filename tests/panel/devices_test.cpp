/*
 * Checks how the panel service turns serial ports, network finds and the entries remembered in
 * devices.json into a list of cards, and how it loads, converts and saves that file. A test
 * usually writes devices.json first, because the service reads it while it is being constructed.
 * It then sets the backend's ports and finds, and compares the cards, the remembered entries or
 * the bytes on disk. Ports are read afresh by Devices, whereas finds reach the list through
 * SearchNetwork, so setNet alone changes nothing. Where a test builds a second service on the same
 * folder, it proves that a change was saved and not merely held in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/files.h"
#include "fakes.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEvents;

// Ports hands out a copy of the public vector at each call, so a test can plug a port in between
// two calls of Devices. The rest is inherited: Dial fails, and finds come from setNet.
class PortsBackend : public testing::EmptyBackend {
 public:
  core::Result<std::vector<core::PortInfo>> Ports() override { return ports; }
  std::vector<core::PortInfo> ports;
};

// The nx7 argument sets two opposite flags: true marks a certain panel, false a merely possible
// one. A test that wants a port with neither flag must clear Possible afterwards.
core::PortInfo usbPort(std::string name, std::string serial, bool nx7 = true) {
  core::PortInfo p;
  p.Name = std::move(name);
  p.Conn = "usb";
  p.NX7 = nx7;
  p.Possible = !nx7;
  p.VID = "2E8A";
  p.PID = "000A";
  p.Serial = std::move(serial);
  return p;
}

// Product and Name are the same for each find, so a card that shows another name must have taken
// it from the remembered entry. A module that is too old is modelled by v2 = false together with a
// note.
core::NetDevice find(std::string host, std::string serial, std::string mac, bool v2 = true, std::string note = "") {
  core::NetDevice f;
  f.Host = std::move(host);
  f.Serial = std::move(serial);
  f.MAC = std::move(mac);
  f.V2 = v2;
  f.Note = std::move(note);
  f.Product = 1;
  f.Name = "Scope North";
  return f;
}

// Services are created inside the test bodies, so they are gone before TearDown deletes the folder
// and before the backend and the event sink they were given are destroyed.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders. The removal below clears what an interrupted run with the same id may have
    // left.
    dir = fs::temp_directory_path() / ("nx7-devices-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before make() constructs a service that reads it.
  void writeKnown(const std::string& text) { std::ofstream(dir / "devices.json") << text; }
  std::unique_ptr<Panel> make() { return std::make_unique<Panel>(be, ev, dir.string(), "test"); }
  // The result refers into the caller's vector, which must outlive it. An unknown id records a
  // failure and yields an empty card, static so that the reference stays valid, and the test can
  // run on to its other checks.
  static const core::DeviceCard& card(const std::vector<core::DeviceCard>& cards, const std::string& id) {
    for (const auto& c : cards) {
      if (c.ID == id) return c;
    }
    static core::DeviceCard none;
    ADD_FAILURE() << "no card " << id;
    return none;
  }

  fs::path dir;
  PortsBackend be;
  RecordingEvents ev;
};

TEST_F(Devices, UsbNetworkAndRememberedPanelIsOneCardPreferringTheNetwork) {
  writeKnown(R"({"version": 2, "devices": [{"id": "panel:S1", "serial": "S1", "label": "NX7", "product": 1,
    "firmware": "1.1.4.0", "name": "", "last": "2026-12-01T10:00:00+01:00", "port": "/dev/ttyACM0",
    "module": "unknown", "route": "usb"}]})");
  // The port reports "s1" while the file and the find say "S1". A single card therefore also shows
  // that serials are matched without regard to case.
  be.ports = {usbPort("/dev/ttyACM0", "s1")};
  auto p = make();
  be.setNet({find("192.0.2.10", "S1", "aa:bb:cc:dd:ee:ff")});
  p->SearchNetwork();
  auto cards = p->Devices();
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  const auto& c = cards->front();
  EXPECT_EQ(c.ID, "panel:S1");
  // The order of the routes is fixed, usb before wifi, and says nothing about preference. The
  // preferred route is the one in Conn and Address.
  ASSERT_EQ(c.Routes.size(), 2u);
  EXPECT_EQ(c.Routes[0].Kind, "usb");
  EXPECT_EQ(c.Routes[1].Kind, "wifi");
  EXPECT_TRUE(c.Present);
  EXPECT_TRUE(c.Saved);
  // The file remembers the route "usb" but does not mark it explicit, so the network wins.
  EXPECT_EQ(c.Conn, "wifi");
  EXPECT_EQ(c.Address, "192.0.2.10");
  EXPECT_EQ(c.Module, "expected");
  // The find marked the remembered panel's module as expected, and that was saved.
  EXPECT_EQ(p->known().at("panel:S1").Module, "expected");
  EXPECT_NE(core::readFile(dir / "devices.json")->find("\"expected\""), std::string::npos);
}

// The setup differs from the previous test mainly in "explicit": true, which is enough to turn the
// preferred route from wifi back to usb.
TEST_F(Devices, AnExplicitUsbChoiceWinsOverTheNetwork) {
  writeKnown(R"({"version": 2, "devices": [{"id": "panel:S1", "serial": "S1", "label": "NX7", "product": 1,
    "firmware": "", "name": "", "last": "", "port": "/dev/ttyACM0", "module": "expected", "route": "usb",
    "explicit": true}]})");
  be.ports = {usbPort("/dev/ttyACM0", "S1")};
  auto p = make();
  be.setNet({find("192.0.2.10", "S1", "AA:BB")});
  p->SearchNetwork();
  auto cards = p->Devices();
  EXPECT_EQ(card(*cards, "panel:S1").Conn, "usb");
  EXPECT_EQ(card(*cards, "panel:S1").Address, "/dev/ttyACM0");
}

TEST_F(Devices, OrderPresentThenBootDrivesThenAbsentByIdWithAbsentRoutes) {
  writeKnown(R"({"version": 2, "devices": [
    {"id": "panel:ZZ", "serial": "ZZ", "label": "RQ5", "product": 2, "firmware": "1.0", "name": "", "last": "",
     "host": "nx7-zz.local", "module": "expected", "route": "wifi"},
    {"id": "panel:AA", "serial": "AA", "label": "NX7", "product": 1, "firmware": "1.0", "name": "Old", "last": "",
     "port": "/dev/ttyACM9", "module": "unknown", "route": "usb"}]})");
  core::PortInfo boot;
  boot.Name = "/media/u/RPI-RP2";
  boot.Conn = "boot";
  // The inputs are deliberately out of order: the boot drive is listed before the panel, and the
  // file names ZZ before AA. The expected order can then only come from sorting.
  be.ports = {boot, usbPort("/dev/ttyACM0", "NEW1234567890X")};
  auto p = make();
  auto cards = p->Devices();
  ASSERT_TRUE(cards);
  std::vector<std::string> ids;
  for (const auto& c : *cards) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"panel:NEW1234567890X", "boot:/media/u/RPI-RP2", "panel:AA", "panel:ZZ"}));
  const auto& fresh = card(*cards, "panel:NEW1234567890X");
  EXPECT_EQ(fresh.Label, "New device");
  // A new panel is identified by an ellipsis and the last eight characters of its serial: of the
  // 14 in NEW1234567890X, 4567890X remain.
  EXPECT_EQ(fresh.Identity, "…4567890X");
  const auto& b = card(*cards, "boot:/media/u/RPI-RP2");
  EXPECT_EQ(b.Label, "NX7 in update mode");
  EXPECT_EQ(b.Identity, "RPI-RP2 drive");
  EXPECT_TRUE(b.Routes.empty());
  const auto& zz = card(*cards, "panel:ZZ");
  EXPECT_FALSE(zz.Present);
  EXPECT_EQ(zz.Conn, "wifi");
  // An absent panel keeps the route it was remembered with, here built from its host, but the
  // route is marked as not present.
  ASSERT_EQ(zz.Routes.size(), 1u);
  EXPECT_FALSE(zz.Routes[0].Present);
  EXPECT_EQ(card(*cards, "panel:AA").Name, "Old");
}

TEST_F(Devices, PortWithoutSerialIsAUsbCardAndAPossiblePanelIsMarked) {
  // The first port has no serial, so its card is named after the port. The second does have one,
  // but once Possible is cleared below it carries neither flag and gets no card.
  be.ports = {usbPort("/dev/ttyACM3", "", false), usbPort("/dev/ttyUSB0", "X", false)};
  be.ports[1].Possible = false;  // an unrelated serial adapter
  auto p = make();
  auto cards = p->Devices();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ(cards->front().ID, "usb:/dev/ttyACM3");
  EXPECT_TRUE(cards->front().Possible);
  EXPECT_EQ(cards->front().Conn, "usb");
}

TEST_F(Devices, ModuleRememberedUnderItsIdentityIsRefiledUnderThePanel) {
  writeKnown(R"({"version": 2, "devices": [{"id": "wifi:AA:BB", "serial": "", "label": "NX7", "product": 1,
    "firmware": "1.0", "name": "Roof", "last": "2026-01-01T00:00:00Z", "host": "10.0.0.5",
    "moduleId": "AA:BB", "module": "expected", "route": "wifi"}]})");
  auto p = make();
  be.setNet({find("192.0.2.20", "P77", "aa:bb")});
  p->SearchNetwork();
  auto cards = p->Devices();
  auto known = p->known();
  EXPECT_EQ(known.count("wifi:AA:BB"), 0u);
  ASSERT_EQ(known.count("panel:P77"), 1u);
  EXPECT_EQ(known.at("panel:P77").Serial, "P77");
  EXPECT_EQ(cards->size(), 1u);
  EXPECT_EQ(card(*cards, "panel:P77").Name, "Roof");  // the remembered name overrides the network's
}

TEST_F(Devices, APanelOnAPortWithoutSerialIsOneCardWithItsModule) {
  // Connected once over a serial bridge (the session learned the serial), and its module is on the network.
  writeKnown(R"({"version": 2, "devices": [
    {"id": "panel:S7", "serial": "S7", "label": "NX7", "product": 1, "firmware": "1.0", "name": "",
     "last": "2026-02-01T00:00:00Z", "port": "/dev/ttyUSB0", "route": "usb"},
    {"id": "panel:S6", "serial": "S6", "label": "NX7", "product": 1, "firmware": "1.0", "name": "",
     "last": "2026-01-01T00:00:00Z", "port": "/dev/ttyUSB0", "route": "usb"}]})");
  // Neither port reports a serial, so the panel can be recognised only by the port name in the
  // file. S7 and S6 both name /dev/ttyUSB0, and S7 has the later "last" time.
  be.ports = {usbPort("/dev/ttyUSB0", ""), usbPort("/dev/ttyACM1", "")};
  auto p = make();
  be.setNet({find("192.0.2.40", "S7", "DD")});
  p->SearchNetwork();
  auto cards = p->Devices().value();
  std::vector<std::string> ids;
  for (const auto& c : cards) ids.push_back(c.ID);
  // The port's most recent panel owns it; a port never seen stays a "usb:" card.
  EXPECT_EQ(ids, (std::vector<std::string>{"panel:S7", "usb:/dev/ttyACM1", "panel:S6"}));
  const auto& c = card(cards, "panel:S7");
  ASSERT_EQ(c.Routes.size(), 2u);
  EXPECT_TRUE(c.Routes[0].Present);
  EXPECT_EQ(c.Routes[0].Address, "/dev/ttyUSB0");
  EXPECT_TRUE(c.Routes[1].Present);
  EXPECT_FALSE(card(cards, "panel:S6").Present);
  // Connecting the card over USB reaches that port (this backend cannot dial it).
  auto d = p->ConnectRoute("panel:S7", "usb");
  // This text comes from EmptyBackend::Dial, so seeing it proves that ConnectRoute got as far as
  // dialling and did not refuse the card earlier.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "not a serial port");
}

TEST_F(Devices, OldModuleNoteShowsUntilAUsableRouteExists) {
  std::string note = "the WiFi module firmware is too old — update it over USB";
  auto p = make();
  be.setNet({find("192.0.2.30", "S9", "CC", false, note)});
  p->SearchNetwork();
  auto cards = p->Devices();
  EXPECT_EQ(card(*cards, "panel:S9").Note, note);
  // No second search is made: the next call of Devices reads the new port, joins it to the earlier
  // find by the serial S9, and the note disappears because usb is now usable.
  be.ports = {usbPort("/dev/ttyACM0", "S9")};
  cards = p->Devices();
  EXPECT_EQ(card(*cards, "panel:S9").Note, "");
  EXPECT_EQ(card(*cards, "panel:S9").Conn, "usb");
}

TEST_F(Devices, VersionOneFileIsConvertedAndKept) {
  std::string v1 = R"([
    {"id": "usb:E661", "serial": "E661", "label": "NX7", "product": 1, "firmware": "1.0.14.2", "name": "",
     "last": "2025-01-01T00:00:00Z", "conn": "usb", "address": "COM3"},
    {"id": "panel:E661", "serial": "E661", "label": "NX7+", "product": 4, "firmware": "1.1.0.0", "name": "",
     "last": "2025-06-01T00:00:00Z", "conn": "usb", "address": "COM4"},
    {"id": "wifi:10.0.0.7", "serial": "MOD1", "label": "NX7", "product": 1, "firmware": "", "name": "Dome",
     "last": "", "conn": "wifi", "address": "10.0.0.7"}])";
  writeKnown(v1);
  auto p = make();
  // The copy must equal the old file byte for byte, so nothing that the conversion drops is lost.
  EXPECT_EQ(*core::readFile(dir / "devices.json.v1"), v1);
  auto known = p->known();
  // Three old entries become two: "usb:E661" and "panel:E661" share a serial and merge under the
  // panel id.
  ASSERT_EQ(known.size(), 2u);
  const Known& merged = known.at("panel:E661");
  EXPECT_EQ(merged.Label, "NX7+");  // the newer connection wins
  EXPECT_EQ(merged.Product, 4);
  EXPECT_EQ(merged.Route, "usb");
  EXPECT_EQ(merged.Module, "unknown");
  const Known& w = known.at("wifi:10.0.0.7");
  EXPECT_EQ(w.Host, "10.0.0.7");
  // In a version 1 wifi entry the serial was the module's. It moves to ModuleID and the panel's
  // own serial stays empty until it is known.
  EXPECT_EQ(w.ModuleID, "MOD1");
  EXPECT_EQ(w.Serial, "");
  EXPECT_EQ(w.Module, "expected");
  auto doc = json::parse(*core::readFile(dir / "devices.json"));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["devices"][0]["id"], "panel:E661");  // sorted by id
  EXPECT_FALSE(doc["devices"][0].contains("conn"));
  EXPECT_FALSE(doc["devices"][0].contains("explicit"));
}

TEST_F(Devices, AVersionOneFileIsNeverRewrittenBeforeItsCopyIsKept) {
  const std::string v1 = R"([{"id": "usb:E661", "serial": "E661", "label": "NX7", "product": 1, "firmware": "1.0",
    "name": "", "last": "2025-01-01T00:00:00Z", "conn": "usb", "address": "COM3"},
    {"id": "usb:E662", "serial": "E662", "label": "NX7", "product": 1, "firmware": "1.0",
    "name": "", "last": "2025-01-01T00:00:00Z", "conn": "usb", "address": "COM4"}])";
  writeKnown(v1);
  fs::create_directory(dir / "devices.json.v1");  // the copy cannot be written there
  auto p = make();
  EXPECT_EQ(*core::readFile(dir / "devices.json"), v1);
  auto logs = ev.of("log");
  ASSERT_FALSE(logs.empty());
  // The recorder stores a log line as its kind, a space and its text, which is why the expected
  // text starts with "warn ".
  EXPECT_TRUE(logs.back().starts_with(
      "warn devices.json could not be saved: the version-1 file could not be kept as devices.json.v1: "))
      << logs.back();
  // The conversion still took place in memory, so the list is usable although nothing could be
  // written.
  EXPECT_EQ(p->known().size(), 2u);
  // Later changes are not saved over it either.
  p->Forget("panel:E661");
  EXPECT_EQ(*core::readFile(dir / "devices.json"), v1);
  // Once the copy can be written, the file is converted.
  fs::remove(dir / "devices.json.v1");
  // E661 already left the list with the first Forget, but the call saves again. That save keeps
  // the original as the copy, still with both entries, and then writes a version 2 file holding
  // just E662.
  p->Forget("panel:E661");
  EXPECT_EQ(*core::readFile(dir / "devices.json.v1"), v1);
  auto doc = json::parse(*core::readFile(dir / "devices.json"));
  EXPECT_EQ(doc["version"], 2);
  ASSERT_EQ(doc["devices"].size(), 1u);
  EXPECT_EQ(doc["devices"][0]["id"], "panel:E662");
}

TEST_F(Devices, UndecodableFileIsSetAsideAndTheListStartsEmpty) {
  writeKnown("{not json");
  auto p = make();
  EXPECT_TRUE(p->known().empty());
  // The damaged file is moved away rather than copied, and loading does not put an empty one in
  // its place.
  EXPECT_FALSE(fs::exists(dir / "devices.json"));
  int bad = 0;
  // The part of the name after "bad-" varies, so the folder is scanned; each match adds one to the
  // count.
  for (const auto& e : fs::directory_iterator(dir)) bad += e.path().filename().string().starts_with("devices.json.bad-");
  EXPECT_EQ(bad, 1);
}

TEST_F(Devices, ForgetAndModuleExpectation) {
  writeKnown(R"({"version": 2, "devices": [{"id": "panel:S1", "serial": "S1", "label": "NX7", "product": 1,
    "firmware": "", "name": "", "last": "", "module": "unknown"}]})");
  auto p = make();
  // The value is checked with a known panel and the panel with a valid value, so each refusal has
  // a single possible cause.
  EXPECT_EQ(p->SetModuleExpectation("panel:S1", "maybe").error().message(), "invalid module expectation \"maybe\"");
  EXPECT_EQ(p->SetModuleExpectation("panel:S2", "expected").error().message(), "connect to this panel once first");
  ASSERT_TRUE(p->SetModuleExpectation("panel:S1", "not_fitted"));
  // A new service reads the file while p still exists, which shows that the setting was saved by
  // the call itself and not when p is destroyed.
  EXPECT_EQ(make()->known().at("panel:S1").Module, "not_fitted");
  p->Forget("panel:S1");
  EXPECT_TRUE(make()->known().empty());
}

TEST_F(Devices, UnwritableFileIsReportedAsAWarning) {
  std::ofstream(dir / "file") << "x";  // a data folder below a file can never be made
  Panel p(be, ev, (dir / "file" / "data").string(), "test");
  // Forgetting a panel that was never remembered still triggers a save, so no entry has to be
  // prepared.
  p.Forget("panel:S1");
  auto logs = ev.of("log");
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("warn devices.json could not be saved: ")) << logs.back();
}


TEST_F(Devices, TwoServicesOnOneFolderKeepTheFileWhole) {
  // A window and a browser-mode copy of the program remember panels at the same time.
  writeKnown(R"({"version": 2, "devices": [
    {"id": "panel:A1", "serial": "A1", "label": "NX7", "product": 1, "firmware": "", "name": "", "last": "", "module": "unknown"},
    {"id": "panel:B2", "serial": "B2", "label": "NX7", "product": 1, "firmware": "", "name": "", "last": "", "module": "unknown"}]})");
  RecordingEvents evA, evB;
  Panel a(be, evA, dir.string(), "test");
  Panel b(be, evB, dir.string(), "test");
  auto churn = [](Panel& p, const std::string& id) {
    // Even rounds set "not_fitted" and odd rounds "expected", so each of the 60 calls changes the
    // value. A failed ASSERT_TRUE leaves only this lambda, ending the loop of its own thread.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(p.SetModuleExpectation(id, i % 2 ? "expected" : "not_fitted"));
  };
  {
    // The threads join at the closing brace, so the checks below see the folder after both have
    // finished.
    std::jthread ta([&] { churn(a, "panel:A1"); });
    std::jthread tb([&] { churn(b, "panel:B2"); });
  }
  for (auto* e : {&evA, &evB}) {
    for (const auto& l : e->of("log")) EXPECT_FALSE(l.starts_with("warn ")) << l;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A temporary file left behind or a file set aside as damaged would show up here as a second
  // name.
  EXPECT_EQ(names, std::vector<std::string>{"devices.json"});
  RecordingEvents evC;
  Panel c(be, evC, dir.string(), "test");
  EXPECT_EQ(c.known().size(), 2u);
}

TEST_F(Devices, UnreadableFileIsKeptAsideAndNeverOverwritten) {
  // Both cases make devices.json exist as a link that cannot be opened. The first points to a
  // missing target; the second has its own file name as a relative target and so leads back to
  // itself.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      // e.g. a link into a synchronised folder whose drive is not mounted
      {"dangling link", [](const fs::path& f) { fs::create_symlink("/nonexistent-nx7/devices.json", f); }},
      {"link loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(dir / "devices.json");
    RecordingEvents events;
    {
      Panel p(be, events, dir.string(), "test");
      EXPECT_TRUE(p.known().empty()) << c.what;
      p.Forget("panel:S1");  // a save
    }
    fs::path aside;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("devices.json.bad-")) aside = e.path();
    }
    ASSERT_FALSE(aside.empty()) << c.what;
    EXPECT_TRUE(fs::is_symlink(aside)) << c.what;  // the link itself, untouched
    // symlink_status does not follow links, so this holds only if the save created a real file
    // where the link had been.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "devices.json"))) << c.what;
    auto logs = events.of("log");
    ASSERT_FALSE(logs.empty()) << c.what;
    // The load comes before the save, so its warning is the first log line. It must also name the
    // file under which the link was kept.
    EXPECT_TRUE(logs.front().starts_with("warn devices.json could not be read: ")) << logs.front();
    EXPECT_NE(logs.front().find("kept as " + aside.filename().string()), std::string::npos) << logs.front();
  }
}

TEST_F(Devices, NoFileIsReachedThroughALinkInTheDataFolder) {
  // This folder lies beside dir and not inside it, so TearDown does not remove it; the test does
  // so itself at the end.
  const fs::path outside = dir.string() + "-outside";
  const std::string v2 = R"({"version": 2, "devices": [{"id": "panel:X1", "serial": "X1"}]})";
  const std::string v1 = R"([{"id": "usb:S1", "serial": "S1", "conn": "usb", "address": "/dev/ttyACM0"}])";
  // In the first case devices.json itself is the link. In the second it is a real version 1 file
  // and the link sits where its copy goes, so the conversion would write through it if links were
  // followed.
  struct Case {
    const char* what;
    std::string devices;  // devices.json itself; empty: a link to the outside file
    const char* linked;   // the name in the data folder that is a link
  } cases[] = {
      {"devices.json", "", "devices.json"},
      {"the old file's copy", v1, "devices.json.v1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::remove_all(outside);
    fs::create_directories(dir);
    fs::create_directories(outside);
    {
      std::ofstream(outside / "other.json") << v2;
    }
    ::chmod((outside / "other.json").c_str(), 0644);
    // The first case must skip this, because create_symlink fails when the name is already taken.
    if (!c.devices.empty()) writeKnown(c.devices);
    fs::create_symlink(outside / "other.json", dir / c.linked);
    {
      auto p = make();
      // X1 occurs only in the outside file, so finding it here would mean that the link had been
      // read.
      EXPECT_EQ(p->known().count("panel:X1"), 0u) << c.what;
      p->Forget("panel:none");  // a save
    }
    EXPECT_EQ(core::readFile(outside / "other.json").value_or(""), v2) << c.what;
    struct stat st{};
    ::stat((outside / "other.json").c_str(), &st);
    // The mask keeps the permission bits and drops the file type. A mode set through the link
    // would show here even with the content unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "devices.json"))) << c.what;
  }
  fs::remove_all(outside);
}

TEST_F(Devices, TextsThatAreNotUtf8StillSave) {
  std::map<std::string, Known> known;
  Known k;
  k.ID = "panel:S1";
  k.Serial = "S1";
  k.Label = "NX7 \xff\xfe";
  k.Firmware = "1.\xc3";
  known[k.ID] = k;
  std::string text;
  // nlohmann's dump throws on invalid UTF-8 by default, so the bytes must be replaced for the list
  // to be saved at all.
  ASSERT_NO_THROW(text = encodeKnown(known));
  auto doc = json::parse(text);
  // Each of the two bytes ff and fe becomes its own U+FFFD. The c3 below starts a sequence that
  // never continues and becomes one.
  EXPECT_EQ(doc["devices"][0]["label"], "NX7 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(doc["devices"][0]["firmware"], "1.\xef\xbf\xbd");
}

}  // namespace
}  // namespace nx7::panel
