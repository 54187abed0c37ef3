/*
 * Tests how RP2040 boot drives are found and how a UF2 image is copied onto one. TempDir gives a
 * test its own directory, in which it builds ordinary folders that stand for mounted drives, and
 * SysBlock adds a sysfs-like tree of USB disks. The functions under test take the mountinfo path,
 * root list and sysfs path as options, so the tests point them at these made-up files. The copy
 * tests pass a FaultyFiles to CopyUF2, which forwards to the real file calls, fails at one chosen
 * call and records what happened, so both the returned error and the file left on disk can be
 * checked.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "backend/boot_drive.h"
#include "tools/pack/pack.h"

namespace nx7::backend {
namespace {

namespace fs = std::filesystem;

// The fixture object is built anew for each test, so root differs between tests and nothing
// carries over from one to the next.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable string. root is
    // taken from it only after the call has succeeded.
    std::string t = (fs::temp_directory_path() / "nx7-bootdrive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root = t;
  }
  void TearDown() override { fs::remove_all(root); }
  // name may hold several levels, such as "media/u/RPI-RP2". Leaving out info gives a directory
  // with no INFO_UF2.TXT at all, which is a different case from a file with other contents.
  fs::path dir(const std::string& name, std::optional<std::string> info = std::nullopt) {
    fs::path d = root / name;
    fs::create_directories(d);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the path is returned.
    if (info) std::ofstream(d / "INFO_UF2.TXT") << *info;
    return d;
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path root;
};

// The mount point is the fifth field of a mountinfo line; the fourth, "/mnt1" in the first case,
// must not be taken for it.
TEST(MountInfo, MountPointsWithTheirEscapesUndone) {
  struct Case {
    std::string text;
    std::vector<std::string> points;
  };
  // The raw strings keep the backslashes for the parser. \040 is octal for 32, a space; \011, \134
  // and \012 give tab, backslash and newline. \777 would be 511, more than a byte holds, so it
  // stays as written. The second text ends without a newline, and its last line still counts.
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n", {"/mnt/parent"}},
      {"40 22 8:17 / /media/u/RPI-RP2 rw shared:9 - vfat /dev/sdb1 rw\n41 22 8:33 / /media/u/RPI-RP21 rw - vfat "
       "/dev/sdc1 rw",
       {"/media/u/RPI-RP2", "/media/u/RPI-RP21"}},
      {R"(1 2 8:1 / /media/u/My\040Drive rw - vfat /dev/x rw)", {"/media/u/My Drive"}},
      {R"(1 2 8:1 / /a\011b\134c\012d rw - vfat /dev/x rw)", {"/a\tb\\c\nd"}},
      // Not an escape: too short, not octal, out of byte range.
      {R"(1 2 8:1 / /a\04 rw - x y z)", {"/a\\04"}},
      {R"(1 2 8:1 / /a\09x rw - x y z)", {"/a\\09x"}},
      {R"(1 2 8:1 / /a\777 rw - x y z)", {"/a\\777"}},
      // Odd lines: empty, too few fields, runs of blanks.
      {"\n\n1 2 3\ngarbage\n7  8  8:1  /  /spaced  rw - vfat /dev/x rw\n", {"/spaced"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPoints(c.text), c.points) << c.text;
}

TEST_F(TempDir, BootDrivesAreRootsWhoseInfoFileNamesTheRp2040) {
  struct Case {
    std::string name;
    std::optional<std::string> info;  // none: no INFO_UF2.TXT
    std::string type;
    bool listed;
  };
  // The lines end in CR LF here and in a bare LF in the "exact" case, so the Board-ID line has to
  // be recognised with both endings.
  const std::string ok = "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n";
  // "Board-ID: RPI-RP2\n" is 18 bytes. Adding kMaxInfoFile - 18 fill bytes makes a file of exactly
  // the limit, which is listed; one byte more and the drive is left out, although its Board-ID
  // line is right.
  const Case cases[] = {
      {"RPI-RP2", ok, "vfat", true},
      {"RPI-RP21", ok, "vfat", true},  // a second drive as desktops name it
      {"fuse", ok, "fuseblk", true},
      {"tmp", ok, "tmpfs", true},
      {"exact", std::string("Board-ID: RPI-RP2\n").append(kMaxInfoFile - 18, 'x'), "vfat", true},
      {"big", std::string("Board-ID: RPI-RP2\n").append(kMaxInfoFile - 17, 'x'), "vfat", false},
      {"other", "UF2 Bootloader v3.0\nBoard-ID: SAMD21\n", "vfat", false},
      {"noinfo", std::nullopt, "vfat", false},
      {"net", ok, "nfs4", false},  // a network mount is never looked into
  };
  std::ostringstream mi;
  // One number serves as mount id, minor number and device suffix, which keeps the lines distinct:
  // the first is "30 22 8:30 / <dir> rw shared:1 - vfat /dev/sd30 rw".
  int id = 30;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    fs::path d = dir(c.name, c.info);
    mi << id << " 22 8:" << id << " / " << d.string() << " rw shared:1 - " << c.type << " /dev/sd" << id << " rw\n";
    ++id;
    // Collected in the order of the mountinfo lines, and the comparison below is of whole vectors,
    // so the order of the result is checked too.
    if (c.listed) want.push_back(d.string());
  }
  write(root / "mountinfo", mi.str());
  // The root list is given and empty, so each expected path has to come from the mountinfo text.
  EXPECT_EQ(bootDrives({.mountInfo = (root / "mountinfo").string(), .roots = std::vector<std::string>{}}), want);
}

// The media drive appears both as a root and in mountinfo and must come out once. The root that
// does not exist is dropped without an error.
TEST_F(TempDir, CandidateRootsComeFirstAndEachDriveOnce) {
  const std::string ok = "Board-ID: RPI-RP2\n";
  fs::path media = dir("media/u/RPI-RP2", ok);
  fs::path run = dir("run/media/u/RPI-RP2", ok);
  fs::path mounted = dir("mnt/RPI-RP21", ok);
  // The drive known only from mountinfo is written on the first line, yet expected last. That
  // shows that the roots go before the mount table and that the result is not simply in table
  // order.
  write(root / "mountinfo", "40 22 8:17 / " + mounted.string() + " rw - vfat /dev/sdc1 rw\n41 22 8:18 / " +
                                media.string() + " rw - vfat /dev/sdb1 rw\n");
  auto drives = bootDrives({.mountInfo = (root / "mountinfo").string(),
                            .roots = std::vector<std::string>{media.string(), (root / "absent").string(), run.string()}});
  EXPECT_EQ(drives, (std::vector<std::string>{media.string(), run.string(), mounted.string()}));
}

// This test changes the environment of the whole process, so it saves both variables first and
// puts them back at the end.
TEST(CandidateRoots, UserElseLogname) {
  const char* user = std::getenv("USER");
  const char* logname = std::getenv("LOGNAME");
  // The values are copied because the pointers from getenv may no longer be valid once setenv or
  // unsetenv has run.
  const std::optional<std::string> savedUser = user ? std::optional<std::string>(user) : std::nullopt;
  const std::optional<std::string> savedLog = logname ? std::optional<std::string>(logname) : std::nullopt;
  struct Case {
    std::optional<std::string> user, logname;
    std::vector<std::string> roots;
  };
  // An empty USER counts like a missing one and LOGNAME takes over. With neither set there is no
  // user name to build a path from, so the list is empty.
  const Case cases[] = {
      {"ann", "bob", {"/media/ann/RPI-RP2", "/run/media/ann/RPI-RP2"}},
      {std::nullopt, "bob", {"/media/bob/RPI-RP2", "/run/media/bob/RPI-RP2"}},
      {"", "bob", {"/media/bob/RPI-RP2", "/run/media/bob/RPI-RP2"}},
      {std::nullopt, std::nullopt, {}},
  };
  // No value removes the variable, while an empty string sets it to empty; the cases need both
  // states.
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("USER", c.user);
    set("LOGNAME", c.logname);
    // EXPECT rather than ASSERT: a failed ASSERT would return from the test here and skip the two
    // calls that restore the environment.
    EXPECT_EQ(candidateRoots(), c.roots) << c.user.value_or("(none)");
  }
  set("USER", savedUser);
  set("LOGNAME", savedLog);
}

// A sysfs block tree: USB devices with their ids and the disks below them.
class SysBlock : public TempDir {
 protected:
  // A disk under a USB device; partitions are numbered from 1. Returns nothing.
  void disk(const std::string& usb, const std::string& vid, const std::string& pid, const std::string& name,
            int minor, int partitions) {
    // The ids are written in the USB device's directory, while the disk lies several levels below
    // it. Code that starts at the disk has to climb up to find them.
    fs::path dev = root / "devices" / usb;
    write(dev / "idVendor", vid + "\n");
    write(dev / "idProduct", pid + "\n");
    fs::path blk = dev / "1-1:1.0/host3/target3:0:0/3:0:0:0/block" / name;
    write(blk / "dev", "8:" + std::to_string(minor) + "\n");
    fs::create_directories(root / "class/block");
    // As in sysfs, class/block is a flat directory of links, with disks and partitions side by
    // side. The place in the device tree shows only after the link is resolved.
    fs::create_symlink(blk, root / "class/block" / name);
    // With 0 partitions the loop adds nothing and the disk stands alone, like a drive without a
    // partition table.
    for (int n = 1; n <= partitions; ++n) {
      const std::string part = name + std::to_string(n);
      // Partitions take the minor numbers after their disk's: sdb at 8:16 has sdb1 at 8:17. The
      // mountinfo lines in the tests must use these numbers.
      write(blk / part / "dev", "8:" + std::to_string(minor + n) + "\n");
      // A partition has this file and a whole disk does not, which is how the two can be told
      // apart among the links.
      write(blk / part / "partition", std::to_string(n) + "\n");
      fs::create_symlink(blk / part, root / "class/block" / part);
    }
  }
  // Writing replaces the previous mountinfo, so a test can call this several times and check one
  // device tree against different mount tables. The expected names are devDir with the block
  // device's name, such as "/dev/sdb1".
  std::vector<std::string> unmounted(const std::string& mountinfo) {
    write(root / "mountinfo", mountinfo);
    return unmountedBootDevices({.mountInfo = (root / "mountinfo").string(),
                                 .sysBlock = (root / "class/block").string(),
                                 .devDir = "/dev"});
  }
};

// Two boards are in boot mode and two devices must be ignored. The vendor id is given once in
// lower and once in upper case, and both have to match.
TEST_F(SysBlock, AnRp2040InBootModeWithoutAMountedDriveIsNamed) {
  disk("usb1/1-1", "2e8a", "0003", "sdb", 16, 1);   // boot mode, partitioned
  disk("usb1/1-2", "2E8A", "0003", "sdc", 32, 0);   // boot mode, a bare disk
  disk("usb1/1-3", "2e8a", "000a", "sdd", 48, 1);   // an RP2040 running its application
  disk("usb2/2-1", "0781", "5581", "sde", 64, 2);   // a USB stick
  // A partitioned disk is named by its partition and a bare one by the disk itself. The only mount
  // here is 8:1, which belongs to none of the devices.
  EXPECT_EQ(unmounted("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"), (std::vector<std::string>{"/dev/sdb1", "/dev/sdc"}));
  // Once its partition is mounted, the board is no longer named.
  EXPECT_EQ(unmounted("40 22 8:17 / /media/u/RPI-RP2 rw - vfat /dev/sdb1 rw\n"),
            (std::vector<std::string>{"/dev/sdc"}));
  // 8:17 is sdb1 (16 + 1) and 8:32 is the bare disk sdc, so both boards now have a mounted drive
  // and nothing is left to name.
  EXPECT_EQ(unmounted("40 22 8:17 / /a rw - vfat /dev/sdb1 rw\n41 22 8:32 / /b rw - vfat /dev/sdc rw\n"),
            (std::vector<std::string>{}));
}

// A missing block directory gives an empty list, not an error.
TEST_F(SysBlock, NoSysfsNoDevices) {
  write(root / "mountinfo", "");
  EXPECT_TRUE(unmountedBootDevices({.mountInfo = (root / "mountinfo").string(), .sysBlock = (root / "none").string()})
                  .empty());
}

// The copy's file calls with one fault: errno `err` at the given call.
class FaultyFiles final : public CopyFiles {
 public:
  enum class At { None, Open, Write, Sync, Close };
  // err is a positive errno; the overrides return it negated, the form in which these calls report
  // failure. afterBytes matters only with At::Write.
  FaultyFiles(At at, int err, size_t afterBytes = 0, size_t shortWrites = 0)
      : at_(at), err_(err), after_(afterBytes), short_(shortWrites) {}
  int Open(const std::string& path) override {
    // Recorded before the fault is applied, so a test knows the chosen path even when the open
    // fails, and an empty value proves that no open was tried.
    opened = path;
    return at_ == At::Open ? -err_ : CopyFiles::Open(path);
  }
  long Write(int fd, std::string_view bytes) override {
    // A write that would pass the limit fails as a whole. With a limit of 1024 and writes of 512
    // bytes, two succeed and the third fails, since 1024 + 512 > 1024. The byte counts in the
    // expected messages depend on writes that end at those limits.
    if (at_ == At::Write && taken_ + bytes.size() > after_) return -err_;
    // Any value above 0 shortens each write of more than 100 bytes to 100; it is a switch, not a
    // count of short writes.
    if (short_ > 0 && bytes.size() > 100) bytes = bytes.substr(0, 100);
    const long n = CopyFiles::Write(fd, bytes);
    // Negative results are error codes and must not be added to the byte count.
    if (n > 0) taken_ += size_t(n);
    return n;
  }
  int Sync(int fd) override {
    // Counted before the fault is applied, so a failed flush still counts as an attempted one.
    ++syncs;
    return at_ == At::Sync ? -err_ : CopyFiles::Sync(fd);
  }
  int Close(int fd) override {
    // The descriptor is really closed even when a failure is to be reported, otherwise the
    // At::Close cases would leak it.
    const int r = CopyFiles::Close(fd);
    // Set at the time of the close, so a flush that came later would not count.
    closedAfterSync = syncs > 0;
    return at_ == At::Close ? -err_ : r;
  }
  std::string opened;
  int syncs = 0;
  bool closedAfterSync = false;

 private:
  At at_;
  int err_;
  size_t after_, short_;
  size_t taken_ = 0;
};

// A file that cannot be opened gives an empty string, so a comparison with a non-empty image then
// fails rather than passes.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TempDir, CopyFailuresAreToldApartByErrno) {
  using At = FaultyFiles::At;
  const std::string uf2 = pack::Uf2(pack::RpApp(1024));  // four blocks, 2048 bytes
  ASSERT_EQ(uf2.size(), 2048u);
  const std::string failed = "writing the recovery image failed: ";
  struct Case {
    const char* what;
    At at;
    int err;
    size_t after;  // bytes taken before a write fails
    std::string error;  // empty: counts as written
  };
  // The same errno means different things at different steps. Once all bytes are written, errors
  // that say the device is gone (EIO, ENOMEDIUM, ENODEV, ENXIO) count as success, because an
  // RP2040 restarts when it has the last block and its drive vanishes. ENOSPC and EROFS remain
  // failures there. During the writes a vanished drive is a failure, and the message says how far
  // the copy got.
  const Case cases[] = {
      {"clean copy", At::None, 0, 0, ""},
      {"drive gone at close, all taken", At::Close, EIO, 0, ""},
      {"no medium at close", At::Close, ENOMEDIUM, 0, ""},
      {"no such device at flush", At::Sync, ENODEV, 0, ""},
      {"no such device or address at flush", At::Sync, ENXIO, 0, ""},
      {"full drive at flush", At::Sync, ENOSPC, 0, failed + "no space left on device"},
      {"read-only at close", At::Close, EROFS, 0, failed + "read-only file system"},
      {"gone after two blocks", At::Write, ENODEV, 1024,
       failed + "the drive went away after 1024 of 2048 bytes (no such device)"},
      {"gone at the last block", At::Write, EIO, 1536,
       failed + "the drive went away after 1536 of 2048 bytes (input/output error)"},
      {"full drive while writing", At::Write, ENOSPC, 512, failed + "no space left on device"},
  };
  for (const auto& c : cases) {
    // The distance from the start of the array is the case's index, giving folders d0, d1 and so
    // on. It needs c to be a reference into the array, not a copy.
    fs::path d = dir(std::string("d") + std::to_string(&c - cases), "Board-ID: RPI-RP2\n");
    FaultyFiles files(c.at, c.err, c.after);
    auto r = CopyUF2(d.string(), uf2, files);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    // Flushed before the close, every time the writes got through.
    if (c.at != At::Write) EXPECT_TRUE(files.closedAfterSync) << c.what;
    const fs::path file = files.opened;
    EXPECT_EQ(file.parent_path(), d) << c.what;
    const std::string name = file.filename().string();
    // For "nx7-123.uf2", 11 characters long, substr(4, 3) is "123". The two checks in front
    // guarantee at least 8 characters, so size() - 8 cannot wrap around.
    EXPECT_TRUE(name.starts_with("nx7-") && name.ends_with(".uf2") &&
                name.substr(4, name.size() - 8).find_first_not_of("0123456789") == std::string::npos)
        << name;
    if (c.at == At::None) {
      EXPECT_EQ(readAll(file), uf2);
      // The expected mode is 0644. Masking with perms::all leaves the set-id and sticky bits out
      // of the comparison.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

// A write may take fewer bytes than asked without being an error, so the copy has to go on from
// where it stopped. A 512-byte block takes six calls here: five of 100 bytes and one of 12.
TEST_F(TempDir, ShortWritesStillCopyEveryByte) {
  const std::string uf2 = pack::Uf2(pack::RpApp(2000));
  fs::path d = dir("RPI-RP2", "Board-ID: RPI-RP2\n");
  FaultyFiles files(FaultyFiles::At::None, 0, 0, 1);
  ASSERT_TRUE(CopyUF2(d.string(), uf2, files));
  EXPECT_EQ(readAll(files.opened), uf2);
}

TEST_F(TempDir, CreatingTheFileFails) {
  fs::path d = dir("RPI-RP2", "Board-ID: RPI-RP2\n");
  FaultyFiles files(FaultyFiles::At::Open, EACCES);
  auto r = CopyUF2(d.string(), pack::Uf2(pack::RpApp(512)), files);
  ASSERT_FALSE(r);
  // The file name holds digits the test cannot predict, so the expected text uses the path that
  // FaultyFiles recorded.
  EXPECT_EQ(r.error().message(), "writing the recovery image failed: cannot create " + files.opened + ": permission denied");
}

TEST_F(TempDir, NothingIsWrittenToAnotherDriveOrFromABadImage) {
  const std::string uf2 = pack::Uf2(pack::RpApp(1024));
  // Returns a copy of the image with the four bytes at one offset replaced, lowest byte first as
  // UF2 stores its numbers. uf2 itself stays intact for the other cases.
  auto poke = [&](size_t at, uint32_t v) {
    std::string s = uf2;
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
    return s;
  };
  // This folder passes the drive check, so the cases that use it can be refused only because of
  // their data.
  fs::path drive = dir("RPI-RP2", "Board-ID: RPI-RP2\n");
  struct Case {
    std::string path;
    std::string data;
    std::string error;
  };
  const std::string failed = "writing the recovery image failed: ";
  // Block n starts at 512 * n. Offsets 0, 4 and 508 in a block hold the magic numbers, 8 the flags
  // and 28 the family id. Damaged magic means no UF2 image at all; a changed family, or flags that
  // no longer announce one, means a block for another chip. 1000 is 512 + 488 and so no whole
  // number of blocks, and an empty image is refused although 0 divides evenly.
  const Case cases[] = {
      {dir("stick").string(), uf2, (root / "stick").string() + " is not an RP2040 bootloader drive"},
      {dir("samd", "Board-ID: SAMD21\n").string(), uf2, (root / "samd").string() + " is not an RP2040 bootloader drive"},
      {drive.string(), uf2.substr(0, 1000), failed + "not a UF2 image (1000 bytes is no whole number of blocks)"},
      {drive.string(), "", failed + "not a UF2 image (0 bytes is no whole number of blocks)"},
      {drive.string(), poke(512 * 3, 0x12345678), failed + "not a UF2 image (block 3)"},
      {drive.string(), poke(512 * 2 + 4, 0), failed + "not a UF2 image (block 2)"},
      {drive.string(), poke(512 + 508, 0), failed + "not a UF2 image (block 1)"},
      {drive.string(), poke(512 * 3 + 28, 0xADA52840), failed + "UF2 block 3 is not for the RP2040"},
      {drive.string(), poke(8, 0), failed + "UF2 block 0 is not for the RP2040"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so opened cannot hold a path from the case before.
    FaultyFiles files(FaultyFiles::At::None, 0);
    auto r = CopyUF2(c.path, c.data, files);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    // Drive and image must both be checked in full before the file is created: the damage in block
    // 3 has to be found before block 0 is written.
    EXPECT_TRUE(files.opened.empty()) << "nothing may be created: " << c.error;
  }
}

}  // namespace
}  // namespace nx7::backend
