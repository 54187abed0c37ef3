// A device named by path with its USB identity (--serial PATH@VID:PID:SERIAL), through
// the production backend's listing: its card is the panel's by its serial, and after a
// restart that takes the path away and brings it back on another pseudo-terminal the
// panel is found again under that card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/ports.h"
#include "backend/real/real.h"
#include "eventually.h"
#include "fakes.h"
#include "panel/panel.h"
#include "sim/panel.h"
#include "sim/pty_panel.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingEvents;
using ::nx7::testing::eventually;

constexpr const char* kStated = "e6614c311b2a9d35";  // as a user may type it
constexpr const char* kStatedCard = "panel:E6614C311B2A9D35";

// The real backend's ports and dial; no network (the rest of the fake).
class NamedSerialBackend : public testing::EmptyBackend {
 public:
  NamedSerialBackend(const fs::path& dir, backend::SerialDevice dev) {
    std::ofstream(dir / "mounts") << "";
    real = backend::makeReal({.serialDevices = {std::move(dev)}, .bootDrives = {.mountInfo = (dir / "mounts").string(), .roots = std::vector<std::string>{}}});
  }
  core::Result<std::vector<core::PortInfo>> Ports() override { return real->Ports(); }
  core::Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    return real->Dial(port);
  }
  std::unique_ptr<backend::Backend> real;
};

class SerialIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-serial-identity-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    link = dir / "ttyNX7";
    auto dev = backend::parseSerialDevice(link.string() + "@2E8A:000A:" + kStated);
    ASSERT_TRUE(dev) << dev.error().message();
    be = std::make_unique<NamedSerialBackend>(dir, *dev);
    sim::PanelOptions o;
    o.serial = "E6614C311B2A9D35";
    panel = std::make_shared<sim::Panel>(o);
  }
  void TearDown() override {
    p.reset();
    pty.reset();
    old.reset();
    fs::remove_all(dir);
  }
  // The panel's device appears under the named path.
  void plug() {
    panel->SetFault(sim::Fault::Vanished, false);
    auto opened = sim::PtyPanel::Open(panel);
    ASSERT_TRUE(opened) << opened.error().message();
    pty = std::move(*opened);
    fs::remove(link);
    fs::create_symlink(pty->Path(), link);
  }
  // It restarts: the link goes with its device.
  void unplug() {
    panel->SetFault(sim::Fault::Vanished, true);
    fs::remove(link);
    old = std::move(pty);
  }
  std::optional<core::DeviceCard> card() {
    auto cards = p->Devices();
    EXPECT_TRUE(cards) << cards.error().message();
    for (const auto& c : cards.value_or(std::vector<core::DeviceCard>{})) {
      if (c.ID == kStatedCard) return c;
    }
    return std::nullopt;
  }
  bool hasLog(const std::string& text) {
    auto logs = ev.of("log");
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }

  fs::path dir, link;
  std::unique_ptr<NamedSerialBackend> be;
  std::shared_ptr<sim::Panel> panel;
  std::unique_ptr<sim::PtyPanel> pty, old;
  RecordingEvents ev;
  std::unique_ptr<Panel> p;
};

TEST_F(SerialIdentity, TheCardFollowsTheStatedSerialAcrossARestart) {
  p = std::make_unique<Panel>(*be, ev, "", "test");
  p->setReconnectTiming(50ms, 10s);
  EXPECT_FALSE(card().has_value());  // the path does not exist yet

  plug();
  auto c = card();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Present);
  EXPECT_FALSE(c->Possible);
  EXPECT_EQ(c->Conn, "usb");
  EXPECT_EQ(c->PanelSerial, "E6614C311B2A9D35");

  auto d = p->ConnectRoute(kStatedCard, "");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->CardID, kStatedCard);
  EXPECT_TRUE(hasLog("info Connecting to " + link.string() + "…"));

  unplug();
  ASSERT_TRUE(eventually([&] { return p->Busy() == kBusyReconnecting; }));
  auto away = card();
  EXPECT_TRUE(!away.has_value() || !away->Present);

  // Back on another pseudo-terminal behind the same path: the same card, found by its serial.
  plug();
  ASSERT_TRUE(eventually([&] { return hasLog("info Reconnected"); }));
  EXPECT_TRUE(eventually([&] { return p->Busy().empty() && p->Status().Connected; }));
  EXPECT_TRUE(ev.of("lost").empty());
  ASSERT_TRUE(p->Device().has_value());
  EXPECT_EQ(p->Device()->CardID, kStatedCard);
  auto back = card();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Present);
  EXPECT_TRUE(back->Open);
}

}  // namespace
}  // namespace nx7::panel
