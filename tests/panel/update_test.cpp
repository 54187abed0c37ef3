/*
 * Exercises the panel's handling of firmware packages and update information: loading signed
 * packages, choosing an update source, checking a catalog and downloading what it offers. The
 * fixture builds a Panel on demand over a fake backend whose check and download hooks each test
 * scripts, and a folder of its own holds the stored source and the download cache. Dropping the
 * Panel and asking for it again acts as a restart, so what survives must have come from that
 * folder. A download needs an accepted check before it, because the check supplies the location,
 * size and SHA-256. The last fixture swaps the scripted check for the real client talking to a
 * simulated server, to test catalogs by their sequence number.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "core/encoding.h"
#include "core/files.h"
#include "fakes.h"
#include "keys/signing.h"
#include "tools/pack/pack.h"
#include "panel/panel.h"
#include "sim/update_server.h"

namespace nx7::panel {
namespace {

namespace fs = std::filesystem;
using testing::EmptyBackend;
using testing::FakeDevice;
using testing::RecordingEvents;

std::string signedPackage(const std::string& rpVersion = "2.1.0") {
  // The images are built from the same info that goes into the package, and the key ID must belong
  // to the signing key. The result loads where the backend offers the matching public key, as the
  // fixture arranges.
  pack::Info info;
  info.rpVersion = rpVersion;
  return pack::SystemPackage(info, pack::DemoImages(info), testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"),
                             testkeys::kTestKeyID);
}

// Size and SHA-256 are computed from the given bytes, so a download of exactly those bytes matches
// the catalog. Tests that stop at the check can pass something as short as "x". The firmware
// artifact has no notes of its own, which lets a test see the release notes take their place.
online::Manifest catalog(const std::string& package, const std::string& nx7 = "2.1.0",
                         const std::string& esp = "2.1.0") {
  online::Manifest m;
  m.Schema = 1;
  m.Product = "vlm-nx7";
  m.Channel = "production";
  m.Release.Version = "Autumn";
  m.Release.Sequence = 42;
  m.Release.Notes = "release notes";
  online::Artifact fw;
  fw.Kind = "firmware";
  fw.Format = "vlm-nx7-system-v1";
  fw.URL = "NX7-System-" + nx7 + ".vlm";
  fw.Size = int64_t(package.size());
  fw.SHA256 = core::sha256Hex(package);
  fw.Versions = {{"nx7", nx7}, {"esp", esp}};
  m.Release.Artifacts.push_back(fw);
  online::Artifact app;
  app.Kind = "control-panel";
  app.Version = "2.0.1";
  app.URL = "https://example.test/download";
  app.Notes = "app notes";
  m.Release.Artifacts.push_back(app);
  return m;
}

// Panel holds references to be and ev, so p is declared last and is destroyed before them.
class PanelUpdates : public ::testing::Test {
 protected:
  PanelUpdates() { be.keys.push_back(testkeys::publicKey()); }
  void TearDown() override {
    // The Panel goes before its folder, so it cannot use files that are being removed. The
    // error_code form keeps a missing folder from throwing.
    p.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Creation waits for the first call, so a test can set hooks or place files before the Panel
  // reads its folder at start. After p.reset() the next call starts a new Panel on the same
  // folder. The creation takes no lock, so two threads must not make the first call together.
  Panel& panel() {
    if (!p) p = std::make_unique<Panel>(be, ev, dir.string(), "test");
    return *p;
  }
  // Installs a fake device with these versions directly, without dialling a port. An empty module
  // version is the default.
  std::shared_ptr<FakeDevice> open(const std::string& firmware, const std::string& module = "") {
    auto dev = std::make_shared<FakeDevice>("usb");
    dev->info.Firmware = firmware;
    dev->info.ModuleVersion = module;
    auto relay = panel().newRelay("panel:ABC", "usb");
    panel().install(relay, dev, nullptr, core::PortInfo{});
    return dev;
  }

  // The process ID and the test name keep tests that run in parallel out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("nx7-update-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  EmptyBackend be;
  RecordingEvents ev;
  std::unique_ptr<Panel> p;
};

TEST_F(PanelUpdates, LoadingAPackageReplacesTheLoadedOneAndARefusalKeepsIt) {
  EXPECT_FALSE(panel().Package());
  EXPECT_EQ(panel().RecoveryImage(), "");
  auto v = panel().LoadPackage("NX7-System-2.1.0.vlm", signedPackage());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Version, "2.1.0");
  EXPECT_EQ(panel().Package()->SHA256, v->SHA256);
  EXPECT_EQ(panel().RecoveryImage(), "2.1.0 (NX7-System-2.1.0.vlm)");
  auto logs = ev.of("log");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "info Package NX7-System-2.1.0.vlm loaded: NX7 firmware 2.1.0 (vlm-nx7-system)"),
            logs.end());

  // A failed load must leave the earlier package in place, so the name is checked after the
  // refusal.
  auto refused = panel().LoadPackage("broken.vlm", "PK\x03\x04 old");
  ASSERT_FALSE(refused);
  EXPECT_EQ(panel().Package()->Name, "NX7-System-2.1.0.vlm");

  auto next = panel().LoadPackage("NX7-System-2.2.0.vlm", signedPackage("2.2.0"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(panel().Package()->Version, "2.2.0");
}

TEST_F(PanelUpdates, ThePackageCannotChangeDuringAnInstallOrRecovery) {
  ASSERT_TRUE(panel().LoadPackage("first.vlm", signedPackage()));
  for (const char* busy : {kBusyFirmware, kBusyRecovery, kBusyModuleRecovery}) {
    // The hold lasts for one pass of the loop and has to end before the next pass can take its
    // own.
    auto hold = panel().hold(busy);
    ASSERT_TRUE(hold);
    auto r = panel().LoadPackage("second.vlm", signedPackage("2.2.0"));
    ASSERT_FALSE(r) << busy;
    EXPECT_EQ(r.error().message(), std::string("wait — ") + busy + " in progress; the package cannot change now");
    EXPECT_EQ(panel().Package()->Name, "first.vlm");
  }
  // Other long operations do not pin the package.
  auto cal = panel().hold(kBusyCalibration);
  // cal stays alive to the end of the test, so the load below happens while the calibration is
  // still in progress.
  ASSERT_TRUE(cal);
  EXPECT_TRUE(panel().LoadPackage("second.vlm", signedPackage("2.2.0")));
}

TEST_F(PanelUpdates, TheSourceIsNormalisedStoredAndReadAtStart) {
  EXPECT_EQ(panel().UpdateSource(), (core::Source{"https://updates.example.test", "production"}));
  auto bad = panel().SetUpdateSource({"http://plain.example.test", "production"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Enter an HTTPS repository root without credentials, query, fragment or relative path segments.");
  auto s = panel().SetUpdateSource({"  https://mirror.example.test/fw//  ", "beta"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (core::Source{"https://mirror.example.test/fw", "beta"}));
  auto file = core::readFile(dir / "update-source.json");
  ASSERT_TRUE(file);
  // The text is compared byte for byte, so key order and the absence of spaces count too.
  EXPECT_EQ(*file, R"({"repository":"https://mirror.example.test/fw","channel":"beta"})");
  // Exactly read and write for the owner, which is mode 0600; an extra group or other bit fails
  // the comparison.
  EXPECT_EQ(fs::status(dir / "update-source.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  p.reset();
  EXPECT_EQ(panel().UpdateSource(), (core::Source{"https://mirror.example.test/fw", "beta"}));
}

TEST_F(PanelUpdates, AnUnreadableSourceFileLeavesTheDefaultWithAWarning) {
  // Three ways to be unusable: JSON that breaks off, well-formed JSON with a repository that is
  // not HTTPS, and well-formed JSON that is an array instead of an object.
  for (const char* text : {"{", R"({"repository":"ftp://x","channel":"production"})", R"([1])"}) {
    ASSERT_TRUE(core::makeOwnerDir(dir));
    ASSERT_TRUE(core::writeOwnerFile(dir / "update-source.json", text));
    p.reset();
    // A new recorder for each text, so a warning from an earlier pass cannot satisfy this one.
    RecordingEvents fresh;
    Panel q(be, fresh, dir.string(), "test");
    EXPECT_EQ(q.UpdateSource().Repository, "https://updates.example.test") << text;
    auto logs = fresh.of("log");
    EXPECT_NE(std::find(logs.begin(), logs.end(), "warn Could not load update settings. Using the production repository."),
              logs.end())
        << text;
  }
}

TEST_F(PanelUpdates, ACheckWithoutACatalogIsNotAnError) {
  auto c = panel().CheckUpdates("2.0.0");
  ASSERT_TRUE(c) << c.error().message();
  // Comparing the serialised forms covers every field that is written out: apart from Current, all
  // must have their default values.
  EXPECT_EQ(json(*c).dump(), json(core::UpdateCheck{.Current = "2.0.0"}).dump());
}

TEST_F(PanelUpdates, ACheckComparesTheOfferWithTheOpenDevice) {
  const auto pkg = signedPackage("2.1.0");
  be.check = [&](const core::Context&, const core::Source& s) -> core::Result<online::Manifest> {
    EXPECT_EQ(s.Repository, "https://updates.example.test");
    return catalog(pkg, "2.1.0", "2.1.0");
  };
  // The panel firmware is behind the offer (2.0.5 against 2.1.0) while the module is level with it
  // (2.1.0). One outdated part is enough to make FwNewer true.
  open("2.0.5", "2.1.0");
  auto c = panel().CheckUpdates("2.0.0");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->PanelNewer);
  EXPECT_FALSE(c->ModuleNewer);
  EXPECT_TRUE(c->FwNewer);
  EXPECT_FALSE(c->FwLoaded);
  EXPECT_EQ(c->FwVersion, "2.1.0");
  EXPECT_EQ(c->FwNotes, "release notes");  // the artifact has none
  EXPECT_EQ(c->FwSize, int64_t(pkg.size()));
  EXPECT_TRUE(c->AppNewer);
  EXPECT_EQ(c->AppVersion, "2.0.1");
  EXPECT_EQ(c->AppPage, "https://example.test/download");

  ASSERT_TRUE(panel().LoadPackage("NX7-System-2.1.0.vlm", pkg));
  // The loaded package has the very bytes the catalog was built from, hence FwLoaded. The app
  // version now equals the offered 2.0.1, and an equal version is not newer.
  c = panel().CheckUpdates("2.0.1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->FwLoaded);
  EXPECT_FALSE(c->AppNewer);
}

TEST_F(PanelUpdates, AnOlderCheckThatFinishesLastIsSuperseded) {
  std::promise<void> firstEntered, release;
  auto released = release.get_future().share();
  std::atomic<int> n{0};
  be.check = [&](const core::Context&, const core::Source&) -> core::Result<online::Manifest> {
    // Only the first call blocks. The second returns at once and so finishes ahead of the check
    // that started before it.
    if (n++ == 0) {
      firstEntered.set_value();
      released.wait();
    }
    return catalog("x");
  };
  auto first = std::async(std::launch::async, [&] { return panel().CheckUpdates("2.0.0"); });
  // Waiting here ensures that the first check is under way before the second starts. It also means
  // the worker thread has finished creating the Panel before this thread calls panel().
  firstEntered.get_future().wait();
  EXPECT_TRUE(panel().CheckUpdates("2.0.0"));
  release.set_value();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update check superseded");

  // A source change during a check supersedes it too.
  std::promise<void> entered2, release2;
  auto released2 = release2.get_future().share();
  // A promise can be set once and throws on a second set_value, so this hook serves a single
  // check.
  be.check = [&](const core::Context&, const core::Source&) -> core::Result<online::Manifest> {
    entered2.set_value();
    released2.wait();
    return catalog("x");
  };
  auto third = std::async(std::launch::async, [&] { return panel().CheckUpdates("2.0.0"); });
  entered2.get_future().wait();
  ASSERT_TRUE(panel().SetUpdateSource({"https://other.example.test", "production"}));
  release2.set_value();
  auto r3 = third.get();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "update check superseded");
}

TEST_F(PanelUpdates, DownloadLoadsCachesAndLoadsFromTheCacheNextTime) {
  auto none = panel().DownloadUpdate(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "check for updates first");

  const auto pkg = signedPackage("2.1.0");
  be.check = [&](const core::Context&, const core::Source&) -> core::Result<online::Manifest> {
    return catalog(pkg);
  };
  std::vector<std::pair<int64_t, int64_t>> seen;
  be.download = [&](const core::Context&, const core::Source&, const std::string& location,
                    const online::Client::Progress& progress) -> core::Result<std::string> {
    EXPECT_EQ(location, "NX7-System-2.1.0.vlm");
    // The second download passes a null callback, so the hook must test progress before calling
    // it.
    if (progress) progress(int64_t(pkg.size()), int64_t(pkg.size()));
    return pkg;
  };
  ASSERT_TRUE(panel().CheckUpdates("2.0.0"));
  auto v = panel().DownloadUpdate([&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Name, "NX7-System-2.1.0.vlm");
  EXPECT_EQ(seen.size(), 1u);
  // The cache file is named after the SHA-256 of the package, not after its display name.
  auto cached = dir / "downloads" / (core::sha256Hex(pkg) + ".vlm");
  EXPECT_EQ(core::readFile(cached).value_or(""), pkg);

  // No new check is needed: the offer from the earlier one still stands after a download.
  auto again = panel().DownloadUpdate(nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(be.downloads.load(), 1);  // no network use

  // A cached file that no longer matches is fetched again.
  ASSERT_TRUE(core::writeOwnerFile(cached, pkg.substr(0, pkg.size() - 1) + "x"));
  // The altered copy has the same length as the package, so its size gives nothing away and the
  // hash has to expose it.
  ASSERT_TRUE(panel().DownloadUpdate(nullptr));
  EXPECT_EQ(be.downloads.load(), 2);
}

TEST_F(PanelUpdates, ADamagedDownloadIsNeitherLoadedNorCached) {
  const auto pkg = signedPackage("2.1.0");
  be.check = [&](const core::Context&, const core::Source&) -> core::Result<online::Manifest> {
    return catalog(pkg);
  };
  std::string served = pkg;
  // Flipping one bit keeps the size right and makes the hash wrong.
  served[600] ^= 1;
  be.download = [&](const core::Context&, const core::Source&, const std::string&,
                    const online::Client::Progress&) -> core::Result<std::string> { return served; };
  ASSERT_TRUE(panel().CheckUpdates("2.0.0"));
  auto v = panel().DownloadUpdate(nullptr);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "the download is damaged (size or SHA-256 does not match the release information); nothing was loaded");
  EXPECT_FALSE(panel().Package());
  EXPECT_FALSE(fs::exists(dir / "downloads" / (core::sha256Hex(pkg) + ".vlm")));

  // The hash matches but the package does not prove: its error, nothing cached.
  be.keys.clear();
  // The hook returns served by reference, so it now delivers the intact bytes. Size and hash pass,
  // and the load fails because the backend no longer offers a key.
  served = pkg;
  auto r = panel().DownloadUpdate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "downloads" / (core::sha256Hex(pkg) + ".vlm")));
}

TEST_F(PanelUpdates, UpdateFilesBehindLinksAreNotFollowed) {
  // This folder lies beside dir, not in it, so TearDown does not remove it and the test does so
  // itself at the end.
  const fs::path outside = dir.string() + "-outside";
  fs::create_directories(outside);
  const auto pkg = signedPackage("2.1.0");
  be.check = [&](const core::Context&, const core::Source&) -> core::Result<online::Manifest> { return catalog(pkg); };
  be.download = [&](const core::Context&, const core::Source&, const std::string&,
                    const online::Client::Progress&) -> core::Result<std::string> { return pkg; };
  const std::string cacheName = core::sha256Hex(pkg) + ".vlm";
  ASSERT_TRUE(core::makeOwnerDir(dir / "downloads"));
  ASSERT_TRUE(core::writeOwnerFile(outside / "source.json", R"({"repository":"https://mirror.example.test","channel":"beta"})"));
  // Both link targets hold valid content, the cache file even the right bytes. A refusal can
  // therefore come only from the link, not from a content check.
  ASSERT_TRUE(core::writeOwnerFile(outside / cacheName, pkg));
  fs::create_symlink(outside / "source.json", dir / "update-source.json");
  fs::create_symlink(outside / cacheName, dir / "downloads" / cacheName);

  // The first call of panel() comes after the links are made, because the source is read when the
  // Panel starts.
  EXPECT_EQ(panel().UpdateSource().Repository, "https://updates.example.test");
  auto logs = ev.of("log");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "warn Could not load update settings. Using the production repository."),
            logs.end());
  ASSERT_TRUE(panel().CheckUpdates("2.0.0"));
  ASSERT_TRUE(panel().DownloadUpdate(nullptr));
  EXPECT_EQ(be.downloads.load(), 1);  // the linked cache file was not taken

  // A linked downloads folder is not written into.
  fs::remove_all(dir / "downloads");
  // With the old target gone, a file of that name can reappear only if the download is written
  // through the link.
  fs::remove(outside / cacheName);
  fs::create_symlink(outside, dir / "downloads");
  // The download still succeeds; being unable to cache it is no reason to fail.
  ASSERT_TRUE(panel().DownloadUpdate(nullptr));
  EXPECT_FALSE(fs::exists(outside / cacheName));
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A source on the simulated update server, proven with the test key.
class ReplayedCatalogs : public PanelUpdates {
 protected:
  void SetUp() override {
    auto s = sim::UpdateServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // The client trusts the server's own CA certificate and the test public key, so the TLS
    // connection and the catalog signature are checked by the real code.
    client.emplace(online::HttpSettings{.userAgent = "test", .extraCA = server->caPem()},
                   sysbundle::KeyStore{{}, {testkeys::publicKey()}});
    be.check = [this](const core::Context& ctx, const core::Source& src) { return client->Check(ctx, src); };
  }
  void TearDown() override {
    // The Panel must be gone before the server stops and before client is destroyed, since
    // be.check reaches client through this fixture. The server is null if it failed to start.
    PanelUpdates::TearDown();
    if (server) server->Stop();
  }
  // What a mirror serves in the channel's folder: a catalog of that sequence.
  void serve(int64_t sequence, const std::string& channel = "production") {
    // The size and hash describe no real file, because no test here gets as far as fetching one.
    // The sequence also shows in the release name: 7 gives "NX7 2.1.7".
    pack::CatalogInfo c;
    c.channel = channel;
    c.release = "NX7 2.1." + std::to_string(sequence);
    c.sequence = sequence;
    c.url = "NX7-System-2.1.0.vlm";
    c.size = 4096;
    c.sha256 = std::string(64, 'a');
    c.nx7Version = "2.1.0";
    c.espVersion = "2.1.0";
    const std::string json = pack::CatalogJson(c);
    const std::string folder = "/nx7/firmware/" + channel + "/";
    server->put(folder + "manifest.json", json);
    // The signature covers the exact text served as manifest.json, so both must be replaced
    // together.
    server->put(folder + "manifest.json.sig",
                pack::Sign(json, testkeys::readFile(testkeys::folder() / "vlm-nx7-test-1.pem"), testkeys::kTestKeyID));
  }
  core::Result<core::UpdateCheck> check() { return panel().CheckUpdates("2.0.0"); }

  std::unique_ptr<sim::UpdateServer> server;
  std::optional<backend::UpdateServer> client;
};

TEST_F(ReplayedCatalogs, AnOlderCatalogThanOneAlreadySeenIsRefused) {
  ASSERT_TRUE(panel().SetUpdateSource({server->url(), "production"}));
  serve(7);
  ASSERT_TRUE(check());
  serve(7);  // the same release again
  ASSERT_TRUE(check());

  serve(5);  // a mirror replays an older catalog
  auto old = check();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "this release information is older than the one already seen (sequence 5 < 7)");
  // The refusal also withdraws the offer that the checks of sequence 7 had made, so there is
  // nothing to download.
  auto none = panel().DownloadUpdate(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "check for updates first");

  // Remembered across starts.
  p.reset();
  // The new Panel knows the 7 from its folder, and the refused 5 has not lowered it.
  old = check();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "this release information is older than the one already seen (sequence 5 < 7)");
  serve(8);
  ASSERT_TRUE(check());
  // Sequence 7 was accepted before, but 8 has since raised the mark.
  serve(7);
  old = check();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "this release information is older than the one already seen (sequence 7 < 8)");

  // Another source starts afresh.
  ASSERT_TRUE(panel().SetUpdateSource({server->url(), "beta"}));
  // The URL is the same and only the channel differs, yet 1 is accepted after 8: the mark belongs
  // to repository and channel together.
  serve(1, "beta");
  EXPECT_TRUE(check());
  p.reset();
  // The restarted Panel must also have kept the beta channel, as production still serves 7 and
  // would be refused against 8.
  EXPECT_TRUE(check());
}

}  // namespace
}  // namespace nx7::panel
