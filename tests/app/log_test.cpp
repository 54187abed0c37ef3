// The activity log's daily files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <sys/stat.h>
#include <algorithm>

#include "app/log.h"

namespace nx7::app {
namespace {

namespace fs = std::filesystem;

// Checks the activity log on real files in a temporary folder made for each test. Records go in
// through record and are read back both from memory with lines and from the file under the data
// folder's logs directory. Pruning is tried on files planted beforehand, and symbolic links are
// planted to show that neither writing nor pruning reaches a target outside the data folder.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const fs::path& p, size_t size = 10) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }

  fs::path dir;
};

// All these files are written just now, so only the date in a name can make one old. Each entry
// that must stay misses a different condition: too recent, no date, another extension, an
// impossible date, or a folder instead of a file.
TEST_F(ActivityLogTest, PruneDeletesOnlyDatedLogFilesOlderThan60Days) {
  fs::path logs = dir / "logs";
  auto now = std::chrono::system_clock::now();
  // Counts back in steps of 24 hours from the same moment that prune is given, and formats the
  // local date, the ten characters of YYYY-MM-DD.
  auto day = [&](int daysAgo) {
    std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * daysAgo));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  touch(logs / (day(61) + ".log"));
  touch(logs / (day(59) + ".log"));
  touch(logs / (day(0) + ".log"));
  touch(logs / "notes.log");
  touch(logs / (day(90) + ".txt"));
  touch(logs / "2019-02-30.log");  // not a real date
  fs::create_directories(logs / (day(120) + ".log"));
  ActivityLog::prune(logs, now);
  EXPECT_FALSE(fs::exists(logs / (day(61) + ".log")));
  for (auto keep : {day(59) + ".log", day(0) + ".log", std::string("notes.log"), day(90) + ".txt",
                    std::string("2019-02-30.log"), day(120) + ".log"}) {
    EXPECT_TRUE(fs::exists(logs / keep)) << keep;
  }
}

TEST_F(ActivityLogTest, EveryRecordStaysOneLineWithItsControlCharactersEscaped) {
  // The text goes to record, and recorded is what must follow the timestamp. The NUL case passes
  // its length, 12, because a plain literal would end at the NUL. The literal after \x85 is split
  // because the e of "end" would otherwise be read as another hex digit.
  struct Case {
    std::string text, recorded;
  } cases[] = {
      {"UI a\n2026-01-01 00:00:00.000 INFO forged", "UI a\\n2026-01-01 00:00:00.000 INFO forged"},
      {"WARN cr\rover", "WARN cr\\rover"},
      {"ERROR crlf\r\nINFO x", "ERROR crlf\\r\\nINFO x"},
      {"INFO tab\tend", "INFO tab\\tend"},
      {std::string("INFO nul\0end", 12), "INFO nul\\x00end"},
      {"INFO esc\x1b[2Jend", "INFO esc\\x1b[2Jend"},
      {"INFO del\x7f", "INFO del\\x7f"},
      {"INFO nel\xc2\x85" "end", "INFO nel\\u0085end"},
      {"INFO ls\xe2\x80\xa8ps\xe2\x80\xa9", "INFO ls\\u2028ps\\u2029"},
      // Ordinary text, backslashes and other characters stay as they are.
      {"INFO C:\\Users\\x \xc2\xb0 \xe2\x80\xa6 \xff", "INFO C:\\Users\\x \xc2\xb0 \xe2\x80\xa6 \xff"},
  };
  ActivityLog log(nullptr);
  log.setDataFolder(dir);
  for (const auto& c : cases) log.record(c.text);
  auto lines = log.lines();
  // Fatal, because the loop below uses the same index for lines and cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    // The date takes 10 characters, the time 12, and each is followed by a space: 24.
    EXPECT_EQ(lines[i].substr(24), cases[i].recorded) << i;  // after "YYYY-MM-DD hh:mm:ss.mmm "
  }
  // The file is named by date, so it is found as the first entry of the folder.
  std::ifstream file(dir / "logs" / fs::directory_iterator(dir / "logs")->path().filename());
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Ten records must give ten newlines; the line break inside the first case would make an
  // eleventh if it were written raw.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), long(std::size(cases)));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\r'), 0);
}

TEST_F(ActivityLogTest, LinksInTheLogsFolderAreNotFollowed) {
  fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // Five known bytes and, below, a fixed mode, so that an append, a truncation or a permission
  // change through a link would show.
  touch(outside / "victim.txt", 5);
  ::chmod((outside / "victim.txt").c_str(), 0644);
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
  } cases[] = {
      {"today's file", [&](const fs::path& data) {
         fs::create_directories(data / "logs");
         ActivityLog probe(nullptr);  // learns today's file name
         probe.setDataFolder(dir / "probe");
         probe.record("INFO probe");
         auto name = fs::directory_iterator(dir / "probe" / "logs")->path().filename();
         // With this link followed, the record would land in victim.txt; with the linked folder
         // below, a new file would appear beside it.
         fs::create_symlink(outside / "victim.txt", data / "logs" / name);
       }},
      {"the logs folder", [&](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(outside, data / "logs");
       }},
  };
  for (const auto& c : cases) {
    fs::path data = dir / "data";
    // Removes a link planted by the previous case without touching its target.
    fs::remove_all(data);
    fs::remove_all(dir / "probe");
    c.plant(data);
    std::atomic<int> notices{0};
    {
      // The callback refers to notices, which is declared outside this block and so outlives the
      // log.
      ActivityLog log([&](const std::string&) { ++notices; });
      log.setDataFolder(data);
      log.record("INFO started");
      EXPECT_EQ(log.lines().size(), 1u) << c.what;  // kept in memory all the same
    }
    // Exactly one notice is expected, although both setDataFolder and record ran.
    EXPECT_EQ(notices.load(), 1) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"victim.txt"}) << c.what;
    std::ifstream in(outside / "victim.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "xxxxx") << c.what;
    struct stat st{};
    ::stat((outside / "victim.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
  }
}

TEST_F(ActivityLogTest, PruneNeverWalksIntoALinkedLogsFolder) {
  fs::path outside = dir / "outside";
  // The name is a valid date far beyond 60 days, so a prune that followed the link would delete
  // this file.
  touch(outside / "2001-01-01.log");
  fs::create_directories(dir / "data");
  fs::create_symlink(outside, dir / "data" / "logs");
  ActivityLog::prune(dir / "data" / "logs", std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(outside / "2001-01-01.log"));
}

}  // namespace
}  // namespace nx7::app
