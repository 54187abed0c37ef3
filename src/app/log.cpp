/*
 * Keeps recent log lines in memory and, once a folder is set, also appends each new one to a dated
 * file there. The memory copy comes first, so a failing disk costs no line in memory and raises a
 * single notice. Pruning looks only at the names in the folder it is given and removes files dated
 * too far back.
 */
#include "app/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/timefmt.h"

namespace nx7::app {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

constexpr size_t kMaxLines = 5000;

// Parses "YYYY-MM-DD" strictly as a local date at midnight.
std::optional<std::time_t> parseLocalDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(8, 2));
  tm.tm_isdst = -1;
  // mktime normalizes in place, so the fields are compared with this copy: 2023-02-30 becomes 2
  // March, tm_mon goes from 1 to 2, and the text is refused.
  std::tm check = tm;
  std::time_t t = std::mktime(&tm);
  if (t == -1 || tm.tm_year != check.tm_year || tm.tm_mon != check.tm_mon || tm.tm_mday != check.tm_mday) {
    return std::nullopt;
  }
  return t;
}

// The file is opened per line so the log survives a crash and may be moved meanwhile.
Result<> appendLine(const fs::path& dir, const std::string& line) {
  if (auto r = core::makeOwnerDir(dir); !r) return r;
  fs::path file = dir / (core::dateStamp() + ".log");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + file.string() + ": " + std::strerror(errno));
  // The newline goes out in the same write as the text, so with O_APPEND the line lands at the end
  // in one piece.
  std::string out = line + "\n";
  ssize_t n = ::write(fd, out.data(), out.size());
  // Saved at once, since close may overwrite errno.
  int werr = errno;
  bool closed = ::close(fd) == 0;
  if (n != static_cast<ssize_t>(out.size())) {
    return fail("write " + file.string() + ": " + (n < 0 ? std::strerror(werr) : "short write"));
  }
  if (!closed) return fail("close " + file.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

ActivityLog::ActivityLog(NoticeFn notice) : notice_(std::move(notice)) {}

void ActivityLog::setFolder(fs::path folder) {
  std::lock_guard lk(mu_);
  folder_ = std::move(folder);
}

void ActivityLog::record(const std::string& text) {
  std::string line = core::logStamp() + " " + text;
  // Held while the line is written, so the file keeps the order of the memory.
  std::lock_guard lk(mu_);
  lines_.push_back(line);
  while (lines_.size() > kMaxLines) lines_.pop_front();
  // Lines recorded before a folder is set stay in memory only; setting one later does not write
  // them out.
  if (folder_.empty()) return;
  auto r = appendLine(folder_, line);
  if (!r && !warned_) {
    // Never reset, so later failures stay silent and noticeTask_ is not replaced while its thread
    // may still run.
    warned_ = true;
    // From its own task: the notice goes through the event path, which may log.
    std::string msg = "The log file could not be written (" + r.error().message() +
                      "). The panel keeps working; Save support log still works.";
    noticeTask_ = std::jthread([fn = notice_, msg] {
      if (fn) fn(msg);
    });
  }
}

std::vector<std::string> ActivityLog::lines() {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void ActivityLog::prune(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  std::tm limit{};
  localtime_r(&nowT, &limit);
  // mktime accepts the negative day and counts back over the months. The time of day stays: at
  // 14:00 on 31 March 2023 the cutoff is 14:00 on 30 January, so the file of 30 January (midnight)
  // goes and that of 31 January stays.
  limit.tm_mday -= 60;
  limit.tm_isdst = -1;
  std::time_t cutoff = std::mktime(&limit);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    auto date = parseLocalDate(name.substr(0, name.size() - 4));
    if (!date) continue;
    // Separate from ec, so trouble with one entry does not end the loop.
    std::error_code dirErr;
    if (it->is_directory(dirErr)) continue;
    if (*date < cutoff) fs::remove(it->path(), dirErr);
  }
}

}  // namespace nx7::app
