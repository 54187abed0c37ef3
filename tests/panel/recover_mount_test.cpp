#include <gtest/gtest.h>

#include <mutex>

#include "fakes.h"
#include "keys/signing.h"
#include "panel/panel.h"
#include "tools/pack/pack.h"

namespace nx7::panel {
namespace {

// A package whose panel application names its version, as release images do.
std::string package(const std::string& version) {
  pack::Info info;
  info.rpVersion = version;
  auto images = pack::DemoImages(info);
  const std::string marker = "NX7FW-VERSION=" + version + std::string(1, '\0');
  images.rpApp.replace(1024, marker.size(), marker);
  images.rpUf2 = pack::Uf2(images.rpApp);
  return pack::SystemPackage(info, images, testkeys::privateKey(), testkeys::kTestKeyID);
}

struct Ev {
  std::string stage, state, message;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) { return o << e.stage << "/" << e.state << " " << e.message; }

class FlashEvents : public testing::RecordingEvents {
 public:
  void Flash(const core::FlashEvent& e) override {
    std::lock_guard lk(fmu);
    flashes.push_back({e.Stage, e.State, e.Message});
  }
  std::vector<Ev> flashed() {
    std::lock_guard lk(fmu);
    return flashes;
  }

 private:
  std::mutex fmu;
  std::vector<Ev> flashes;
};

// A board in boot mode whose drive nobody mounted (a machine without a desktop).
class Unmounted : public testing::EmptyBackend {
 public:
  std::vector<std::string> UnmountedBootDrives() override { return {"/dev/sdb1"}; }
  std::vector<sysbundle::KeyFile> LocalKeys() const override { return {testkeys::publicKey()}; }
};

TEST(RecoveryWithoutMount, TheBootStageSaysHowToMountTheDrive) {
  Unmounted be;
  FlashEvents ev;
  Panel p(be, ev, "", "test");
  ASSERT_TRUE(p.LoadPackage("NX7-System-2.1.0.vlm", package("2.1.0")));
  auto r = p.Recover();
  ASSERT_TRUE(r);
  const std::string text =
      "The RPI-RP2 drive is connected but not mounted (/dev/sdb1). Mount it, for example with `udisksctl mount -b "
      "/dev/sdb1`, then try again.";
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Message, text);
  EXPECT_EQ(ev.flashed(), (std::vector<Ev>{{"boot", "active", "Looking for the RPI-RP2 drive…"}, {"boot", "fail", text}}));
}

}  // namespace
}  // namespace nx7::panel
