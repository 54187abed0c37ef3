// The install journal: records that outlive a program closed in the middle of an
// install, read back at the next start, reported once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "panel/install.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;

// Each version differs from the other, and the card is the serial with "panel:" in front, so a
// value written under the wrong name is noticed. Tests vary the package to tell records apart.
JournalBegin panelInstall(std::string package = "nx7-system-1.2.0.0.vlm") {
  return {.package = std::move(package),
          .board = "panel",
          .panelBefore = "1.1.4.0",
          .moduleBefore = "2.0.1",
          .route = "usb",
          .card = "panel:E6614C311B7A8F2D",
          .serial = "E6614C311B7A8F2D"};
}

// A record without an id gives an empty string in its place, so it shows up in the comparison
// instead of being skipped.
std::vector<std::string> ids(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("id", ""));
  return out;
}

class JournalFile : public ::testing::Test {
 protected:
  // Process ids are used again in time, so a folder left by an earlier run is removed first; its
  // records would be counted otherwise. The folder gets owner rights alone, whatever the umask of
  // the test run.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nx7-journal-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / Journal::kFile; }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so a
  // Journal opened on the next line reads the complete text.
  void write(const std::string& t) const { std::ofstream(file(), std::ios::binary) << t; }

  fs::path dir;
};

TEST_F(JournalFile, BeginWithoutEndIsUnfinishedUntilEndedOrSeen) {
  Journal j(dir);
  const std::string a = j.begin(panelInstall("a.vlm"));
  const std::string b = j.begin(panelInstall("b.vlm"));
  const std::string c = j.begin(panelInstall("c.vlm"));
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  // The order is that of the file, and it must stay so when a record in the middle is closed:
  // after b ends, a and c remain.
  EXPECT_EQ(ids(j.unfinished()), (std::vector<std::string>{a, b, c}));  // oldest first
  j.end(b, true, "Installed and verified");
  auto open = j.unfinished();
  ASSERT_EQ(ids(open), (std::vector<std::string>{a, c}));
  // The record says what was about to happen.
  EXPECT_EQ(open[0]["record"], "begin");
  EXPECT_EQ(open[0]["package"], "a.vlm");
  EXPECT_EQ(open[0]["board"], "panel");
  EXPECT_EQ(open[0]["panel_before"], "1.1.4.0");
  EXPECT_EQ(open[0]["module_before"], "2.0.1");
  EXPECT_EQ(open[0]["route"], "usb");
  EXPECT_EQ(open[0]["card"], "panel:E6614C311B7A8F2D");
  EXPECT_EQ(open[0]["serial"], "E6614C311B7A8F2D");
  EXPECT_TRUE(open[0]["time"].is_string());

  // Seen closes a record for reporting just as an end does, but without claiming an outcome. Just
  // the records passed in are closed, so c stays open.
  j.markSeen({open[0]});
  EXPECT_EQ(ids(j.unfinished()), (std::vector<std::string>{c}));
  // Another service on the same folder (the next start) reads the same.
  Journal next(dir);
  // The state comes from the file, not from the object that wrote it; otherwise a restarted
  // program would miss the install or report it twice.
  EXPECT_EQ(ids(next.unfinished()), (std::vector<std::string>{c}));
  next.markSeen(next.unfinished());
  EXPECT_TRUE(next.unfinished().empty());
  EXPECT_TRUE(Journal(dir).unfinished().empty());

  // Owner-only, one object per line.
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::istringstream lines(text());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(json::accept(line)) << line;
    ++n;
  }
  // Records are added and never changed: closing a begin writes another line. The two seen lines
  // are a, marked by the first journal, and c, marked by the second.
  EXPECT_EQ(n, 3 + 1 + 2);  // three begins, one end, two seen
}

TEST_F(JournalFile, RecentIsTheLastRecordsInFileOrder) {
  Journal j(dir);
  EXPECT_TRUE(j.recent(20).empty());  // no file yet
  std::vector<std::string> begun;
  // Even numbers succeed and odd ones fail, so the last install, 11, must show the refused
  // outcome.
  for (int i = 0; i < 12; ++i) {
    begun.push_back(j.begin(panelInstall(std::to_string(i) + ".vlm")));
    j.end(begun.back(), i % 2 == 0, i % 2 == 0 ? "Installed and verified" : "Not installed: refused");
  }
  auto last = j.recent(20);
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.back()["record"], "end");
  EXPECT_EQ(last.back()["id"], begun.back());
  EXPECT_EQ(last.back()["outcome"], "Not installed: refused");
  // Two records per install: dropping four leaves out installs 0 and 1, and the list starts with
  // the begin of install 2.
  EXPECT_EQ(last.front()["id"], begun[2]);  // 24 records, the first four left out
  EXPECT_EQ(j.recent(100).size(), 24u);
}

TEST_F(JournalFile, ACutLastLineNeitherHidesTheRecordsBeforeItNorSwallowsTheNext) {
  Journal j(dir);
  const std::string killed = j.begin(panelInstall());
  // A crash in the middle of writing the next record.
  { std::ofstream(file(), std::ios::app | std::ios::binary) << R"({"record":"end","id":")" << killed.substr(0, 3); }
  auto open = j.unfinished();
  // The cut text carries part of the id of the install it would have ended. Taken as an end, it
  // would hide an install that never finished.
  ASSERT_EQ(ids(open), (std::vector<std::string>{killed}));
  // The first write after the cut, which left no line break behind. If the new record were put
  // straight after the fragment, both would form one unreadable line and the install would be
  // reported again at each start.
  j.markSeen(open);
  EXPECT_TRUE(j.unfinished().empty());
  EXPECT_TRUE(Journal(dir).unfinished().empty());
  // Lines that are no records of ours are passed over.
  { std::ofstream(file(), std::ios::app | std::ios::binary) << "not json\n[1,2]\n{\"record\":\"begin\"}\n"; }
  // The three lines fail in different ways: no JSON, JSON that is not an object, and a begin
  // without an id. None may show up as an unfinished install or stop the reading.
  const std::string later = j.begin(panelInstall());
  EXPECT_EQ(ids(j.unfinished()), (std::vector<std::string>{later}));
}

TEST_F(JournalFile, AFileOverItsLimitKeepsItsNewestRecords) {
  // An old begin that was seen long ago, then many finished installs with long outcomes.
  std::string big = R"({"record":"begin","id":"old-1","package":"old.vlm","board":"panel"})" "\n"
                    R"({"record":"seen","id":"old-1"})" "\n";
  // Long outcomes bring the file over 1 MiB (1,048,576 bytes) with few records: a pair takes about
  // 6,100 bytes, so roughly 172 pairs are enough.
  const std::string pad(6000, 'x');
  for (int i = 0; big.size() < (1u << 20) + 1000; ++i) {
    big += R"({"record":"begin","id":"f-)" + std::to_string(i) + R"(","board":"panel"})" "\n";
    big += R"({"record":"end","id":"f-)" + std::to_string(i) + R"(","ok":true,"outcome":")" + pad + "\"}\n";
  }
  big += R"({"record":"begin","id":"killed-1","package":"cut.vlm","board":"panel"})" "\n";
  write(big);
  Journal j(dir);
  // Reading works on the file while it is still over the limit; the cut is checked after the next
  // begin.
  EXPECT_EQ(ids(j.unfinished()), (std::vector<std::string>{"killed-1"}));
  const std::string next = j.begin(panelInstall());
  // Cut to its newest records: the unfinished install is still among them, the new one follows.
  EXPECT_LT(fs::file_size(file()), 1u << 20);
  EXPECT_EQ(ids(j.unfinished()), (std::vector<std::string>{"killed-1", next}));
  // 200 records survive the cut and the new begin makes 201. The 200 are killed-1 and 199 lines of
  // the pairs, about 610 KB. Counted from the back, the oldest of them is an end whose begin was
  // cut away, and it must not disturb the list of unfinished installs.
  EXPECT_EQ(j.recent(1000).size(), 201u);
}

TEST_F(JournalFile, TextsThatAreNotUtf8AreWrittenAllTheSame) {
  Journal j(dir);
  std::string id;
  // The json library throws by default when it writes a string that is not valid UTF-8. That would
  // stop an install because of a file name, so begin has to write the record anyway.
  EXPECT_NO_THROW(id = j.begin(panelInstall("nx7-\xff\xfe.vlm")));
  auto open = j.unfinished();
  ASSERT_EQ(ids(open), (std::vector<std::string>{id}));
  // Each of the two bad bytes becomes U+FFFD, three bytes in UTF-8, and the rest of the name is
  // kept.
  EXPECT_EQ(open[0]["package"], "nx7-\xef\xbf\xbd\xef\xbf\xbd.vlm");
}

TEST(Journal, WithoutADataFolderNothingIsKept) {
  Journal j("");
  EXPECT_EQ(j.begin(panelInstall()), "");
  // The empty id from begin is passed on as an install would do it, so callers need no special
  // case when there is no folder.
  j.end("", false, "Unknown: the panel did not come back");
  EXPECT_TRUE(j.unfinished().empty());
  EXPECT_TRUE(j.recent(20).empty());
}

TEST(UnfinishedInstallNotice, SaysWhichBoardWasBeingWrittenAndWhatToCheck) {
  struct Case {
    json record;
    std::string text;
  };
  // The board decides which versions are named: the first record holds both, but its text gives
  // the panel's alone. The serial is added when there is one. With no usable detail left, the
  // brackets go as well, and an unknown board gets the general wording that asks for both
  // versions.
  const std::vector<Case> cases = {
      {{{"board", "panel"}, {"package", "X.vlm"}, {"panel_before", "1.1.4.0"}, {"module_before", "2.0.1"}},
       "An install of the panel firmware (package X.vlm, panel 1.1.4.0) did not finish: the program closed during it. "
       "Open the panel and read its version; if it does not start, use Recovery."},
      {{{"board", "module"}, {"package", "X.vlm"}, {"panel_before", "1.1.4.0"}, {"module_before", "2.0.1"},
        {"serial", "E6614C311B7A8F2D"}},
       "An install of the Wi-Fi module firmware (package X.vlm, module 2.0.1, serial E6614C311B7A8F2D) did not "
       "finish: the program closed during it. Open the panel and read its Wi-Fi module's version; if the module does "
       "not start, use Recovery."},
      {{{"board", "panel+module"}, {"package", "X.vlm"}, {"panel_before", "1.1.4.0"}, {"module_before", "2.0.1"}},
       "An install of the panel and Wi-Fi module firmware (package X.vlm, panel 1.1.4.0, module 2.0.1) did not "
       "finish: the program closed during it. Open the panel and read both versions; if a board does not start, use "
       "Recovery."},
      // What is not known is left out; members of another type count as absent.
      {{{"board", "panel"}, {"panel_before", ""}, {"package", 7}},
       "An install of the panel firmware did not finish: the program closed during it. Open the panel and read its "
       "version; if it does not start, use Recovery."},
      {{{"board", 3}, {"package", "X.vlm"}},
       "An install of a firmware (package X.vlm) did not finish: the program closed during it. Open the panel and "
       "read both versions; if a board does not start, use Recovery."},
  };
  for (const auto& c : cases) EXPECT_EQ(unfinishedInstallNotice(c.record), c.text) << c.record.dump();
  // A long or broken text from the file is bounded and made valid.
  const std::string text = unfinishedInstallNotice({{"board", "panel"}, {"package", std::string(5000, 'p') + "\xff"}});
  // The limit counts the complete notice with its fixed sentences, so the 5,000 characters of the
  // package name must have been shortened heavily.
  EXPECT_LT(text.size(), 400u);
}

}  // namespace
}  // namespace nx7::panel
