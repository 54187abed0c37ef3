/*
 * Tests a simulated boot drive, a folder that accepts a firmware file copied into it as the
 * RP2040's USB boot drive does. The fixture creates the drive under a temporary parent, the tests
 * write UF2 files into its root, and Flashed then gives the application image or nothing. The
 * version lookup is static and works on image bytes alone, without a drive.
 */
#include "sim/boot_drive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "tools/pack/pack.h"

namespace nx7::sim {
namespace {

namespace fs = std::filesystem;

// UF2 blocks are 512 bytes long, so block n starts at n * 512.
std::string block(std::string uf2, size_t n) { return uf2.substr(n * 512, 512); }

// Writes little-endian, as UF2 headers store their words. The four bytes at the offset must
// already exist.
void put(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

class SimBootDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "nx7-simdrive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    parent = t;
    drive = BootDrive::Create(parent, "RPI-RP2");
    ASSERT_TRUE(drive);
  }
  void TearDown() override {
    // The drive goes first, as it removes its own folder, and the parent after it.
    drive.reset();
    fs::remove_all(parent);
  }
  void copy(const std::string& name, const std::string& bytes) {
    std::ofstream(drive->Root() / name, std::ios::binary) << bytes;
  }
  fs::path parent;
  std::unique_ptr<BootDrive> drive;
};

TEST_F(SimBootDrive, ShowsTheRomsInfoFileAndGoesAwayWithItsFolder) {
  std::ifstream in(drive->Root() / "INFO_UF2.TXT");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Board-ID: RPI-RP2"), std::string::npos);
  const fs::path root = drive->Root();
  drive.reset();
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SimBootDrive, TakesAFileOnceEveryRp2040BlockIsThere) {
  const std::string app = pack::RpApp(1024);
  const std::string uf2 = pack::Uf2(app);  // four blocks
  std::string foreign = block(uf2, 0);
  // Offset 28 of a UF2 block holds the family ID.
  put(foreign, 28, 0xADA52840);  // another chip family's block, skipped
  std::string broken = block(uf2, 1);
  // Zeroing the first word destroys the block's start magic, so one of the four blocks is missing.
  put(broken, 0, 0);
  struct Case {
    const char* what;
    std::string file;
    bool flashed;
  };
  const Case cases[] = {
      {"in order", uf2, true},
      {"any order", block(uf2, 3) + block(uf2, 1) + block(uf2, 0) + block(uf2, 2), true},
      {"with another family's block", foreign + uf2, true},
      {"cut short", uf2.substr(0, 1536), false},
      {"a block broken", block(uf2, 0) + broken + block(uf2, 2) + block(uf2, 3), false},
      {"only another family", foreign, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row's file must go first, or a complete image from it could be mistaken for
    // this row's result.
    fs::remove(drive->Root() / "x.uf2");
    copy("x.uf2", c.file);
    auto image = drive->Flashed();
    EXPECT_EQ(image.has_value(), c.flashed);
    if (image) EXPECT_EQ(*image, app);
  }
  fs::remove(drive->Root() / "x.uf2");
  copy("x.bin", uf2);  // not a .uf2 file: the ROM ignores it
  EXPECT_FALSE(drive->Flashed());
}

TEST(SimBootDriveVersion, TheMarkerInAnImage) {
  // The explicit length keeps the embedded zero byte, which ends the version. A plain literal
  // would stop there and never test it.
  EXPECT_EQ(BootDrive::VersionIn(std::string("abc NX7FW-VERSION=2.1.0\0rest", 29)), "2.1.0");
  EXPECT_EQ(BootDrive::VersionIn("NX7FW-VERSION=1.2.3.4\nmore"), "1.2.3.4");
  EXPECT_EQ(BootDrive::VersionIn("no marker"), std::nullopt);
  // A marker with nothing between it and the zero byte counts as no version, not as an empty one.
  EXPECT_EQ(BootDrive::VersionIn(std::string("NX7FW-VERSION=\0", 15)), std::nullopt);
}

}  // namespace
}  // namespace nx7::sim
