#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"

namespace nx7::core {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndIsOwnerOnly) {
  ASSERT_TRUE(makeOwnerDir(dir / "a" / "b"));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  auto f = dir / "a" / "b" / "devices.json";
  ASSERT_TRUE(writeFileAtomic(f, "first"));
  ASSERT_TRUE(writeFileAtomic(f, "second"));
  EXPECT_EQ(*readFile(f), "second");
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "devices.json.tmp"));
}

TEST_F(FilesTest, OwnerFileTightensAnExistingFile) {
  ASSERT_TRUE(makeOwnerDir(dir));
  auto f = dir / "x.txt";
  ASSERT_TRUE(writeOwnerFile(f, "one"));
  fs::permissions(f, fs::perms::all);
  ASSERT_TRUE(writeOwnerFile(f, "two"));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(*readFile(f), "two");
}

TEST_F(FilesTest, ErrorsNameThePath) {
  auto r = writeFileAtomic(dir / "missing" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing/f.json"), std::string::npos);
  EXPECT_FALSE(readFile(dir / "nope"));
}

}  // namespace
}  // namespace nx7::core
