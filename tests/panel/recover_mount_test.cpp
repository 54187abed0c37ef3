/*
 * Runs a recovery on a backend that reports a boot drive by its device path but has none mounted,
 * and checks that the result and the boot stage's failure event carry the same advice, naming that
 * device. The event recorder locks its own list and hands out a copy, so the whole sequence can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "fakes.h"
#include "panel/flash_fixture.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

using testing::Ev;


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
  ASSERT_TRUE(p.LoadPackage("NX7-System-2.1.0.vlm", testing::versionedPackage("2.1.0")));
  auto r = p.Recover();
  // The call itself succeeds; the drive that is not mounted shows in OK and Message.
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
