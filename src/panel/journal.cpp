// The install journal: one JSON object per line, appended and flushed before a board
// is written, so an install the program never saw end is found at its next start.
#include <fmt/format.h>

#include <atomic>
#include <set>

#include "core/files.h"
#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "panel/install.h"

namespace nx7::panel {

namespace {

// A journal is a few lines per install; past this it is cut to its last records.
constexpr size_t kJournalLimit = 1 << 20;
constexpr size_t kJournalKeep = 200;

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<json>> Journal::records() {
  auto text = core::readDataFile(dir_, kFile, 4 * kJournalLimit);
  if (!text) return core::fail(text.error());
  std::vector<json> out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    // A line cut by a crash or not written by us is skipped, never fatal.
    if (auto j = core::ParseJson(std::string_view(*text).substr(at, nl - at)); j && j->is_object()) {
      out.emplace_back(std::move(*j));
    }
    at = nl + 1;
  }
  return out;
}

void Journal::append(const json& record) {
  if (dir_.empty()) return;
  std::lock_guard lk(mu_);
  if (auto text = core::readDataFile(dir_, kFile, kJournalLimit); !text && std::filesystem::exists(dir_ / kFile)) {
    // Too large (or unreadable): keep the newest records only.
    if (auto all = records()) {
      std::string kept;
      size_t from = all->size() > kJournalKeep ? all->size() - kJournalKeep : 0;
      for (size_t i = from; i < all->size(); ++i) kept += (*all)[i].dump() + "\n";
      (void)core::writeFileAtomic(dir_ / kFile, kept);
    } else {
      (void)core::writeFileAtomic(dir_ / kFile, "");
    }
  }
  (void)core::appendDataFile(dir_, kFile, record.dump() + "\n");
}

std::string Journal::begin(const JournalBegin& b) {
  if (dir_.empty()) return "";
  static std::atomic<uint64_t> seq{0};
  const auto now = std::chrono::system_clock::now();
  const std::string id = fmt::format(
      "{}-{}", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), ++seq);
  append(json{{"record", "begin"},  {"id", id},
              {"time", core::rfc3339(now)}, {"package", b.package},
              {"board", b.board},   {"panel_before", b.panelBefore},
              {"module_before", b.moduleBefore}, {"route", b.route},
              {"card", b.card},     {"serial", b.serial}});
  return id;
}

void Journal::end(const std::string& id, bool ok, const std::string& outcome) {
  if (id.empty()) return;
  append(json{{"record", "end"}, {"id", id}, {"time", core::rfc3339()}, {"ok", ok}, {"outcome", outcome}});
}

std::vector<json> Journal::unfinished() {
  if (dir_.empty()) return {};
  std::lock_guard lk(mu_);
  auto all = records();
  if (!all) return {};
  std::set<std::string> closed;
  for (const auto& r : *all) {
    auto kind = textOf(r, "record");
    if (kind == "end" || kind == "seen") closed.insert(textOf(r, "id"));
  }
  std::vector<json> out;
  for (const auto& r : *all) {
    if (textOf(r, "record") == "begin" && !textOf(r, "id").empty() && !closed.contains(textOf(r, "id"))) {
      out.push_back(r);
    }
  }
  return out;
}

void Journal::markSeen(const std::vector<json>& records) {
  for (const auto& r : records) {
    append(json{{"record", "seen"}, {"id", textOf(r, "id")}, {"time", core::rfc3339()}});
  }
}

std::vector<json> Journal::recent(size_t n) {
  if (dir_.empty()) return {};
  std::lock_guard lk(mu_);
  auto all = records();
  if (!all) return {};
  if (all->size() > n) all->erase(all->begin(), all->end() - static_cast<std::ptrdiff_t>(n));
  return std::move(*all);
}

}  // namespace nx7::panel

namespace nx7::panel {

JournalRecord::JournalRecord(Journal& j, const JournalBegin& b) : j_(j), id_(j.begin(b)) {}

JournalRecord::~JournalRecord() {
  if (id_.empty()) return;
  const std::string text = outcome_.empty() ? "Unknown: the install ended before its outcome was known" : outcome_;
  j_.end(id_, !failedResult(text), text);
}

}  // namespace nx7::panel
