/*
 * Tests the file helpers that store the program's data: atomic replacement, owner-only modes, the
 * folder lock, tightening a tree, portable file names, and reads and appends that refuse symbolic
 * links. They work on a real temporary directory and check modes, contents and directory listings
 * afterwards. FilesTest only chooses the path; a test creates the folder itself, usually with
 * makeOwnerDir, before it writes. Some tests also put files in a sibling named "-outside", which
 * the fixture does not remove, so they delete it themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"

namespace nx7::core {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and different tests apart.
    dir = fs::temp_directory_path() / ("nx7-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was cut short may have left a folder of the
    // same name.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// For a path that does not exist st stays zeroed and the result is 0, which matches none of the
// modes expected in these tests.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, AtomicWriteReplacesWholeAndIsOwnerOnly) {
  ASSERT_TRUE(makeOwnerDir(dir / "a" / "b"));
  // The parent is checked as well: folders created on the way to the last one must be owner-only
  // too.
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  auto f = dir / "a" / "b" / "devices.json";
  ASSERT_TRUE(writeFileAtomic(f, "first"));
  // The second write goes over an existing file, so this covers replacement and not just creation.
  ASSERT_TRUE(writeFileAtomic(f, "second"));
  EXPECT_EQ(*readFile(f), "second");
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "devices.json.tmp"));
}

// The mode passed when opening a file applies only if the file is created. An existing file with
// mode 0777 keeps it unless the helper changes it explicitly.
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
  // The parent folder is missing, so the write cannot succeed; it is not created on the way.
  auto r = writeFileAtomic(dir / "missing" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing/f.json"), std::string::npos);
  EXPECT_FALSE(readFile(dir / "nope"));
}


// Directory iteration has no defined order, so the names are sorted to make them comparable.
// Subfolders are listed but not entered.
std::vector<std::string> namesIn(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesTest, AnotherWriterMidWayCannotMixIntoTheFile) {
  ASSERT_TRUE(makeOwnerDir(dir));
  auto f = dir / "devices.json";
  // Another copy of the program is half-way through writing its temporary file.
  fs::path theirs = dir / "devices.json.tmp";
  // Holds the fixed name "devices.json.tmp" open as a second process would. If writeFileAtomic
  // used that same name and renamed it, this descriptor would then refer to the finished
  // devices.json, and the 16 bytes written later would land in it.
  int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"version\": 2, ", 15), 15);
  ASSERT_TRUE(writeFileAtomic(f, R"({"version": 2, "devices": []})"));
  // ... and finishes it afterwards.
  ASSERT_EQ(::write(fd, "\"devices\": [{}]}", 16), 16);
  ::close(fd);
  // The content must be exactly what our own call wrote, with nothing from the other writer's two
  // halves.
  EXPECT_EQ(*readFile(f), R"({"version": 2, "devices": []})");
  EXPECT_EQ(modeOf(f), 0600u);
}

TEST_F(FilesTest, FailedWriteLeavesNoTemporaryFile) {
  ASSERT_TRUE(makeOwnerDir(dir));
  auto f = dir / "devices.json";
  ASSERT_TRUE(writeFileAtomic(f, "old"));
  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  rlimit small = old;
  // Four of the ten bytes fit, so the failure comes after the temporary file already has content.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and not checked yet: a failed ASSERT would return with the limit still in
  // force for the tests that follow.
  auto r = writeFileAtomic(f, "0123456789");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("devices.json"), std::string::npos) << r.error().message();
  // The listing proves that the half-written temporary file is gone, whatever its name was.
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"devices.json"});
  EXPECT_EQ(*readFile(f), "old");
}

TEST_F(FilesTest, FolderLockIsExclusiveUntilReleased) {
  ASSERT_TRUE(makeOwnerDir(dir));
  {
    // A wait of zero makes a taken lock fail at once instead of delaying the test.
    auto held = FolderLock::acquire(dir, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message();
    // Both attempts come from the same process, so the lock has to work between two holders within
    // it; POSIX fcntl record locks would not conflict here.
    auto second = FolderLock::acquire(dir, std::chrono::milliseconds(0));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), dir.string() + " is in use by another copy of the program");
  }
  // held went out of scope with the block above, which is what released the lock.
  EXPECT_TRUE(FolderLock::acquire(dir, std::chrono::milliseconds(0)));
  EXPECT_TRUE(namesIn(dir).empty());  // the lock leaves nothing behind
}

TEST_F(FilesTest, TightenTreeRemovesGroupAndOtherAccess) {
  ASSERT_TRUE(makeOwnerDir(dir));
  fs::create_directories(dir / "logs" / "deep");
  ASSERT_TRUE(writeOwnerFile(dir / "devices.json", "{}"));
  ASSERT_TRUE(writeOwnerFile(dir / "logs" / "2026-01-01.log", "x"));
  ASSERT_TRUE(writeOwnerFile(dir / "logs" / "deep" / "run.sh", "x"));
  // Next to the folder, not in it, so the link made below leads out of the tree.
  fs::path outside = dir.string() + "-outside";
  ASSERT_TRUE(writeOwnerFile(outside, "x"));
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, dir / "link");
  // The expected mode is the old one with the group and other bits cleared: 0750 becomes 0700 and
  // 0666 becomes 0600. No owner bit is added or taken away.
  struct Case {
    fs::path path;
    mode_t before, after;
  } cases[] = {
      {dir, 0755, 0700},
      {dir / "logs", 0777, 0700},
      {dir / "logs" / "deep", 0750, 0700},
      {dir / "devices.json", 0644, 0600},
      {dir / "logs" / "2026-01-01.log", 0666, 0600},
      {dir / "logs" / "deep" / "run.sh", 0755, 0700},  // the owner keeps what it had
  };
  for (const auto& c : cases) ::chmod(c.path.c_str(), c.before);
  tightenTree(dir);
  for (const auto& c : cases) EXPECT_EQ(modeOf(c.path), c.after) << c.path;
  EXPECT_EQ(modeOf(outside), 0644u);  // a link is not followed out of the folder
  fs::remove(outside);
}

// Each byte that is not an ASCII letter, digit, dot, underscore or hyphen becomes one underscore,
// and the result stops at 64 characters. It counts bytes, so the two-byte letter in
// "Sch\xc3\xa4rf" gives two underscores. Dots stay, but with the separators gone
// "../../etc/passwd" is a single name.
TEST(FileNamePart, KeepsOnlyPortableNameCharacters) {
  struct Case {
    std::string text, part;
  } cases[] = {
      {"E6614C311B7A8F2D", "E6614C311B7A8F2D"},
      {"a.b_c-d", "a.b_c-d"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..\\x", ".._x"},
      {"/abs", "_abs"},
      {"new\nline\t", "new_line_"},
      {"Sch\xc3\xa4rf <b>", "Sch__rf__b_"},
      {std::string("nul\0x", 5), "nul_x"},
      {"", ""},
      {std::string(100, 'S'), std::string(64, 'S')},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNamePart(c.text), c.part) << c.text;
}

// Puts links at each place where a path could leave the folder: as the file itself, as a folder on
// the way, and as the folder to be created.
TEST_F(FilesTest, DataFilesAreNeverReachedThroughALink) {
  ASSERT_TRUE(makeOwnerDir(dir / "logs"));
  fs::path outside = dir.string() + "-outside";
  fs::create_directories(outside);
  // A known content and mode, so that a write, a truncation or a changed mode would show at the
  // end.
  ASSERT_TRUE(writeOwnerFile(outside / "victim", "keep"));
  ::chmod((outside / "victim").c_str(), 0644);
  fs::create_symlink(outside / "victim", dir / "devices.json");
  fs::create_symlink(outside / "victim", dir / "logs" / "today.log");
  fs::create_symlink(outside, dir / "downloads");
  fs::create_symlink(outside / "victim", dir / "devices.json.v1");

  auto read = readDataFile(dir, "devices.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "cannot open " + (dir / "devices.json").string() + " is a symbolic link, which the program does not follow");
  EXPECT_FALSE(appendDataFile(dir, fs::path("logs") / "today.log", "line\n"));
  // Here the last part is a real file and the folder before it is the link, so checking only the
  // last part of the path would not be enough.
  EXPECT_FALSE(readDataFile(dir, fs::path("downloads") / "victim"));
  EXPECT_FALSE(appendDataFile(dir, fs::path("downloads") / "new.vlm", "x"));
  // The link leads to an existing folder, and still it does not count as the folder asked for.
  EXPECT_FALSE(makeDataDir(dir, "downloads"));
  EXPECT_FALSE(writeOwnerFile(dir / "devices.json.v1", "overwritten"));
  // No link is involved: this path climbs out with "..". The file really exists there, so the
  // refusal is not merely a missing file.
  EXPECT_FALSE(readDataFile(dir, "../" + outside.filename().string() + "/victim"));
  EXPECT_EQ(*readFile(outside / "victim"), "keep");
  EXPECT_EQ(modeOf(outside / "victim"), 0644u);
  // Shows that the refused append to new.vlm did not create the file on the other side of the
  // link.
  EXPECT_EQ(namesIn(outside), std::vector<std::string>{"victim"});

  // Real files and folders work as ever.
  ASSERT_TRUE(makeDataDir(dir, "logs"));
  // The first append creates the file and the second adds to it.
  ASSERT_TRUE(appendDataFile(dir, fs::path("logs") / "2026-01-01.log", "one\n"));
  ASSERT_TRUE(appendDataFile(dir, fs::path("logs") / "2026-01-01.log", "two\n"));
  EXPECT_EQ(*readDataFile(dir, fs::path("logs") / "2026-01-01.log"), "one\ntwo\n");
  EXPECT_EQ(modeOf(dir / "logs" / "2026-01-01.log"), 0600u);
  fs::remove_all(outside);
}

// The limit is inclusive: 10 bytes pass with a limit of 10 and 11 do not. An empty file passes
// even with a limit of 0.
TEST_F(FilesTest, BoundedDataFileReadStopsPastItsLimit) {
  struct Case {
    size_t size, limit;
    bool ok;
  } cases[] = {{0, 0, true}, {10, 10, true}, {11, 10, false}, {200000, 199999, false}, {200000, 200000, true}};
  ASSERT_TRUE(makeOwnerDir(dir));
  for (const auto& c : cases) {
    ASSERT_TRUE(writeOwnerFile(dir / "window.json", std::string(c.size, 'x')));
    auto r = readDataFile(dir, "window.json", c.limit);
    // An ASSERT, because the branches below read the value or the error and must not do so on the
    // wrong kind of result.
    ASSERT_EQ(r.has_value(), c.ok) << c.size << " " << c.limit;
    if (c.ok) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_EQ(r.error().message(), "window.json is too large");
    }
  }
}

}  // namespace
}  // namespace nx7::core
