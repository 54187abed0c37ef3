/*
 * Reads, writes, locks and checks files and folders through POSIX calls, turning errno into
 * messages that name the path. Whole-file replacement goes through a temporary file and a rename,
 * while files of the data folder are reached by openDataFile, which readDataFile and
 * appendDataFile share. Descriptors are owned by the function or object that opened them, except
 * that openDataFile hands its result to the caller to close.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/fd.h"

namespace nx7::core {

namespace fs = std::filesystem;

namespace {

std::string sysErr(int e) { return std::strerror(e); }

// "<path>: <reason>"; ELOOP is what O_NOFOLLOW answers for a link, said plainly.
std::string linkError(const fs::path& path, int e) {
  if (e == ELOOP) return path.string() + " is a symbolic link, which the program does not follow";
  if (e == ENOTDIR) return path.string() + " is not a folder";
  return path.string() + ": " + sysErr(e);
}

Result<> writeAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop drops what was taken and goes on; an
  // interrupted call is simply repeated.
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + linkError(path, errno));
  // O_CREAT keeps the mode of an existing file; tighten it.
  ::fchmod(fd, 0600);
  auto w = writeAll(fd, data);
  // close runs whatever happened before, but its error counts only if the writing succeeded, so
  // the first failure is the one reported.
  if (::close(fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) return fail("cannot write " + path.string() + ": " + w.error().message());
  return {};
}

}  // namespace

Result<> makeOwnerDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents are made first: for /a/b/c with only /a present, the recursion stops at /a, then makes
  // b and c. The comparison with dir itself ends it at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = makeOwnerDir(dir.parent_path()); !r) return r;
  }
  // EEXIST is accepted because another process may make the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + dir.string() + ": " + sysErr(errno));
  }
  return {};
}

Result<> writeOwnerFile(const fs::path& path, std::string_view data) { return writeFd(path, data); }

Result<> writeFileAtomic(const fs::path& path, std::string_view data) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  // mkostemp creates the file exclusively and owner-only.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + sysErr(errno));
  const fs::path tmp = tmpl;
  auto w = writeAll(fd, data);
  // The data must be on disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (w && ::fsync(fd) != 0) w = fail(sysErr(errno));
  if (::close(fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + w.error().message());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is taken before unlink, which may overwrite errno.
    auto e = sysErr(errno);
    ::unlink(tmp.c_str());
    return fail("cannot replace " + path.string() + ": " + e);
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The rename is a change to the folder, so the folder is flushed too. Failure here is ignored,
  // as the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool isTemporaryOf(const fs::path& path, const fs::path& candidate) {
  // Compares the paths as written, without resolving them, so both must spell the folder the same
  // way.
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
    // The attempt comes before the deadline check, so a wait of zero still tries once. LOCK_NB
    // makes flock return at once, and the loop polls every 10 ms.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      // No locks on this file system (some network mounts).
      ::close(fd);
      // Counts as success, so callers that need to know whether a lock exists must ask held().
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
    // Keeps the owner and special bits: 0755 becomes 0700 and 0640 becomes 0600.
    if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
  };
  // The iterator yields only what is below the folder, so the folder itself is done here.
  tighten(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
}

namespace {

Result<std::string> readAll(int fd, const fs::path& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > limit) return fail(path.filename().string() + " is too large");
    const size_t room = limit - out.size();
    // Asks for one byte past the limit to tell a full file from one too long. With a limit of 10,
    // an 11th byte makes the next turn fail, while exactly 10 bytes are followed by an end-of-file
    // read and returned.
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + path.string() + ": " + sysErr(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Walks one part at a time, opening each from the descriptor of the folder before it, because
// O_NOFOLLOW guards only the last part of a path. For "a/b.txt", "a" is opened from the root and
// "b.txt" from "a". The caller must close the returned descriptor.
Result<int> openDataFile(const fs::path& root, const fs::path& relative, int flags) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail("cannot open " + root.string() + ": " + sysErr(errno));
  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty() || relative.is_absolute()) return fail("not a file of the data folder: " + relative.string());
  fs::path walked = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    if (parts[i] == ".." || parts[i] == ".") return fail("not a file of the data folder: " + relative.string());
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail("cannot open " + linkError(walked, errno));
    // Closes the folder just left, so one folder descriptor is held at a time.
    dir.reset(next);
  }
  walked /= parts.back();
  if (parts.back() == ".." || parts.back() == ".") return fail("not a file of the data folder: " + relative.string());
  int fd = ::openat(dir.fd, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + linkError(walked, errno));
  return fd;
}

Result<std::string> readDataFile(const fs::path& root, const fs::path& relative, size_t limit) {
  auto fd = openDataFile(root, relative, O_RDONLY);
  if (!fd) return fail(fd.error());
  // Closes the descriptor on every way out of readAll.
  UniqueFd hold(*fd);
  return readAll(hold.fd, root / relative, limit);
}

Result<> appendDataFile(const fs::path& root, const fs::path& relative, std::string_view data, bool toDisk) {
  // O_APPEND puts each write at the current end of the file, even if another writer has extended
  // it meanwhile.
  auto fd = openDataFile(root, relative, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  const fs::path path = root / relative;
  auto w = writeAll(*fd, data);
  if (w && toDisk && ::fsync(*fd) != 0) w = fail(sysErr(errno));
  if (::close(*fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) return fail("cannot write " + path.string() + ": " + w.error().message());
  return {};
}

Result<> makeDataDir(const fs::path& root, const fs::path& relative) {
  if (auto r = makeOwnerDir(root); !r) return r;
  fs::path walked = root;
  for (const auto& part : relative) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("cannot create " + walked.string() + ": " + sysErr(errno));
    }
    struct stat st{};
    // EEXIST does not say what is there, so lstat, which does not follow links, decides whether
    // the part is a real folder.
    if (::lstat(walked.c_str(), &st) != 0) return fail("cannot create " + walked.string() + ": " + sysErr(errno));
    if (S_ISLNK(st.st_mode)) return fail("cannot use " + linkError(walked, ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail("cannot use " + linkError(walked, ENOTDIR));
  }
  return {};
}

Result<> checkDataFolder(const fs::path& dir) {
  const uid_t me = ::geteuid();
  struct stat st{};
  // stat follows links, so for a linked data folder the owner and mode of its target are judged.
  if (::stat(dir.c_str(), &st) == 0) {
    if (st.st_uid != me) return fail("the data folder " + dir.string() + " belongs to another user");
    // Group access is taken away at start like every other; a folder anyone may write to
    // could already hold what someone planted.
    if ((st.st_mode & S_IWOTH) != 0) {
      return fail("other users can change the data folder " + dir.string());
    }
  }
  const fs::path parent = dir.parent_path();
  // A bare relative name has no parent path and the root is its own, so there is no holding folder
  // to check.
  if (parent.empty() || parent == dir || ::stat(parent.c_str(), &st) != 0) return {};
  if (st.st_uid != me && st.st_uid != 0) return fail("the folder " + parent.string() + " belongs to another user");
  // A holding folder with mode 1777 passes thanks to its sticky bit; with 0777 it is refused.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail("other users can change the folder " + parent.string());
  }
  return {};
}

std::string fileNamePart(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out;
  // Works on bytes, not characters: "../x" becomes ".._x", and a two-byte UTF-8 letter becomes
  // "__".
  for (char c : text.substr(0, kMax)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + sysErr(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on ss, yet correctly yields
  // an empty string.
  if (in.bad()) return fail("cannot read " + path.string());
  return ss.str();
}

}  // namespace nx7::core
