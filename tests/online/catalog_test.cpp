// The catalog's JSON and the rules a proven catalog must meet, without a network.
#include <gtest/gtest.h>

#include "online/online.h"

namespace nx7::online {
namespace {

const std::string kBase = "https://127.0.0.1:8443/nx7/firmware/production/";
// It has the form of a SHA-256 in hex, 64 lower-case digits. These tests check only that form, so
// it need not belong to a file.
const std::string kSha = std::string(64, 'a');

// A firmware artifact in the package format; `extra` is spliced in as further members.
std::string firmwareArtifact(const std::string& extra = "", const std::string& url = "nx7-2.1.0.vlm",
                             const std::string& versions = R"({"nx7":"2.1.0","esp":"2.1.0"})") {
  // The extra text is placed right before the closing brace, so it must begin with its own comma.
  // It can also override a member above it, since the decoder takes the last one. The versions are
  // raw JSON, not a quoted text.
  return R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":")" + url + R"(","size":4096,"sha256":")" + kSha +
         R"(","versions":)" + versions + extra + "}";
}

// The artifacts are a comma-separated list of JSON objects and may be empty. Channel and product
// go between quotes without escaping, so special characters must arrive already escaped. The
// schema is written as a bare number.
std::string catalog(const std::string& artifacts, const std::string& channel = "production",
                    const std::string& product = "vlm-nx7", const std::string& schema = "1") {
  return R"({"schema":)" + schema + R"(,"product":")" + product + R"(","channel":")" + channel +
         R"(","release":{"sequence":7,"version":"2.1.0","notes":"fixes","artifacts":[)" + artifacts + "]}}";
}

Manifest decoded(const std::string& json) {
  auto m = DecodeManifest(json);
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // an empty manifest is returned for the test to carry on with.
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Manifest{};
}

TEST(DecodeManifest, ReadsEveryMemberWithoutRegardToCaseAndIgnoresUnknownOnes) {
  // The unknown members have different shapes (a list with a nested null, a boolean, a text) to
  // show that they are skipped without any type check.
  const auto m = decoded(R"({
    "SCHEMA": 1, "Product": "vlm-nx7", "channel": "beta", "mirror": [1, {"x": null}],
    "Release": {"Sequence": 9007199254740993, "VERSION": "2.1.0", "notes": "n", "extra": true,
      "artifacts": [
        {"os": "windows", "ARCH": "amd64", "kind": "installer", "url": "setup.exe", "size": 123,
         "sha256": "ab", "Bundle_ID": "0f8f", "version": "2.0.1", "notes": "i", "Hardware": {"min": 1, "MAX": 2, "rev": "x"},
         "versions": {"nx7": "2.1.0", "esp": "2.0.9", "other": "x"}, "format": "f", "signed-by": "nobody"}
      ]}})");
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Product, "vlm-nx7");
  EXPECT_EQ(m.Channel, "beta");
  // This is 2^53 + 1, which a double cannot hold: read through floating point it would come back
  // as 9007199254740992.
  EXPECT_EQ(m.Release.Sequence, 9007199254740993);
  EXPECT_EQ(m.Release.Version, "2.1.0");
  // Must stop the test when it fails, because the next line takes the first element.
  ASSERT_EQ(m.Release.Artifacts.size(), 1u);
  const auto& a = m.Release.Artifacts[0];
  EXPECT_EQ(a.OS, "windows");
  EXPECT_EQ(a.Arch, "amd64");
  EXPECT_EQ(a.Kind, "installer");
  EXPECT_EQ(a.URL, "setup.exe");
  EXPECT_EQ(a.Size, 123);
  EXPECT_EQ(a.SHA256, "ab");
  EXPECT_EQ(a.BundleID, "0f8f");
  EXPECT_EQ(a.Format, "f");
  EXPECT_EQ(a.Version, "2.0.1");
  EXPECT_EQ(a.Notes, "i");
  // The hardware keys "min" and "MAX" are matched without regard to case and stored as "Min" and
  // "Max". The unknown "rev" is dropped, although its text value would be a type error for a known
  // key.
  EXPECT_EQ(a.Hardware, (std::map<std::string, int64_t>{{"Min", 1}, {"Max", 2}}));
  // Version keys are taken as written.
  EXPECT_EQ(a.Versions, (std::map<std::string, std::string>{{"nx7", "2.1.0"}, {"esp", "2.0.9"}, {"other", "x"}}));
}

// Position decides, not the better spelling: "PRODUCT" comes later and beats the exact "product".
// A null leaves what was there, so the schema stays 1 and the channel stays empty.
TEST(DecodeManifest, TheLastOfTwoMembersThatDifferOnlyInCaseWinsAndNullChangesNothing) {
  const auto m = decoded(R"({"product":"a","PRODUCT":"b","schema":1,"Schema":null,"channel":null})");
  EXPECT_EQ(m.Product, "b");
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Channel, "");
}

TEST(DecodeManifest, WrongTypesAndBadJsonAreUnreadable) {
  // Type errors name the path to the member, with list indexes counted from 0, so the text after
  // "{}" is artifact [1]. Syntax errors give a byte counted from 1: in {"schema":1,} the brace
  // after the comma is byte 13. An integer must be written as one, so 1.0 is refused, and
  // 9223372036854775808 is one above the largest 64-bit value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema":"1"})", R"("schema" must be an integer)"},
      {R"({"schema":1.0})", R"("schema" must be an integer)"},
      {R"({"schema":9223372036854775808})", R"("schema" must be an integer)"},
      {R"({"product":7})", R"("product" must be a text)"},
      {R"({"release":[]})", R"("release" must be an object)"},
      {R"({"release":{"sequence":true}})", R"("release"."sequence" must be an integer)"},
      {R"({"release":{"artifacts":{}}})", R"("release"."artifacts" must be a list)"},
      {R"({"release":{"artifacts":[{},"x"]}})", R"("release"."artifacts"[1] must be an object)"},
      {R"({"release":{"artifacts":[{"size":"4096"}]}})", R"("release"."artifacts"[0]."size" must be an integer)"},
      {R"({"release":{"artifacts":[{"versions":{"nx7":2}}]}})",
       R"("release"."artifacts"[0]."versions"."nx7" must be a text)"},
      {R"({"release":{"artifacts":[{"versions":"2.1"}]}})", R"("release"."artifacts"[0]."versions" must be an object)"},
      {R"({"release":{"artifacts":[{"hardware":{"Min":"1"}}]}})",
       R"("release"."artifacts"[0]."hardware"."Min" must be an integer)"},
      {R"([1,2])", "the catalog must be an object"},
      {R"("text")", "the catalog must be an object"},
      {R"({"schema":1,})", "invalid JSON at byte 13"},
      {R"({"schema":1} x)", "invalid JSON at byte 14"},
      {"", "invalid JSON at byte 1"},
  };
  for (const auto& [json, why] : cases) {
    const auto m = DecodeManifest(json);
    ASSERT_FALSE(m) << json;
    EXPECT_EQ(m.error().message(), "release information unreadable: " + why) << json;
  }
}

// Schema and product share one error text, and the channel has its own that shows both sides. The
// channel is compared exactly, so "Production" does not match. Members left out of the JSON count
// as schema 0 and an empty product and are refused like wrong ones.
TEST(ReadCatalog, HoldsTheCatalogToSchemaProductAndChannel) {
  // In the last row the JSON escapes decode to a real line break and a quote. The message shows
  // them escaped again, so catalog text cannot break the line or end the quoted part early.
  const std::pair<std::string, std::string> cases[] = {
      {catalog("", "production", "vlm-nx7", "2"), R"(release information has an unknown format (schema 2, product "vlm-nx7"))"},
      {catalog("", "production", "vlm-nx7-control-panel"),
       R"(release information has an unknown format (schema 1, product "vlm-nx7-control-panel"))"},
      {R"({"channel":"production"})", R"(release information has an unknown format (schema 0, product ""))"},
      {catalog("", "beta"), R"(signed catalog channel "beta" differs from selected channel "production")"},
      {catalog("", "Production"), R"(signed catalog channel "Production" differs from selected channel "production")"},
      {catalog("", "production", R"(vlm-nx7\n\"x)"),
       R"(release information has an unknown format (schema 1, product "vlm-nx7\n\"x"))"},
  };
  for (const auto& [json, want] : cases) {
    const auto m = ReadCatalog(json, kFirmwareProduct, "production");
    ASSERT_FALSE(m) << json;
    EXPECT_EQ(m.error().message(), want);
  }
  // A catalog without artifacts is accepted at this stage; rules for single artifacts belong to
  // CheckFirmware.
  EXPECT_TRUE(ReadCatalog(catalog(""), kFirmwareProduct, "production"));
  // A long product is shown as a short excerpt.
  const auto m = ReadCatalog(catalog("", "production", std::string(3000, 'p')), kFirmwareProduct, "production");
  ASSERT_FALSE(m);
  EXPECT_LT(m.error().message().size(), 200u);
}

TEST(CheckFirmware, HoldsThePackageArtifactToItsRules) {
  const std::string versions = "release information: invalid firmware versions";
  const std::string sizeSum = "release information: invalid firmware size or checksum";
  // Everything but the size is valid, so a refusal can only come from the size. It is inserted as
  // a bare number, which also allows a negative one.
  const auto withSize = [](const std::string& size) {
    return R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"a.vlm","sha256":")" + kSha +
           R"(","versions":{"nx7":"2.1.0","esp":"2.1.0"},"size":)" + size + "}";
  };
  // The same idea for the checksum: the size 4096 lies well inside the limits, so only the digest
  // can cause the shared "size or checksum" error.
  const auto withSha = [](const std::string& sha) {
    return R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"a.vlm","size":4096,"sha256":")" + sha +
           R"(","versions":{"nx7":"2.1.0","esp":"2.1.0"}})";
  };
  // Its location would break the file name rule, and so would the "?" of the control panel below.
  // Both are accepted in the rows because only firmware in the package format is held to these
  // rules.
  const std::string other = R"({"kind":"firmware","format":"vlm-nx7-system-v0","url":"../x"})";
  const std::string panel = R"({"kind":"control-panel","url":"?"})";
  struct Case {
    std::string artifacts;
    std::string want;  // empty: accepted
  };
  // The limits are tested from both sides: sizes 1536 to 8388608 pass, a version may have 31
  // characters but not 32, and a file name 96 including ".vlm" (92 + 4) but not 97. A catalog
  // without a package passes, two packages do not. The second ambiguous row also has a bad file
  // name in its first package, which shows that packages are counted before names are checked.
  const Case cases[] = {
      {"", ""},
      {other + "," + panel, ""},
      {firmwareArtifact(), ""},
      {other + "," + firmwareArtifact(), ""},
      {firmwareArtifact() + "," + firmwareArtifact(), "release information is ambiguous (several firmware packages)"},
      {firmwareArtifact(",\"url\":\"../x\"") + "," + firmwareArtifact(),
       "release information is ambiguous (several firmware packages)"},
      {firmwareArtifact("", "a.vlm", R"({"nx7":"2.1.0"})"), versions},
      {firmwareArtifact("", "a.vlm", R"({"esp":"2.1.0"})"), versions},
      {firmwareArtifact("", "a.vlm", R"({"nx7":"v2.1.0","esp":"2.1.0"})"), versions},
      {firmwareArtifact("", "a.vlm", R"({"nx7":"2.1.0","esp":"2.1.0+x"})"), versions},
      {firmwareArtifact("", "a.vlm", R"({"nx7":"2.1.0","esp":"2.1.0 "})"), versions},
      {firmwareArtifact("", "a.vlm", R"({"nx7":")" + std::string(31, '1') + R"(","esp":"2.1.0-rc.1"})"), ""},
      {firmwareArtifact("", "a.vlm", R"({"nx7":")" + std::string(32, '1') + R"(","esp":"2.1.0"})"), versions},
      {withSize("1535"), sizeSum},
      {withSize("1536"), ""},
      {withSize("8388608"), ""},
      {withSize("8388609"), sizeSum},
      {withSize("-4096"), sizeSum},
      {withSha(std::string(64, 'A')), sizeSum},
      {withSha(std::string(63, 'a')), sizeSum},
      {withSha(std::string(65, 'a')), sizeSum},
      {withSha(std::string(63, 'a') + "g"), sizeSum},
      {firmwareArtifact("", "nx7_2-1.0.vlm"), ""},
      {firmwareArtifact("", std::string(92, 'f') + ".vlm"), ""},
      {firmwareArtifact("", std::string(93, 'f') + ".vlm"), "release information: invalid firmware file name \"" +
                                                                 std::string(64, 'f') + "\"…"},
      {firmwareArtifact("", "nx7.bin"), "release information: invalid firmware file name \"nx7.bin\""},
      {firmwareArtifact("", ".nx7.vlm"), "release information: invalid firmware file name \".nx7.vlm\""},
      {firmwareArtifact("", "nx7..vlm"), "release information: invalid firmware file name \"nx7..vlm\""},
      {firmwareArtifact("", "a..b.vlm"), "release information: invalid firmware file name \"a..b.vlm\""},
      {firmwareArtifact("", "fw/nx7.vlm"), "release information: invalid firmware file name \"fw/nx7.vlm\""},
      {firmwareArtifact("", "nx7.vlm?x"), "release information: invalid firmware file name \"nx7.vlm?x\""},
      {firmwareArtifact("", ".vlm"), "release information: invalid firmware file name \".vlm\""},
  };
  for (const auto& c : cases) {
    // Each row has to decode cleanly first, so what follows tests the artifact rules and not the
    // JSON reader.
    const auto m = decoded(catalog(c.artifacts));
    const auto r = CheckFirmware(m, kBase);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.artifacts << " " << r.error().message();
    } else {
      // Needed before the next line, since an error may only be read from a result that has one.
      ASSERT_FALSE(r) << c.artifacts;
      EXPECT_EQ(r.error().message(), c.want) << c.artifacts;
    }
  }
}

TEST(Artifacts, FirmwareVersionFirmwareAndControlPanelPickTheirArtifact) {
  Artifact a;
  a.Version = "2.0.0";
  EXPECT_EQ(FirmwareVersion(a), "2.0.0");
  // An entry that exists but is empty counts as not given, so the artifact's own version is still
  // used. Once it holds a text, it takes precedence over that version.
  a.Versions["nx7"] = "";
  EXPECT_EQ(FirmwareVersion(a), "2.0.0");
  a.Versions["nx7"] = "2.1.0";
  EXPECT_EQ(FirmwareVersion(a), "2.1.0");

  // The locations serve as markers for the position in the list. Firmware needs both kind and
  // format to match, so it passes over "0" and returns "2". Both lookups take the first match and
  // do not object to a second one; rejecting two packages is left to CheckFirmware.
  const auto m = decoded(catalog(R"({"kind":"firmware","format":"other","url":"0"},)"
                                 R"({"kind":"control-panel","url":"1"},)"
                                 R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"2"},)"
                                 R"({"kind":"control-panel","url":"3"},)"
                                 R"({"kind":"firmware","format":"vlm-nx7-system-v1","url":"4"})"));
  ASSERT_NE(Firmware(m), nullptr);
  EXPECT_EQ(Firmware(m)->URL, "2");
  ASSERT_NE(ControlPanel(m), nullptr);
  EXPECT_EQ(ControlPanel(m)->URL, "1");
  // An artifact of another kind is no substitute: both lookups return a null pointer, which
  // callers have to test before use.
  const auto none = decoded(catalog(R"({"kind":"installer"})"));
  EXPECT_EQ(Firmware(none), nullptr);
  EXPECT_EQ(ControlPanel(none), nullptr);
}

}  // namespace
}  // namespace nx7::online
