// The activity log's daily files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/log.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

class ActivityLogTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep parallel runs and sibling tests out of each other's
  // folders; clearing first drops what a crashed run with the same id left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const fs::path& p, size_t size = 10) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is closed and complete on disk before the next
    // statement runs.
    std::ofstream(p) << std::string(size, 'x');
  }

  fs::path dir;
};

TEST_F(ActivityLogTest, PruneDeletesOnlyDatedLogFilesOlderThan60Days) {
  fs::path logs = dir / "logs";
  auto now = std::chrono::system_clock::now();
  // Gives the local calendar date as the log's file names carry it. A date takes 10 characters and
  // its terminator one, so 16 bytes are enough.
  auto day = [&](int daysAgo) {
    std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * daysAgo));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // 61 and 59 days sit on either side of the limit; day 60 itself is not pinned down here.
  touch(logs / (day(61) + ".log"));
  touch(logs / (day(59) + ".log"));
  touch(logs / (day(0) + ".log"));
  touch(logs / "notes.log");
  touch(logs / (day(90) + ".txt"));
  touch(logs / "2019-02-30.log");  // not a real date
  // A folder whose name is a valid, long expired log name must survive, so the name alone is not
  // enough to delete an entry.
  fs::create_directories(logs / (day(120) + ".log"));
  ActivityLog::prune(logs, now);
  EXPECT_FALSE(fs::exists(logs / (day(61) + ".log")));
  for (auto keep : {day(59) + ".log", day(0) + ".log", std::string("notes.log"), day(90) + ".txt",
                    std::string("2019-02-30.log"), day(120) + ".log"}) {
    EXPECT_TRUE(fs::exists(logs / keep)) << keep;
  }
}

}  // namespace
}  // namespace nx7::app
