/*
 * Reads and writes files through calls that leave modes, flushing and replacement under control.
 * One writer truncates the target in place; the other fills a temporary file and renames it over
 * the target. Failures come back as messages naming the path. The folder lock is separate: no
 * writer here takes it, so callers that need it must hold it around their writes.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nx7::core {

namespace fs = std::filesystem;

namespace {

std::string sysErr(int e) { return std::strerror(e); }

Result<> writeAll(int fd, std::string_view data) {
  // write may accept fewer bytes than offered, so the loop goes on with the remainder; a call
  // interrupted by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErr(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> writeFd(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + sysErr(errno));
  // O_CREAT keeps the mode of an existing file; tighten it.
  ::fchmod(fd, 0600);
  auto w = writeAll(fd, data);
  // close can report a late write error; an earlier error takes precedence.
  if (::close(fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) return fail("cannot write " + path.string() + ": " + w.error().message());
  return {};
}

}  // namespace

Result<> makeOwnerDir(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists keeps its mode.
  if (fs::is_directory(dir, ec)) return {};
  // The recursion ends at an existing folder, at a relative path without a parent, or at the root,
  // which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = makeOwnerDir(dir.parent_path()); !r) return r;
  }
  // EEXIST covers another process creating the folder after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + dir.string() + ": " + sysErr(errno));
  }
  return {};
}

Result<> writeOwnerFile(const fs::path& path, std::string_view data) { return writeFd(path, data); }

Result<> writeFileAtomic(const fs::path& path, std::string_view data) {
  // mkostemp overwrites the six X in this string, so it then holds the real name. Being in the
  // target's folder keeps the rename within one file system.
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  // mkostemp creates the file exclusively and owner-only.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + sysErr(errno));
  const fs::path tmp = tmpl;
  auto w = writeAll(fd, data);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (w && ::fsync(fd) != 0) w = fail(sysErr(errno));
  if (::close(fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + w.error().message());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before unlink can change errno.
    auto e = sysErr(errno);
    ::unlink(tmp.c_str());
    return fail("cannot replace " + path.string() + ": " + e);
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The rename is an entry in the folder, so the folder is flushed too. This is best effort: the
  // new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool isTemporaryOf(const fs::path& path, const fs::path& candidate) {
  // Paths are compared as written: "./a" and "a" count as different folders.
  if (candidate.parent_path() != path.parent_path()) return false;
  std::string prefix = path.filename().string() + ".tmp";
  std::string name = candidate.filename().string();
  // The current form (".tmp." and six characters) and the older fixed ".tmp".
  return name == prefix || (name.size() == prefix.size() + 7 && name.starts_with(prefix + "."));
}

Result<FolderLock> FolderLock::acquire(const fs::path& dir, std::chrono::milliseconds wait) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot lock " + dir.string() + ": " + sysErr(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // flock has no time limit of its own, so it is tried without blocking every 10 ms. Even a wait
    // of zero gets one try.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      // No locks on this file system (some network mounts).
      ::close(fd);
      return FolderLock(-1);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(dir.string() + " is in use by another copy of the program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so the descriptor is closed only once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void tightenTree(const fs::path& dir) {
  auto tighten = [](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // 077 is the group and other bits; 07700 keeps the owner's and the special bits, so 0755
    // becomes 0700 and 0644 becomes 0600.
    if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
  };
  tighten(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + sysErr(errno));
  std::ostringstream ss;
  // An empty file inserts nothing, which marks ss as failed but not in, so the result is an empty
  // string.
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return ss.str();
}

}  // namespace nx7::core
