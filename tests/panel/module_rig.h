#pragma once
// What the module-call tests share: the panel on USB with its Wi-Fi module
// (DualBackend), and a walk over every key of a reply.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/records.h"
#include "panel/panel.h"
#include "pty_backend.h"

namespace nx7::panel {

// The keys of every object in v, at any depth and inside lists.
inline void keysOf(const json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out.push_back(k);
      keysOf(x, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) keysOf(x, out);
  }
}

// The panel service on DualBackend, opened on the route the test runs with ("usb" or "wifi").
class DualRouteTest : public ::testing::TestWithParam<std::string> {
 protected:
  DualRouteTest() = default;
  // Another panel model or firmware.
  explicit DualRouteTest(sim::PanelOptions o) : be(std::move(o)) {}

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("nx7-dual-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    p = std::make_unique<Panel>(be, ev, dir.string(), "test");
    p->SearchNetwork();
    auto d = p->ConnectRoute(kCard, GetParam());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(*d);
    ASSERT_EQ((*d)->Conn, GetParam());
  }
  void TearDown() override {
    p.reset();
    std::filesystem::remove_all(dir);
  }
  // Everything the service sent to the page so far, as text.
  std::string eventText() {
    std::ostringstream out;
    for (const auto& [name, value] : ev.all()) out << name << " " << value << "\n";
    for (const auto& d : ev.devices()) out << json(d).dump() << "\n";
    for (const auto& s : ev.statuses()) out << json(s).dump() << "\n";
    return out.str();
  }

  DualBackend be;
  testing::RecordingEvents ev;
  std::filesystem::path dir;
  std::unique_ptr<Panel> p;
};

inline constexpr const char* kInvalid = "the Wi-Fi module sent an invalid answer; the outcome is unknown";

}  // namespace nx7::panel
