#pragma once
// The activity log: the last 5000 lines in memory for the support log, and one
// file a day in the data folder's "logs" so a run's story survives a crash.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx7::app {

class ActivityLog {
 public:
  using NoticeFn = std::function<void(const std::string& text)>;

  // notice tells the user, once a run and from its own task, that the file could
  // not be written.
  explicit ActivityLog(NoticeFn notice);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // The data folder, whose "logs" holds the daily files; empty keeps the lines in
  // memory only.
  void setDataFolder(std::filesystem::path dataDir);
  // Adds one line, stamped with the local time. Control characters of the text are
  // written as escapes, so no text (a module's error, a note of the page) can end
  // the line early and forge the lines after it.
  void record(const std::string& text);
  std::vector<std::string> lines();

  // Deletes the daily files of the folder that are older than 60 days; a folder
  // that is a symbolic link is left alone.
  static void prune(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

 private:
  NoticeFn notice_;
  std::mutex mu_;
  std::filesystem::path dataDir_;
  std::deque<std::string> lines_;
  bool warned_ = false;
  std::jthread noticeTask_;  // the one notice of a run
};

}  // namespace nx7::app
