/*
 * Finds RP2040 boards in boot mode and writes a UF2 image onto their drive. Mounted drives come
 * from the candidate roots and the mount table, and each root is proven by its INFO_UF2.TXT;
 * boards without a mounted drive are found by joining sysfs block devices with the major:minor
 * numbers in the same table. CopyUF2 repeats the drive check itself, then validates the image
 * before it creates a file. Parsed mount lines are views, so the text they came from has to
 * outlive them.
 */
#include "backend/boot_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/fd.h"
#include "sysbundle/uf2.h"
#include "transport/serial.h"

namespace nx7::backend {

namespace fs = std::filesystem;

namespace {

// A mount table beyond this is not read further (a machine has a few hundred lines).
constexpr size_t kMaxMountInfo = 4u << 20;
// Directory levels walked up from a block device to its USB device.
constexpr int kMaxSysDepth = 32;
constexpr int kMaxBlockDevices = 4096;

// Reads at most limit + 1 bytes of a file (so an oversized one shows), "" when unreadable.
std::string readCapped(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that carries the expected name; the fstat
  // check then turns away everything but regular files.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return {};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    // Asks for one byte past the limit at most: with a limit of 4096 the result can reach 4097
    // bytes, which is how isBootDrive recognises a file that is too large.
    const ssize_t n = ::read(fd.fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string trimmed(std::string s) {
  const auto notBlank = [](unsigned char c) { return c != ' ' && c != '\n' && c != '\t' && c != '\r'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
  s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Mount tables write blanks, tabs, line feeds and backslashes as \ooo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      // A first digit above 3 would not fit a byte. \040 gives 0*64 + 4*8 + 0 = 32, a blank;
      // anything that is no valid escape is copied as it stands.
      if (oct.find_first_not_of("01234567") == std::string_view::npos && oct[0] <= '3') {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The blank-separated fields of each line of a mountinfo text.
std::vector<std::vector<std::string_view>> mountLines(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // An empty line yields an empty field list, so callers check the size before indexing.
    out.push_back(std::move(fields));
  }
  return out;
}

// The file system type of a mountinfo line: the field after the "-" separator.
std::string_view fsType(const std::vector<std::string_view>& f) {
  // Fields 0 to 5 are fixed and a varying number of optional ones follows, so the separator is
  // searched from 6; a line without it gives an empty type, which networkFs does not match.
  for (size_t i = 6; i + 1 < f.size(); ++i) {
    if (f[i] == "-") return f[i + 1];
  }
  return {};
}

// Network file systems can hold a look at their root for minutes; a boot drive is
// never one of them.
bool networkFs(std::string_view type) {
  static const std::set<std::string_view> kNet = {"nfs",  "nfs4", "cifs",      "smb3",       "smbfs",
                                                  "afs",  "ceph", "glusterfs", "fuse.sshfs", "9p"};
  return kNet.count(type) != 0;
}

std::string mountInfoText(const std::string& path) { return readCapped(path, kMaxMountInfo); }

bool isVanished(int err) { return err == ENODEV || err == ENXIO || err == EIO || err == ENOMEDIUM; }

}  // namespace

std::vector<std::string> candidateRoots() {
  const char* user = std::getenv("USER");
  if (user == nullptr || *user == '\0') user = std::getenv("LOGNAME");
  if (user == nullptr || *user == '\0') return {};
  const std::string u = user;
  return {"/media/" + u + "/RPI-RP2", "/run/media/" + u + "/RPI-RP2"};
}

std::vector<std::string> mountPoints(std::string_view mountInfo) {
  std::vector<std::string> out;
  for (const auto& f : mountLines(mountInfo)) {
    if (f.size() < 5) continue;
    out.push_back(unescapeMount(f[4]));
  }
  return out;
}

bool isBootDrive(const std::string& root) {
  auto info = readCapped(root + "/INFO_UF2.TXT", kMaxInfoFile);
  return info.size() <= kMaxInfoFile && info.find("RPI-RP2") != std::string::npos;
}

std::vector<std::string> bootDrives(const BootDriveSources& src) {
  std::vector<std::string> out;
  auto add = [&](const std::string& root) {
    // Tested before the file is read, so a boot drive that is both a candidate root and in the
    // mount table is listed once, at its earlier place.
    if (root.empty() || std::find(out.begin(), out.end(), root) != out.end()) return;
    if (isBootDrive(root)) out.push_back(root);
  };
  for (const auto& r : src.roots ? *src.roots : candidateRoots()) add(r);
  const std::string table = mountInfoText(src.mountInfo);  // the lines point into it
  for (const auto& f : mountLines(table)) {
    // The type is judged before add() opens anything below the mount point, since that open is
    // what could hang.
    if (f.size() < 5 || networkFs(fsType(f))) continue;
    add(unescapeMount(f[4]));
  }
  return out;
}

std::vector<std::string> unmountedBootDevices(const BootDriveSources& src) {
  std::set<std::string> mounted;  // major:minor
  const std::string table = mountInfoText(src.mountInfo);
  for (const auto& f : mountLines(table)) {
    if (f.size() >= 5) mounted.insert(std::string(f[2]));
  }
  struct Block {
    std::string name;
    bool partition = false;
    bool mounted = false;
  };
  std::map<std::string, std::vector<Block>> disks;  // by disk name
  std::error_code ec;
  int seen = 0;
  for (fs::directory_iterator it(src.sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxBlockDevices) break;
    const std::string name = it->path().filename().string();
    // Entries are symbolic links into the device tree; only the resolved path has the USB device
    // among its parents. An entry unplugged meanwhile fails here and is passed over; ec is cleared
    // because the loop condition would end on it.
    const fs::path real = fs::canonical(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    bool rp2040 = false;
    fs::path d = real;
    for (int depth = 0; depth < kMaxSysDepth && d.has_relative_path(); ++depth, d = d.parent_path()) {
      const auto vid = readCapped((d / "idVendor").string(), 16);
      if (vid.empty()) continue;
      rp2040 = lower(trimmed(vid)) == "2e8a" && lower(trimmed(readCapped((d / "idProduct").string(), 16))) == "0003";
      // The nearest ancestor with an idVendor decides; going further up would read the hub the
      // board hangs on.
      break;
    }
    if (!rp2040) continue;
    Block b;
    b.name = name;
    b.partition = fs::exists(real / "partition", ec);
    b.mounted = mounted.count(trimmed(readCapped((real / "dev").string(), 32))) != 0;
    // A partition's directory lies inside its disk's, so sdb1 and sdb both land under sdb.
    const std::string disk = b.partition ? real.parent_path().filename().string() : name;
    disks[disk].push_back(std::move(b));
  }
  std::vector<std::string> out;
  for (const auto& [disk, blocks] : disks) {
    // One mounted block rules out the whole disk: with sdb1 mounted, sdb is not offered either.
    if (std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.mounted; })) continue;
    const bool parted = std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.partition; });
    std::vector<std::string> names;
    for (const auto& b : blocks) {
      // With sdb and sdb1 present only sdb1 is named; a disk without partitions is named itself.
      if (b.partition == parted) names.push_back(src.devDir + "/" + b.name);
    }
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

// ---- the copy ----

int CopyFiles::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  return fd < 0 ? -errno : fd;
}
long CopyFiles::Write(int fd, std::string_view bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  return n < 0 ? -errno : long(n);
}
int CopyFiles::Sync(int fd) { return ::fsync(fd) != 0 ? -errno : 0; }
int CopyFiles::Close(int fd) { return ::close(fd) != 0 ? -errno : 0; }

CopyFiles& systemFiles() {
  static CopyFiles files;
  return files;
}

Result<> CopyUF2(const std::string& drive, std::string_view data, CopyFiles& files) {
  if (!isBootDrive(drive)) return core::fail(drive + " is not an RP2040 bootloader drive");
  const auto failed = [](const std::string& cause) { return core::fail("writing the recovery image failed: " + cause); };
  if (auto r = sysbundle::CheckRP2040UF2(data); !r) return failed(r.error().message());

  const std::string path = drive + "/nx7-" + std::to_string(std::time(nullptr)) + ".uf2";
  const int fd = files.Open(path);
  if (fd < 0) return failed("cannot create " + path + ": " + transport::ErrnoText(-fd));

  // One UF2 block per write, so the count of bytes taken is exact when the drive goes.
  size_t written = 0;
  int err = 0;
  while (written < data.size() && err == 0) {
    // After a short write the next piece only completes the block: 200 of 512 bytes taken leaves a
    // piece of 312, and later writes start on block boundaries again.
    const size_t piece = std::min(sysbundle::kUF2BlockSize - written % sysbundle::kUF2BlockSize, data.size() - written);
    const long n = files.Write(fd, data.substr(written, piece));
    if (n == -EINTR) continue;
    if (n < 0) {
      err = int(-n);
    } else if (n == 0) {
      // A write that takes nothing could repeat forever, so it ends the copy as an input/output
      // error, which isVanished counts as a lost drive.
      err = EIO;
    } else {
      written += size_t(n);
    }
  }
  if (err == 0) err = -files.Sync(fd);
  // Closed after a failed write too, to release the descriptor; its error counts only when nothing
  // failed earlier.
  const int closeErr = -files.Close(fd);
  if (err == 0) err = closeErr;
  if (err == 0) return {};
  if (isVanished(err)) {
    // A Sync or Close that fails this way after the last byte is therefore a success, while a loss
    // after 1024 of 2048 bytes is reported with both counts.
    if (written == data.size()) return {};
    return failed(fmt::format("the drive went away after {} of {} bytes ({})", written, data.size(),
                              transport::ErrnoText(err)));
  }
  return failed(transport::ErrnoText(err));
}

}  // namespace nx7::backend
