// The desktop catalog's installer for the running platform, chosen without a network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "online/online.h"
#include "online_fixture.h"

namespace nx7::online {
namespace {

// Ends in a slash because the expected addresses are formed by appending the artifact's file name
// directly.
const std::string kBase = "https://127.0.0.1:8443/nx7/control-panel/production/";
// 64 lower-case digits, the accepted form of a SHA-256; cases below refuse the same length in
// upper case and a text one character shorter.
const std::string kSha = std::string(64, 'c');

// Valid in all its defaults, so a case can spoil a single field and know the cause of a refusal.
// Version and Notes hold text that differs from the release's, which exposes a result that takes
// them from the artifact.
Artifact installer(std::string os, std::string arch, std::string url = "NX7-ControlPanel.AppImage") {
  Artifact a;
  a.Kind = "installer";
  a.OS = std::move(os);
  a.Arch = std::move(arch);
  a.URL = std::move(url);
  a.Size = 4096;
  a.SHA256 = kSha;
  a.Version = "artifact's own";
  a.Notes = "artifact's own";
  return a;
}

Manifest release(std::vector<Artifact> artifacts, std::string version = "2.1.0") {
  Manifest m;
  m.Schema = 1;
  m.Product = "vlm-nx7-control-panel";
  m.Channel = "production";
  m.Release.Version = std::move(version);
  m.Release.Notes = "steadier cover motion";
  m.Release.Artifacts = std::move(artifacts);
  return m;
}

// Three outcomes are expressed: an address, a success without an installer (no url and an empty
// error), or a failure. When error is set the loop never looks at url.
struct Case {
  const char* name;
  Manifest m;
  const char* os;
  const char* arch;
  std::optional<std::string> url;  // the chosen installer's address; none: no installer
  std::string error;               // "" unless the choice fails
};

// Works on its own copy and returns it, so a case can alter an artifact inside the initializer
// list. The plain function pointer accepts only lambdas without captures.
Artifact with(Artifact a, void (*change)(Artifact&)) {
  change(a);
  return a;
}

TEST(DesktopInstaller, ChoosesTheOneInstallerOfThePlatform) {
  const std::string ambiguous = "invalid or ambiguous desktop installer for linux/amd64";
  Artifact firmware = installer("linux", "amd64", "fw.vlm");
  firmware.Kind = "firmware";
  // Artifacts are first narrowed by kind and platform, and only the matches are judged: a Windows
  // entry of size 0 does no harm to linux/amd64, while the same fault in the Linux entry fails the
  // choice. No match is a success without a value. Two matches fail even when they are identical,
  // with the same message as a single invalid one.
  const std::vector<Case> cases = {
      {"the platform's own among others",
       release({installer("windows", "amd64", "setup.exe"), installer("linux", "arm64", "arm.AppImage"),
                installer("linux", "amd64"), firmware}),
       "linux", "amd64", kBase + "NX7-ControlPanel.AppImage", ""},
      {"none for this architecture", release({installer("linux", "arm64")}), "linux", "amd64", std::nullopt, ""},
      {"another kind for this platform", release({firmware}), "linux", "amd64", std::nullopt, ""},
      {"no artifacts", release({}), "linux", "amd64", std::nullopt, ""},
      {"two for this platform", release({installer("linux", "amd64", "a.AppImage"), installer("linux", "amd64", "b.AppImage")}),
       "linux", "amd64", std::nullopt, ambiguous},
      {"two equal ones", release({installer("linux", "amd64"), installer("linux", "amd64")}), "linux", "amd64",
       std::nullopt, ambiguous},
      {"universal is no linux architecture", release({installer("linux", "universal")}), "linux", "amd64",
       std::nullopt, ""},
      {"universal serves darwin", release({installer("darwin", "universal", "p.dmg")}), "darwin", "arm64",
       kBase + "p.dmg", ""},
      {"empty location", release({installer("linux", "amd64", "")}), "linux", "amd64", std::nullopt, ambiguous},
      {"location outside the folder", release({installer("linux", "amd64", "../firmware/x.AppImage")}), "linux",
       "amd64", std::nullopt, ambiguous},
      {"absolute location", release({installer("linux", "amd64", "https://elsewhere.test/x.AppImage")}), "linux",
       "amd64", std::nullopt, ambiguous},
      {"size 0", release({with(installer("linux", "amd64"), [](Artifact& a) { a.Size = 0; })}), "linux", "amd64",
       std::nullopt, ambiguous},
      {"upper-case hash", release({with(installer("linux", "amd64"), [](Artifact& a) { a.SHA256 = std::string(64, 'C'); })}),
       "linux", "amd64", std::nullopt, ambiguous},
      {"short hash", release({with(installer("linux", "amd64"), [](Artifact& a) { a.SHA256.pop_back(); })}), "linux",
       "amd64", std::nullopt, ambiguous},
      {"release version not starting with a digit", release({installer("linux", "amd64")}, "v2.1.0"), "linux",
       "amd64", std::nullopt, ambiguous},
      {"release version of 32 characters", release({installer("linux", "amd64")}, "2" + std::string(31, '0')),
       "linux", "amd64", std::nullopt, ambiguous},
      {"an invalid one of another platform is ignored",
       release({with(installer("windows", "amd64"), [](Artifact& a) { a.Size = 0; }), installer("linux", "amd64")}),
       "linux", "amd64", kBase + "NX7-ControlPanel.AppImage", ""},
  };
  for (const auto& c : cases) {
    // Names the case in failure output, since an ASSERT below ends the whole test and leaves the
    // remaining cases unrun.
    SCOPED_TRACE(c.name);
    auto r = DesktopInstaller(c.m, kBase, c.os, c.arch);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // The platform in the message is rebuilt from the case's own os and arch, so the shared
      // constant serves as a marker here.
      EXPECT_EQ(r.error().message(), c.error == ambiguous ? "invalid or ambiguous desktop installer for " +
                                                                std::string(c.os) + "/" + c.arch
                                                          : c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), c.url.has_value());
    // With no installer expected, and none present by the check above, there is nothing to
    // dereference.
    if (!c.url) continue;
    EXPECT_EQ((*r)->URL, *c.url);
    // Version and notes are the release's, not the artifact's.
    EXPECT_EQ((*r)->Version, c.m.Release.Version);
    EXPECT_EQ((*r)->Notes, "steadier cover motion");
  }
}

// Over the simulated server: the desktop folder's own signed catalog.
class DesktopClient : public testing::OnlineTest {
 protected:
  // The base SetUp runs first, so nothing it sets can replace the folder chosen here.
  void SetUp() override {
    OnlineTest::SetUp();
    folder = "/nx7/control-panel/production/";
  }
  // Builds a new Client for each call from the fixture's shared http object, so the test keeps no
  // Client across a change of the published catalog.
  Client desktop() { return http->For(source, "control-panel", keys()); }
};

TEST_F(DesktopClient, AbsentCatalogIsNoInstallerAndAPublishedOneIsResolved) {
  // Must run before anything is published: a missing catalog is expected to be a success with an
  // empty optional, not an error.
  auto none = desktop().Desktop(ctx, "linux", "amd64");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  publish(R"({"Schema":1,"product":"vlm-nx7-control-panel","channel":"production","release":{"sequence":4,)"
          R"("version":"2.1.0","notes":"n","artifacts":[{"kind":"installer","os":"linux","arch":"amd64",)"
          R"("url":"NX7-ControlPanel-2.1.0.AppImage","size":77,"sha256":")" + kSha + R"("}]}})");
  // The catalog just published spells its first key with a capital S and is still accepted.
  auto r = desktop().Desktop(ctx, "linux", "amd64");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // The relative file name is resolved against the simulated server's address and this folder, so
  // the expected value is built from both at run time.
  EXPECT_EQ((*r)->URL, server->url() + folder + "NX7-ControlPanel-2.1.0.AppImage");
  EXPECT_EQ((*r)->Version, "2.1.0");
  // The firmware catalog's product in this folder is refused, as any other.
  publish(R"({"schema":1,"product":"vlm-nx7","channel":"production","release":{}})");
  auto wrong = desktop().Desktop(ctx, "linux", "amd64");
  ASSERT_FALSE(wrong);
  // The schema is right and the release is empty, yet the message speaks of the product: the
  // format is checked before the release's contents.
  EXPECT_EQ(wrong.error().message(), R"(release information has an unknown format (schema 1, product "vlm-nx7"))");
}

}  // namespace
}  // namespace nx7::online
