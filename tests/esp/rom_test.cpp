// The ROM-loader client and the recovery against the simulated chip on a pty, through
// the real serial code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/encoding.h"
#include "core/files.h"
#include "esp/recover.h"
#include "eventually.h"
#include "sim/esp_rom.h"
#include "tools/pack/pack.h"
#include "transport/serial.h"

namespace nx7::esp {
namespace {

namespace fs = std::filesystem;
using sim::EspFault;
using sim::EspLayout;

// The simulated chip's address; without its colons it is the start of each backup's file name.
const std::string kMac = "34:85:18:7a:1c:40";

// The module images of a package, as the package reader hands them over.
struct TestBundle {
  // The header test changes these images after construction and expects Install to notice through
  // b. The bundle's data therefore has to refer to these strings, which is why this object must
  // outlive the bundle's use and cannot be copied.
  pack::Images im;
  sysbundle::Bundle b;
  // One version goes into both the application image and the bundle, so what the module reports
  // after its start can be compared with what was installed.
  explicit TestBundle(const std::string& version = "2.1.0") {
    pack::Info info;
    info.espVersion = version;
    im = pack::DemoImages(info);
    b.Product = "vlm-nx7-system";
    b.Version = version;
    // Listed by address, with ota-data ahead of the application. Install uses an order of its own,
    // which the install test checks.
    add("bootloader", 0, im.bootloader);
    add("partition-table", 0x8000, im.partitionTable);
    add("ota-data", 0x10000, im.otaData);
    add("application", 0x20000, im.espApp);
    // The two rp images also carry offset 0, like the bootloader. Install must pick its images by
    // role: writing these to the module would overwrite the bootloader.
    add("rp-application", 0, im.rpApp);
    add("rp-recovery", 0, im.rpUf2);
  }
  TestBundle(const TestBundle&) = delete;
  // Pass a string that lives as long as the bundle, as the members of im do; a temporary would not
  // do.
  void add(const std::string& role, uint32_t offset, const std::string& data) {
    sysbundle::Image i;
    i.Role = role;
    i.File = role + ".bin";
    i.Offset = offset;
    i.Size = static_cast<uint32_t>(data.size());
    i.Data = data;
    b.Images.push_back(i);
  }
};

// Handed to Open and Ready as their way to open a port, so both run over the real serial code on
// the pty.
Result<std::unique_ptr<transport::Stream>> openPort(const std::string& name) {
  return transport::OpenStream(name, false, false);
}

// Searches all commands the chip has received for the ones that begin a write or carry its data,
// plain (0x02, 0x03) or compressed (0x10, 0x11). An attempted write thus counts even if the flash
// ends up unchanged.
bool wroteFlash(sim::EspChip& chip) {
  auto seen = chip.Commands();
  return std::any_of(seen.begin(), seen.end(), [](uint8_t op) { return op == 0x02 || op == 0x03 || op == 0x10 || op == 0x11; });
}

// "3485187a1c40-" eight digits "-" six digits "-nvs.bin"
bool backupNamed(const std::string& n) {
  const std::string head = "3485187a1c40-", tail = "-nvs.bin";
  // The name must have 13 + 15 + 8 = 36 characters. With the length fixed first, the substr below
  // takes exactly the stamp.
  if (n.size() != head.size() + 15 + tail.size() || !n.starts_with(head) || !n.ends_with(tail)) return false;
  const std::string stamp = n.substr(head.size(), 15);
  for (size_t i = 0; i < stamp.size(); ++i) {
    // Position 8 is the dash between date and time. The cast matters because isdigit is undefined
    // for negative char values.
    if (i == 8 ? stamp[i] != '-' : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return true;
}

// Tests call start() first and then open(). Those that loop over cases drop the pty at the end of
// a round and call start() again, which gives them a fresh chip and an empty place for backups.
class Rom : public ::testing::Test {
 protected:
  void start(sim::EspChipOptions o = {}) {
    chip = std::make_shared<sim::EspChip>(o);
    auto p = sim::PtyEspChip::Open(chip);
    ASSERT_TRUE(p) << p.error().message();
    pty = std::move(*p);
    // The process id and the test name keep runs in parallel apart. The directory is only named
    // and cleared here, not created, so its existence later shows that Install wrote a backup.
    dir = fs::temp_directory_path() / ("nx7-esp-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    // The path is empty when a test never came as far as naming it in start().
    if (!dir.empty()) fs::remove_all(dir);
  }
  Result<Opened> open(bool manual = true, bool compress = true, int attempts = 3) {
    OpenOptions o;
    o.manualBoot = manual;
    o.compress = compress;
    o.attempts = attempts;
    // The lambda holds this fixture, so status lines of every open in a test collect in the same
    // list.
    o.status = [this](const std::string& s) { lines.push_back(s); };
    return Open(openPort, pty->Path(), o);
  }
  // Asks for the path at the time of the call, so it follows the pty that the latest start()
  // opened.
  PortFinder finder() {
    return [this]() -> Result<std::string> { return pty->Path(); };
  }

  std::shared_ptr<sim::EspChip> chip;
  // Declared after chip and so destroyed before it.
  std::unique_ptr<sim::PtyEspChip> pty;
  fs::path dir;
  std::vector<std::string> lines;
};

TEST_F(Rom, EveryRefusalBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::optional<EspFault> fault;
    EspLayout layout;
    std::string want;  // whole message, or its start when prefix
    bool prefix;
  };
  const Case cases[] = {
      {"no answer", EspFault::IgnoreSync, EspLayout::Production, "cannot connect: no answer from the ROM loader after 2 attempts",
       true},
      {"another chip", EspFault::OtherChip, EspLayout::Production, "this is not the NX7 Wi-Fi module (ESP32-C3 expected)",
       false},
      {"secure boot", EspFault::SecureBoot, EspLayout::Production,
       "secured/encrypted chips need a separate recovery procedure; nothing was written", false},
      {"secure download mode", EspFault::SecureDownload, EspLayout::Production,
       "secured/encrypted chips need a separate recovery procedure; nothing was written", false},
      {"2 MB flash", EspFault::Flash2MB, EspLayout::Production, "could not verify the required 4 MB flash", false},
      {"unknown layout", std::nullopt, EspLayout::Unknown, "unsupported existing partition layout; nothing was flashed",
       false},
  };
  for (const auto& c : cases) {
    // Each round gets its own chip, so a fault or a recorded command from one case cannot leak
    // into the next.
    start({.layout = c.layout});
    if (c.fault) chip->Set(*c.fault, true);
    auto r = open(true, true, 2);
    // The two attempts set here are the number in the expected "after 2 attempts".
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().message();
    if (c.prefix) {
      // The message is checked at both ends and left free in between, where the detail of the
      // failed attempts stands.
      EXPECT_TRUE(msg.starts_with(c.want)) << c.name << ": " << msg;
      EXPECT_TRUE(msg.ends_with("release BOOT, then try manual boot mode")) << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
      // Refused after connecting: an ESP32-C3 was restarted, out of its loader (another
      // chip gets the reset line, which a pty does not carry).
      // In secure download mode the watchdog's registers are refused as well.
      if (c.fault != EspFault::OtherChip && c.fault != EspFault::SecureDownload) {
        // The chip restarts on its own time after open() has returned, so the state is polled and
        // not read once.
        EXPECT_TRUE(testing::eventually([&] { return !chip->InLoader(); })) << c.name;
      }
    }
    // Holds for each refusal, also those found after a working connection: the checks must precede
    // the first write command.
    EXPECT_FALSE(wroteFlash(*chip)) << c.name;
    // Closes this round's port before start() replaces the chip.
    pty.reset();
  }
}

TEST_F(Rom, EachLayoutIsNamedAndTheChipIdentified) {
  struct Case {
    EspLayout layout;
    bool manual;
    std::string want;
  };
  const Case cases[] = {
      {EspLayout::Production, true, "Recover / reinstall production firmware"},
      {EspLayout::Factory, false, "Migrate existing controller to OTA layout"},
      {EspLayout::Blank, true, "First installation"},
  };
  for (const auto& c : cases) {
    start({.layout = c.layout});
    auto r = open(c.manual);
    ASSERT_TRUE(r) << r.error().message();
    // The layout text is what IdentifyLayout gives for the table read from the chip, so this also
    // covers reading flash while opening.
    EXPECT_EQ(r->layout, c.want);
    EXPECT_EQ(r->target->Chip(), "ESP32-C3");
    EXPECT_EQ(r->target->MAC(), kMac);
    EXPECT_FALSE(wroteFlash(*chip));
    pty.reset();
  }
  EXPECT_FALSE(lines.empty());
}

TEST_F(Rom, AChipInItsApplicationIsBroughtIntoTheLoader) {
  start();
  // The application runs; the first frame resets it into the loader.
  auto first = open();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->target->Reset());
  (void)first->target->Close();
  // Waits until the chip has left the loader. Otherwise the second open could find it still there
  // and prove nothing about the way in.
  ASSERT_TRUE(testing::eventually([&] { return !chip->InLoader(); }));
  auto again = open();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->layout, "Recover / reinstall production firmware");
}

TEST_F(Rom, ReadsFlashThroughTheSpiController) {
  start();
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  // The whole settings region, then awkward reads: 0x9003 + 70 starts and ends (0x9049) off a word
  // boundary, and the last asks for a single byte. A reader that works in larger units has to trim
  // both ends.
  const std::pair<uint32_t, uint32_t> regions[] = {{kSettingsOffset, kSettingsSize}, {0x9003, 70}, {0x20000, 64}, {0x8000, 1}};
  for (auto [off, size] : regions) {
    auto got = r->target->ReadFlash(off, size);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, chip->Flash(off, size)) << std::hex << off;
  }
  auto md5 = r->target->FlashMD5(kSettingsOffset, kSettingsSize);
  ASSERT_TRUE(md5);
  // The target's answer must be the hex text, not the sixteen raw bytes.
  EXPECT_EQ(*md5, core::md5Hex(chip->Flash(kSettingsOffset, kSettingsSize)));
}

TEST_F(Rom, InstallWritesVerifiesKeepsTheSettingsAndStarts) {
  struct Case {
    EspLayout layout;
    bool compress;
  };
  // Compressed and plain writing both occur, and the blank chip shows that a backup is made even
  // where no layout existed.
  const Case cases[] = {{EspLayout::Production, true}, {EspLayout::Factory, false}, {EspLayout::Blank, true}};
  for (const auto& c : cases) {
    start({.layout = c.layout});
    // Taken from the chip before anything connects, as the reference for both the backup and the
    // final flash.
    const std::string settings = chip->Flash(kSettingsOffset, kSettingsSize);
    TestBundle tb;
    auto r = open(true, c.compress);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::pair<int, std::string>> steps;
    // Neither of the two nested directories exists yet, so Install has to create them.
    auto done = Install(*r->target, tb.b, dir / "backups" / "module", [&](int p, const std::string& m) { steps.emplace_back(p, m); });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->settingsKept);
    // The backup: the settings as they were, owner-only, named by the MAC.
    EXPECT_EQ(done->backup.parent_path(), dir / "backups" / "module");
    EXPECT_TRUE(backupNamed(done->backup.filename().string())) << done->backup;
    auto saved = core::readFile(done->backup);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, settings);
    struct stat st {};
    ASSERT_EQ(::stat(done->backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The images where they belong, the settings untouched.
    EXPECT_EQ(chip->Flash(0, tb.im.bootloader.size()), tb.im.bootloader);
    EXPECT_EQ(chip->Flash(0x8000, tb.im.partitionTable.size()), tb.im.partitionTable);
    EXPECT_EQ(chip->Flash(0x10000, tb.im.otaData.size()), tb.im.otaData);
    EXPECT_EQ(chip->Flash(0x20000, tb.im.espApp.size()), tb.im.espApp);
    EXPECT_EQ(chip->Flash(kSettingsOffset, kSettingsSize), settings);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), (std::pair<int, std::string>{0, "Backing up the module's settings"}));
    EXPECT_EQ(steps.back(), (std::pair<int, std::string>{100, "Flash verified; restarting the module"}));
    // Equal percentages may follow each other, since the comparison is strict; a step backwards
    // fails.
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.first < b.first; }));
    // Unlike in the bundle, ota-data comes last. It selects the application to boot, so it is
    // written after that application has been verified.
    const std::vector<std::string> order = {"Writing and verifying bootloader", "Writing and verifying partition-table",
                                            "Writing and verifying application", "Writing and verifying ota-data"};
    std::vector<std::string> seen;
    for (auto& [p, m] : steps) {
      if (m.starts_with("Writing and verifying")) seen.push_back(m);
    }
    EXPECT_EQ(seen, order);
    // The watchdog reset starts the new application, which names itself.
    auto ready = Ready(core::Context::background(), finder(), openPort, "2.1.0", kMac, {.total = std::chrono::seconds(20)});
    ASSERT_TRUE(ready) << ready.error().message();
    // Ready returns the status that the module reported, not just success.
    EXPECT_EQ((*ready)["version"], "2.1.0");
    pty.reset();
  }
}

TEST_F(Rom, WritesThatDoNotLandAreCaught) {
  struct Case {
    EspFault fault;
    std::string want;
  };
  // The faults need different messages. Wrong content is reported for the application, while
  // writes that vanish already show at the bootloader, the first image written, and are recognised
  // because the region reads back erased.
  const Case cases[] = {
      {EspFault::CorruptWrite, "the written application could not be verified; reconnect in boot mode and retry"},
      {EspFault::LostWrites,
       "the written bootloader region is empty after writing (the flash reads back erased); reconnect in boot mode and "
       "retry"},
  };
  for (const auto& c : cases) {
    start();
    chip->Set(c.fault, true);
    TestBundle tb;
    auto r = open();
    ASSERT_TRUE(r) << r.error().message();
    auto done = Install(*r->target, tb.b, dir, {});
    ASSERT_FALSE(done);
    // Install must fail by reading back: the target accepted the writes, so no write error
    // announces the loss.
    EXPECT_EQ(done.error().message(), c.want);
    // The backup stays for the retry.
    EXPECT_FALSE(fs::is_empty(dir));
    pty.reset();
  }
}

TEST_F(Rom, NoWriteCanEraseTheSettings) {
  start();
  const std::string settings = chip->Flash(kSettingsOffset, kSettingsSize);
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  // A table one byte longer than a sector, and images that begin or end inside the region.
  const std::pair<uint32_t, size_t> writes[] = {{0x8000, 4097}, {0xE000, 0x1001}, {0x9000, 16}, {0x0, 0x9001}};
  for (auto [off, size] : writes) {
    // The sectors to be erased count, not just the data. 0x8000 + 4097 ends at 0x9001, which
    // rounds up to 0xA000 and would take the first settings sector along. 0xE000 begins inside the
    // region, 0x9000 lies wholly in it, and 0x0 + 0x9001 reaches one byte into it.
    auto w = r->target->Flash(std::string(size, '\x42'), off, {});
    ASSERT_FALSE(w) << std::hex << off;
    EXPECT_NE(w.error().message().find("protected region at 0x9000"), std::string::npos) << w.error().message();
  }
  EXPECT_FALSE(wroteFlash(*chip));
  EXPECT_EQ(chip->Flash(kSettingsOffset, kSettingsSize), settings);
  // Next to it is fine.
  ASSERT_TRUE(r->target->Flash(std::string(0x1000, '\x42'), 0xF000, {}));
  // 0xF000 is the first address after the region (0x9000 + 0x6000), so a write that starts there
  // must pass.
  EXPECT_EQ(chip->Flash(0xF000, 0x1000), std::string(0x1000, '\x42'));
}

// A target whose writes also reach the settings (a loader that erased more than asked).
class Scribbling final : public Target {
 public:
  // Keeps references only, so the target and the chip must outlive this wrapper.
  Scribbling(Target& t, sim::EspChip& chip) : t_(t), chip_(chip) {}
  std::string Chip() const override { return t_.Chip(); }
  Result<> Close() override { return t_.Close(); }
  Result<> Flash(std::string_view data, uint32_t offset, const Progress& p) override {
    // Strikes at the partition table, which is written after the backup. Earlier damage would be
    // in the backup too, and the comparison would find no change. Writing to the chip directly
    // gets round the target's own refusal to touch this region.
    if (offset == 0x8000) chip_.WriteFlash(kSettingsOffset, std::string(kSector, '\xFF'));
    return t_.Flash(data, offset, p);
  }
  // Passed through unchanged, so Install sees what the chip really holds, damage included.
  Result<std::string> FlashMD5(uint32_t o, uint32_t s) override { return t_.FlashMD5(o, s); }
  std::string MAC() const override { return t_.MAC(); }
  Result<std::string> ReadFlash(uint32_t o, uint32_t s) override { return t_.ReadFlash(o, s); }
  Result<> Reset() override { return t_.Reset(); }

 private:
  static constexpr uint32_t kSector = 4096;
  Target& t_;
  sim::EspChip& chip_;
};

TEST_F(Rom, SettingsThatChangedAreReported) {
  start();
  TestBundle tb;
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  Scribbling s(*r->target, *chip);
  auto done = Install(s, tb.b, dir, {});
  // A changed settings region is no failure of the install: the images are verified and the result
  // carries the loss as a flag.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->settingsKept);
}

TEST_F(Rom, ImageHeadersAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* role;
    size_t at;
    char value;
  };
  // Each case spoils one byte: the magic at the start of the image, or the chip id at offset 12.
  const Case cases[] = {
      {"bootloader magic", "bootloader", 0, '\xE8'},
      {"application chip id", "application", 12, '\x09'},
  };
  for (const auto& c : cases) {
    start();
    TestBundle tb;
    // A reference into the images, so the change reaches Install through the bundle.
    std::string& data = std::string(c.role) == "bootloader" ? tb.im.bootloader : tb.im.espApp;
    data[c.at] = c.value;
    auto r = open();
    ASSERT_TRUE(r) << r.error().message();
    auto done = Install(*r->target, tb.b, dir, {});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), std::string(c.role) + ": Not an ESP32-C3 application image") << c.name;
    EXPECT_FALSE(wroteFlash(*chip)) << c.name;
    // The header check comes even before the backup, so not so much as the directory is made.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
    pty.reset();
  }
}

TEST_F(Rom, AStartThatIsNeverConfirmedEndsTheWait) {
  struct Case {
    bool neverStarts;
    std::string version;
  };
  // Silent after the restart, or running another version than the one written.
  const Case cases[] = {{true, "2.1.0"}, {false, "2.2.0"}};
  // The installed version is 2.1.0 in both rounds. The second round waits for 2.2.0, so a module
  // that answers properly must still not count as confirmed.
  for (const auto& c : cases) {
    start();
    chip->Set(EspFault::NeverStarts, c.neverStarts);
    TestBundle tb;
    auto r = open();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(Install(*r->target, tb.b, dir, {}));
    // The short limits bound the wait at about a second and a half per case; the install itself
    // has already succeeded.
    auto ready = Ready(core::Context::background(), finder(), openPort, c.version, kMac,
                       {.total = std::chrono::milliseconds(1500), .every = std::chrono::milliseconds(300),
                        .listen = std::chrono::milliseconds(400)});
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message(),
              "flash verified, but the module application did not confirm its start — power-cycle the panel and check "
              "the module before assuming it is ready");
    pty.reset();
  }
}

TEST_F(Rom, ThePortIsFoundAgainAfterTheRestart) {
  start();
  TestBundle tb;
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(Install(*r->target, tb.b, dir, {}));
  int asked = 0;
  // Gone for the first rounds, as a USB port is while the chip restarts.
  PortFinder find = [&]() -> Result<std::string> {
    // The first two calls fail and the third gives the path. Ready must take a failed search as a
    // reason to ask again, not as the end of the wait.
    if (++asked < 3) return core::fail("no such port");
    return pty->Path();
  };
  auto ready = Ready(core::Context::background(), find, openPort, "2.1.0", kMac,
                     {.total = std::chrono::seconds(20), .every = std::chrono::milliseconds(50)});
  ASSERT_TRUE(ready) << ready.error().message();
  // Shows that Ready got past both failures by asking again; more calls are allowed, as the module
  // may still be starting when the port returns.
  EXPECT_GE(asked, 3);
}

}  // namespace
}  // namespace nx7::esp
