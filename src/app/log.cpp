#include "app/log.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/tasks.h"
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
Result<> appendLine(const fs::path& dataDir, const std::string& line) {
  if (auto r = core::makeDataDir(dataDir, "logs"); !r) return r;
  return core::appendDataFile(dataDir, fs::path("logs") / (core::dateStamp() + ".log"), line + "\n");
}

// C0 controls and DEL as \n, \r, \t or \xNN; the line breaks of Unicode (NEL, LS,
// PS) and the other C1 controls as \uNNNN. Everything else is kept byte for byte.
std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += fmt::format("\\u{:04x}", 0x2000 + (static_cast<unsigned char>(text[i + 2]) - 0x80));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

ActivityLog::ActivityLog(NoticeFn notice) : notice_(std::move(notice)) {}

void ActivityLog::setDataFolder(fs::path dataDir) {
  std::lock_guard lk(mu_);
  dataDir_ = std::move(dataDir);
}

void ActivityLog::record(const std::string& text) {
  std::string line = core::logStamp() + " " + escapeControls(text);
  // Held while the line is written, so the file keeps the order of the memory.
  std::lock_guard lk(mu_);
  lines_.push_back(line);
  while (lines_.size() > kMaxLines) lines_.pop_front();
  if (dataDir_.empty()) return;
  auto r = appendLine(dataDir_, line);
  if (!r && !warned_) {
    warned_ = true;
    // From its own task: the notice goes through the event path, which may log.
    std::string msg = "The log file could not be written (" + r.error().message() +
                      "). The panel keeps working; Save support log still works.";
    noticeTask_ = std::jthread([fn = notice_, msg] {
      core::nameThread("nx7-notice");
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
  limit.tm_mday -= 60;
  limit.tm_isdst = -1;
  std::time_t cutoff = std::mktime(&limit);
  std::error_code ec;
  if (fs::is_symlink(folder, ec)) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    auto date = parseLocalDate(name.substr(0, name.size() - 4));
    if (!date) continue;
    std::error_code dirErr;
    if (it->is_directory(dirErr)) continue;
    if (*date < cutoff) fs::remove(it->path(), dirErr);
  }
}

}  // namespace nx7::app
