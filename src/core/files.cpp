#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nx7::core {

namespace fs = std::filesystem;

namespace {

std::string sysErr(int e) { return std::strerror(e); }

Result<> writeAll(int fd, std::string_view data) {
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

Result<> writeFd(const fs::path& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + sysErr(errno));
  // O_CREAT keeps the mode of an existing file; tighten it.
  ::fchmod(fd, 0600);
  auto w = writeAll(fd, data);
  if (w && sync && ::fsync(fd) != 0) w = fail(sysErr(errno));
  if (::close(fd) != 0 && w) w = fail(sysErr(errno));
  if (!w) return fail("cannot write " + path.string() + ": " + w.error().message());
  return {};
}

}  // namespace

Result<> makeOwnerDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = makeOwnerDir(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + dir.string() + ": " + sysErr(errno));
  }
  return {};
}

Result<> writeOwnerFile(const fs::path& path, std::string_view data) { return writeFd(path, data, false); }

Result<> writeFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto r = writeFd(tmp, data, true); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = sysErr(errno);
    ::unlink(tmp.c_str());
    return fail("cannot replace " + path.string() + ": " + e);
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + sysErr(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return ss.str();
}

}  // namespace nx7::core
