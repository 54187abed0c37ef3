// The program's own update in the panel service: the offer, and the installer proven
// against the signed catalog and staged privately before it is handed over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "fakes.h"
#include "panel/panel.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using testing::EmptyBackend;
using testing::RecordingEvents;

// The last path segment is also the name the staged file must carry, and its .AppImage ending is
// what the ".exe" refusal case changes.
constexpr const char* kAddress = "https://updates.example.test/nx7/control-panel/production/NX7-ControlPanel-2.1.0.AppImage";
// These bytes are both hashed into the default offer and served by the default download, so the
// two agree unless a test alters one side.
const std::string kImage = "#!/bin/sh\necho stand-in for the new program\n";

// Size and hash are computed from the bytes, so a test can change just the version or address and
// still have an entry that matches the default download.
online::Artifact installer(const std::string& version = "2.1.0", const std::string& url = kAddress,
                           const std::string& bytes = kImage) {
  online::Artifact a;
  a.Kind = "installer";
  a.OS = "linux";
  a.Arch = "amd64";
  a.URL = url;
  a.Size = int64_t(bytes.size());
  a.SHA256 = core::sha256Hex(bytes);
  a.Version = version;
  a.Notes = "steadier cover motion";
  return a;
}

class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before the first test step: staged() iterates it, and a
    // directory_iterator on a missing folder throws.
    fs::create_directories(tmp);
    // Staging folders go to the temporary folder: a private one shows what is left behind.
    oldTmp = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    be.appCheck = [this](const core::Context&, const core::Source&) -> core::Result<std::optional<online::Artifact>> {
      // The hook runs before the answer, which lets a test change the panel's state while its
      // check is still under way.
      if (onCheck) onCheck();
      return offered;
    };
    be.appDownload = [this](const core::Context&, const core::Source&, const std::string& address,
                            size_t limit) -> core::Result<std::string> {
      // The address and limit are recorded, but the limit is not applied: whatever is in served
      // comes back, so a mismatch with the catalog has to be caught by the panel itself.
      downloaded.push_back(address);
      limits.push_back(limit);
      return served;
    };
  }
  void TearDown() override {
    p.reset();
    // A TMPDIR that was set but empty is put back as empty, while one that was unset is removed
    // again.
    if (oldTmp) {
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root, ec);
  }
  // The panel is built on the first call and kept, so withData counts for that call alone; a
  // different choice needs p.reset() first.
  Panel& panel(bool withData = true) {
    if (!p) p = std::make_unique<Panel>(be, ev, withData ? (root / "data").string() : std::string(), "test");
    return *p;
  }
  // Checks with the offer as set, expecting success.
  core::UpdateCheck check() {
    // All offers are judged against 2.0.0 as the running version. A failed check is recorded and
    // an empty result returned, so the caller never dereferences an error.
    auto c = panel().CheckAppUpdate("2.0.0");
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : core::UpdateCheck{};
  }
  std::vector<fs::path> staged() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }
  // A launch that notes what it was given and what the service's state was meanwhile.
  Panel::Launch noting(core::Result<> answer = {}) {
    // The answer is captured by value because the returned function outlives this call. File
    // content and busy state are read during the launch: a failed hand-over removes the file, and
    // the busy state is cleared by the time the call returns.
    return [this, answer](const std::string& path) -> core::Result<> {
      launched.push_back(path);
      launchedBytes = core::readFile(path).value_or("");
      busyAtLaunch = panel().Busy();
      return answer;
    };
  }

  // Process id and test name keep the folders of tests running in parallel apart.
  fs::path root = fs::temp_directory_path() / ("nx7-appupdate-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path tmp = root / "tmp";
  std::optional<std::string> oldTmp;
  std::optional<online::Artifact> offered = installer();
  std::string served = kImage;
  std::function<void()> onCheck;
  std::vector<std::string> downloaded;
  std::vector<size_t> limits;
  std::vector<std::string> launched;
  std::string launchedBytes;
  std::string busyAtLaunch;
  EmptyBackend be;
  RecordingEvents ev;
  // Declared after the backend and the event recorder it is built on, so it is destroyed before
  // them.
  std::unique_ptr<Panel> p;
};

TEST_F(AppUpdate, ANewerReleaseIsOfferedAndTheSameVersionClearsTheOffer) {
  auto c = check();
  EXPECT_EQ(c.Current, "2.0.0");
  EXPECT_EQ(c.AppVersion, "2.1.0");
  EXPECT_EQ(c.AppNotes, "steadier cover motion");
  EXPECT_TRUE(c.AppNewer);
  EXPECT_EQ(c.AppPage, kAddress);
  EXPECT_TRUE(panel().IsOfferedInstaller(kAddress));
  EXPECT_FALSE(panel().IsOfferedInstaller(""));
  EXPECT_FALSE(panel().IsOfferedInstaller(std::string(kAddress) + "x"));

  // Offered 2.0.0 equals the running 2.0.0: the version is still reported, but the page is empty
  // and the address accepted a moment ago no longer counts.
  offered = installer("2.0.0");
  c = check();
  EXPECT_FALSE(c.AppNewer);
  EXPECT_EQ(c.AppVersion, "2.0.0");
  EXPECT_EQ(c.AppPage, "");
  EXPECT_FALSE(panel().IsOfferedInstaller(kAddress));
  auto r = panel().OpenAppInstaller("2.0.0", kAddress, noting());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "check for an app update again");
  EXPECT_TRUE(downloaded.empty());

  // Nothing published: no offer, no error.
  offered.reset();
  c = check();
  EXPECT_FALSE(c.AppNewer);
  EXPECT_EQ(c.AppVersion, "");
}

TEST_F(AppUpdate, ASourceChangeDuringTheCheckFailsItAndClearsTheOffer) {
  check();
  ASSERT_TRUE(panel().IsOfferedInstaller(kAddress));
  // The first check ran without the hook and left an offer to clear. Now the source changes
  // between the question and the answer, so the answer belongs to the old source and must not be
  // used.
  onCheck = [this] { ASSERT_TRUE(panel().SetUpdateSource({"https://mirror.example.test", "beta"})); };
  auto c = panel().CheckAppUpdate("2.0.0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "update source changed");
  EXPECT_FALSE(panel().IsOfferedInstaller(kAddress));
}

TEST_F(AppUpdate, TheVerifiedInstallerIsStagedPrivatelyAndHandedOver) {
  check();
  auto r = panel().OpenAppInstaller("2.0.0", kAddress, noting());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(downloaded, std::vector<std::string>{kAddress});
  // The limit passed to the download is exactly the size in the catalog entry.
  EXPECT_EQ(limits, std::vector<size_t>{kImage.size()});
  ASSERT_EQ(launched.size(), 1u);
  const fs::path path = launched[0];
  EXPECT_EQ(path.filename(), "NX7-ControlPanel-2.1.0.AppImage");
  // The path is tmp/nx7-setup-…/NX7-ControlPanel-2.1.0.AppImage, so two steps up lead to the
  // temporary folder.
  EXPECT_EQ(path.parent_path().parent_path(), tmp);
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("nx7-setup-")) << path;
  // Masked to the nine access bits, the folder must be 0700: nothing for group or others.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(launchedBytes, kImage);
  EXPECT_EQ(busyAtLaunch, kBusyInstaller);
  // Handed over: the coordinator owns the files now, and the service is free again.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(panel().Busy(), "");
}

struct Refusal {
  const char* name;
  std::optional<online::Artifact> again;  // the catalog at the second look
  std::string served;                     // what the download answers
  bool withData;
  core::Result<> launch;
  std::string error;
  bool downloads;
  // Set where the entry has to be the same at both looks. Otherwise the refusal would be "changed;
  // check again" and the type and size check would not be reached.
  bool offeredSo = false;  // the first look offered the same
};

TEST_F(AppUpdate, EveryRefusalLeavesNoFileBehindAndTheProgramRunning) {
  const std::string other = "https://updates.example.test/nx7/control-panel/production/other.AppImage";
  const std::string exe = "https://updates.example.test/nx7/control-panel/production/NX7-ControlPanel-2.1.0.exe";
  online::Artifact huge = installer();
  huge.Size = kInstallerMaxSize + 1;
  std::string flipped = kImage;
  // Flipping one bit turns the "b" of "/bin" into "c" and keeps the length, so the hash alone can
  // tell the difference.
  flipped[3] ^= 1;
  const std::vector<Refusal> cases = {
      {"gone from the catalog", std::nullopt, kImage, true, {}, "the offered installer changed; check again", false},
      {"another address", installer("2.1.0", other), kImage, true, {}, "the offered installer changed; check again",
       false},
      {"no longer newer", installer("2.0.0"), kImage, true, {}, "the offered installer changed; check again", false},
      {"not an AppImage", installer("2.1.0", exe), kImage, true, {}, "unexpected installer type or size", false, true},
      {"too large", huge, kImage, true, {}, "unexpected installer type or size", false, true},
      {"shorter than the catalog says", installer(), kImage.substr(1), true, {},
       "installer differs from the signed catalog", true},
      {"another hash", installer(), flipped, true, {}, "installer differs from the signed catalog", true},
      {"no data folder", installer(), kImage, false, {}, "application data directory unavailable", true},
      {"the hand-over fails", installer(), kImage, true,
       core::fail("could not prepare the update; the Control Panel is still open"),
       "could not prepare the update; the Control Panel is still open", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel for each case drops the previous offer and lets withData take effect; it must be
    // created here, before check() would create it with the default.
    p.reset();
    offered = c.offeredSo ? c.again : installer();
    panel(c.withData);
    check();
    offered = c.again;
    served = c.served;
    downloaded.clear();
    launched.clear();
    auto r = panel().OpenAppInstaller("2.0.0", c.offeredSo ? c.again->URL : kAddress, noting(c.launch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(downloaded.empty(), !c.downloads);
    // The streamed front() is evaluated only when the expectation fails, which is when the list
    // has an entry.
    EXPECT_TRUE(staged().empty()) << staged().front();
    EXPECT_EQ(panel().Busy(), "");
  }
}

TEST_F(AppUpdate, ABusyServiceRefusesAndTheLatestSourceIsUsed) {
  check();
  {
    // The hold lasts until the end of this block. The offer from check() is still valid, so the
    // refusal comes from the busy state alone.
    auto hold = panel().hold(kBusyFirmware);
    ASSERT_TRUE(hold);
    auto r = panel().OpenAppInstaller("2.0.0", kAddress, noting());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wait — firmware update in progress");
  }
  // A source change clears the offer.
  ASSERT_TRUE(panel().SetUpdateSource({"https://mirror.example.test", "production"}));
  // The hold is gone by now, so a different message is expected: the offer is missing, not the
  // service busy.
  auto r = panel().OpenAppInstaller("2.0.0", kAddress, noting());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "check for an app update again");
}

}  // namespace
}  // namespace nx7::panel
