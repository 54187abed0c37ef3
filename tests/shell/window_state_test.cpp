// What the desktop window keeps between runs and shows in its title, without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "shell/window/placement.h"
#include "shell/window/title.h"

namespace nx7::shell::window {
namespace {

namespace fs = std::filesystem;

// Keys match in any letter case and fractions are rounded, 1300.4 to 1300 and 899.6 to 900. Sizes
// and positions out of range are clamped, but an x of 1e300 drops the position, as does an x
// without its y. Of a repeated key the last one counts, so width ends at 1250. Text that is no
// JSON object, or a hundred nested arrays, gives the defaults.
TEST(WindowPlacement, DecodesEveryFormThatCarriesTheValues) {
  const Placement def;
  struct Case {
    std::string text;
    Placement want;
  } cases[] = {
      {R"({"width":1300,"height":900,"x":40,"y":30})", {1300, 900, std::pair{40, 30}, false}},
      {R"({"WIDTH":1300.4,"Height":899.6,"X":-20,"y":0,"maximized":1})", {1300, 900, std::pair{-20, 0}, true}},
      {R"({"width":1,"height":99999999999,"x":-99999999999,"y":5})", {kMinWidth, kMaxSide, std::pair{-kMaxSide, 5}, false}},
      {R"({"x":1e300,"y":5})", def},  // beyond every integer: no position
      {R"({"width":"wide","height":null,"x":3})", def},
      {R"({"width":1200,"width":1250})", {1250, kDefaultHeight, std::nullopt, false}},
      {R"([1200,900])", def},
      {"not json", def},
      {"", def},
      {std::string(100, '[') + std::string(100, ']'), def},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePlacement(c.text), c.want) << c.text;
  const Placement p{1234, 777, std::pair{-5, 60}, true};
  // Written and read back, a negative x and the maximized flag must survive unchanged.
  EXPECT_EQ(decodePlacement(encodePlacement(p)), p);
}

// The limits are 96 columns and 32 rows of the window's top edge on one monitor. The two monitors
// end at x = 3200, so x = 3104 leaves 96 columns and is kept, while 3105 leaves 95 and is not. At
// y = -31 most of the window would show, yet its top strip would not, and the position is dropped.
TEST(WindowPlacement, APositionOffEveryMonitorIsNotRestored) {
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    std::pair<int, int> at;
    bool kept;
  } cases[] = {
      {{100, 100}, true},     {{2000, 50}, true},   {{-1000, 20}, true},  // its right part is on the first
      {{3200 - 96, 0}, true}, {{3200 - 95, 0}, false}, {{5000, 100}, false},
      {{100, 1080 - 32}, true}, {{100, 1080 - 31}, false},
      {{100, 1100}, false},   {{2000, 1024 - 31}, false}, {{100, -31}, false}, {{-3000, 10}, false},
  };
  for (const auto& c : cases) {
    // With a width of 1120, x = -1000 still leaves 120 columns on the first monitor, enough to be
    // kept.
    Placement p{1120, 820, c.at, false};
    auto fit = fitPlacement(p, two);
    EXPECT_EQ(fit.position.has_value(), c.kept) << c.at.first << "," << c.at.second;
  }
  // A size no monitor can show is cut to the largest, never below the minimum.
  EXPECT_EQ(fitPlacement({5000, 3000, std::nullopt, false}, two), (Placement{1920, 1080, std::nullopt, false}));
  // Here the monitor is smaller than the wanted size, and the result stops at the minimum size.
  EXPECT_EQ(fitPlacement({1000, 700, std::nullopt, false}, {{0, 0, 800, 600}}),
            (Placement{kMinWidth, kMinHeight, std::nullopt, false}));
  // Without monitor information nothing is changed.
  EXPECT_EQ(fitPlacement({1000, 700, std::pair{9000, 9000}, false}, {}).position, (std::pair{9000, 9000}));
}

class WindowPlacementFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // The folder is removed but not created, so each test starts without one.
    dir = fs::temp_directory_path() / ("nx7-window-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WindowPlacementFile, KeptOwnerOnlyAndReadBack) {
  EXPECT_EQ(loadPlacement(dir), Placement{});  // nothing kept yet, no folder either
  const Placement p{1400, 950, std::pair{12, 34}, false};
  // Saving has to create the folder itself, as SetUp leaves none behind.
  ASSERT_TRUE(savePlacement(dir, p));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kPlacementFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadPlacement(dir), p);
  // No temporary file stays behind.
  size_t files = 0;
  // The bool adds one per regular file, so a leftover next to the placement file would make the
  // count 2.
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(WindowPlacementFile, AnOversizedOrLinkedFileIsIgnored) {
  ASSERT_TRUE(core::makeOwnerDir(dir));
  // The padding keeps this valid JSON with a usable size, so the length limit is what must turn it
  // into the defaults.
  ASSERT_TRUE(core::writeOwnerFile(dir / kPlacementFile,
                                   R"({"width":1400,"height":950,"pad":")" + std::string(kPlacementLimit, ' ') + "\"}"));
  EXPECT_EQ(loadPlacement(dir), Placement{});
  fs::remove(dir / kPlacementFile);
  ASSERT_TRUE(core::writeOwnerFile(dir / "elsewhere.json", R"({"width":1400,"height":950})"));
  // The target is small and holds good values. Getting the defaults shows that the link itself is
  // refused, not its content.
  fs::create_symlink(dir / "elsewhere.json", dir / kPlacementFile);
  EXPECT_EQ(loadPlacement(dir), Placement{});
}

// The steps share one PanelTitle, so each depends on those before it. The name goes first, then
// panelSerial, then serial, and an empty or undecodable name is passed over. A closed connection
// keeps the panel's label for the next one, while a lost panel's label is dropped. Control
// characters become spaces, and the label is cut at 64 characters, not bytes: 63 x and one ä fit,
// the second ä does not.
TEST(WindowTitle, ShowsTheOpenPanel) {
  const std::string base = "Velmora · NX7 Control Panel v2.0.0 (mockup)";
  PanelTitle t(base);
  const json named = {{"name", "Garden scope"}, {"panelSerial", "E6614C311B7A6C03"}, {"serial", "usb-1"}};
  const json serialOnly = {{"name", ""}, {"panelSerial", "E6614C311B7A6C03"}};
  const json connected = {{"connected", true}}, closed = {{"connected", false}};
  struct Step {
    std::string event;
    json payload;
    std::optional<std::string> title;  // none: unchanged
  } steps[] = {
      {"log", json::object(), std::nullopt},
      {"device", named, std::nullopt},  // not open yet
      {"status", connected, base + " — Garden scope"},
      {"status", connected, std::nullopt},
      {"device", serialOnly, base + " — E6614C311B7A6C03"},
      {"status", closed, base},
      {"status", connected, base + " — E6614C311B7A6C03"},
      {"lost", "the cable was unplugged", base},
      {"status", connected, std::nullopt},  // the lost panel's name is gone
      {"device", json{{"name", "two\nlines\x7f"}}, base + " — two lines "},
      {"device", json{{"name", std::string("\xff\xfe")}, {"serial", "ttyACM0"}}, base + " — ttyACM0"},
      {"device", json{{"name", std::string(70, 'x')}}, base + " — " + std::string(64, 'x')},
      {"device", json{{"name", std::string(63, 'x') + "\xc3\xa4\xc3\xa4"}}, base + " — " + std::string(63, 'x') + "\xc3\xa4"},
      {"device", "not an object", std::nullopt},
      {"status", json{{"connected", "yes"}}, base},
  };
  // No value means the title stays as it was, which differs from a step that returns the plain
  // base title.
  for (const auto& s : steps) EXPECT_EQ(t.onEvent(s.event, s.payload), s.title) << s.event << " " << s.payload.dump();
}

}  // namespace
}  // namespace nx7::shell::window
