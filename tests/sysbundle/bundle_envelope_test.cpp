// The component envelopes for the Wi-Fi module, and the JSON form of a bundle.
#include <gtest/gtest.h>

#include "sysbundle/bundle_fixture.h"

namespace nx7::sysbundle {
namespace {

using namespace fixture;

// Parses packages built from recipes and checks what is made of the resulting Bundle: the
// envelopes of Envelope and EnvelopeV2, and its JSON form. For the layout test, expected() puts
// the envelope together a second time from manifest, signature and applications, with le32 writing
// the sizes low byte first, so that 8192 becomes 00 20 00 00. Through kVersions each layout and
// refusal case runs against both versions. The JSON test compares member names, their order and
// selected values.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Keeps the package bytes alive beside the bundle, whose image data are views and not copies.
struct Parsed {
  std::string bytes;
  Bundle bundle;
};
Parsed parsed(const Recipe& r) {
  Parsed p{r.build(), {}};
  auto b = Parse(p.bytes, testStore());
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed parse
  // throws, which gtest reports as a failure of the calling test.
  if (!b) throw std::runtime_error(b.error().message());
  p.bundle = *b;
  return p;
}

// The manifest, and the signature for version 2, then the selected applications.
std::string expected(int version, const Bundle& b, unsigned flags, std::string_view panel, std::string_view module) {
  std::string out = version == 1 ? "N7C1" : "N7C2";
  out += le32(uint32_t(b.Manifest.size()));
  out += char(flags);
  // Both headers come to 16 bytes: mark, manifest size and flags take 9, then version 1 pads with
  // 7 zeros, while version 2 has 3 zeros and the 4-byte signature size.
  if (version == 1) {
    out.append(7, '\0');
  } else {
    out.append(3, '\0');
    out += le32(uint32_t(b.Signature.size()));
  }
  out += b.Manifest;
  if (version == 2) out += b.Signature;
  // Bit 1 selects the panel application and bit 2 the module application, so 3 gives both, in this
  // order.
  if (flags & 1) out += panel;
  if (flags & 2) out += module;
  return out;
}

using Maker = core::Result<std::string> (*)(const Bundle&, unsigned);
const struct {
  int version;
  Maker make;
} kVersions[] = {{1, &Envelope}, {2, &EnvelopeV2}};

TEST(BundleEnvelope, LayoutOfBothVersions) {
  const Parsed system = parsed({});
  const Parsed wifi = parsed({.info = wifiInfo()});
  Bundle noModuleApp = system.bundle;
  // The panel's application has the role "rp-application", so this exact match leaves it in place.
  std::erase_if(noModuleApp.Images, [](const Image& i) { return i.Role == "application"; });
  const struct {
    const char* what;
    const Bundle& bundle;
    unsigned flags;
    std::string_view panel, module;
  } cases[] = {
      {"panel", system.bundle, 1, RPApp(system.bundle), {}},
      {"module", system.bundle, 2, {}, ESPApp(system.bundle)},
      {"both", system.bundle, 3, RPApp(system.bundle), ESPApp(system.bundle)},
      {"module of a module-only package", wifi.bundle, 2, {}, ESPApp(wifi.bundle)},
      {"module asked, none there", noModuleApp, 2, {}, {}},
      {"both asked, no module application", noModuleApp, 3, RPApp(system.bundle), {}},
  };
  for (const auto& v : kVersions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(v.version) + ": " + c.what);
      const auto e = v.make(c.bundle, c.flags);
      ASSERT_TRUE(e) << e.error().message();
      // When a module application is asked for but absent, the envelope is still made, with the
      // flag set and no bytes for it. A missing panel application is refused instead, as the next
      // test shows.
      EXPECT_EQ(*e, expected(v.version, c.bundle, c.flags, c.panel, c.module));
    }
  }
  // The applications are the images' bytes, panel first.
  const auto both = Envelope(system.bundle, 3);
  ASSERT_TRUE(both);
  // Version 1 carries no signature, so the panel application starts right after the 16-byte header
  // and the manifest.
  EXPECT_EQ(both->substr(16 + system.bundle.Manifest.size(), RPApp(system.bundle).size()), RPApp(system.bundle));
  EXPECT_TRUE(both->ends_with(ESPApp(system.bundle)));
}

TEST(BundleEnvelope, Refusals) {
  const Parsed system = parsed({});
  const Parsed wifi = parsed({.info = wifiInfo()});
  // Each edit works on its own copy, so no case affects another.
  const auto with = [&](std::function<void(Bundle&)> edit) {
    Bundle b = system.bundle;
    edit(b);
    return b;
  };
  // Views of a large buffer as the applications, sized to land at the limit.
  static const std::string big(8388608, 'b');
  const auto sized = [&](size_t total, size_t extra) {
    return with([=](Bundle& b) {
      for (auto& i : b.Images) {
        if (i.Role == "rp-application") i.Data = std::string_view(big).substr(0, 4194304);
        if (i.Role == "application") {
          // The module application gets what remains of total after the header, the manifest,
          // extra and the 4194304 bytes of the panel application, so the envelope comes out at
          // exactly total bytes.
          i.Data = std::string_view(big).substr(0, total - 16 - b.Manifest.size() - extra - 4194304);
        }
      }
    });
  };
  // Version 2 also carries the signature. With extra 0 and a total of 8388608, version 1 just fits
  // while version 2 is over by the signature's length. With this length as extra, version 2 itself
  // lands on the limit.
  const size_t sig = system.bundle.Signature.size();
  const struct {
    const char* what;
    Bundle bundle;
    // Only 1, 2 and 3 are accepted. A higher bit is refused even beside valid ones, as in 7, with
    // the same message as an empty selection.
    unsigned flags;
    // Version 1 ignores the signature, so a missing or overlong one fails version 2 alone. Size
    // counts only what is selected: with flags 1 the oversized module application does no harm.
    std::string v1, v2;  // empty: accepted
  } cases[] = {
      {"flags 0", system.bundle, 0, "nothing selected", "nothing selected"},
      {"flags 4", system.bundle, 4, "nothing selected", "nothing selected"},
      {"flags 7", system.bundle, 7, "nothing selected", "nothing selected"},
      {"no manifest", with([](Bundle& b) { b.Manifest.clear(); }), 3, "invalid manifest", "invalid manifest"},
      {"a manifest of 8192 bytes", with([](Bundle& b) { b.Manifest.resize(8192, '\n'); }), 3, "", ""},
      {"a manifest of 8193 bytes", with([](Bundle& b) { b.Manifest.resize(8193, '\n'); }), 3, "invalid manifest",
       "invalid manifest"},
      {"panel asked of a module-only package", wifi.bundle, 1, "the package has no panel firmware",
       "the package has no panel firmware"},
      {"both asked of a module-only package", wifi.bundle, 3, "the package has no panel firmware",
       "the package has no panel firmware"},
      {"no signature", with([](Bundle& b) { b.Signature.clear(); }), 3, "", "the package is not signed"},
      {"a signature of 256 bytes", with([](Bundle& b) { b.Signature.resize(256, ' '); }), 3, "", ""},
      {"a signature of 257 bytes", with([](Bundle& b) { b.Signature.resize(257, ' '); }), 3, "",
       "the package is not signed"},
      {"version 1 at 8 MiB", sized(8388608, 0), 3, "", "envelope too large"},
      {"version 1 a byte above", sized(8388609, 0), 3, "envelope too large", "envelope too large"},
      {"version 2 at 8 MiB", sized(8388608, sig), 3, "", ""},
      {"version 2 a byte above", sized(8388609, sig), 3, "", "envelope too large"},
      {"the large application not asked for", sized(8388609, 0), 1, "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& v : kVersions) {
      SCOPED_TRACE(std::to_string(v.version) + ": " + c.what);
      const std::string& want = v.version == 1 ? c.v1 : c.v2;
      const auto e = v.make(c.bundle, c.flags);
      if (want.empty()) {
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a success.
        EXPECT_TRUE(e) << e.error().message();
      } else {
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), want);
      }
    }
  }
}

// Keeps the order in which the JSON object lists its members. The expected lists are not
// alphabetical, so comparing with them checks the order too.
std::vector<std::string> keysOf(const json& j) {
  std::vector<std::string> k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST(BundleJson, MembersOfTheDataModel) {
  const Parsed system = parsed({});
  const json j = system.bundle;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"product", "release", "version", "rp_version", "minimum_rp",
                                                  "minimum_esp", "rp_md5", "id", "layout", "images", "sha256"}));
  EXPECT_EQ(j["product"], "vlm-nx7-system");
  EXPECT_EQ(j["rp_md5"], system.bundle.RPMD5);
  // The hash covers the whole package as built, not one of its parts.
  EXPECT_EQ(j["sha256"], pack::Sha256Hex(system.bytes));
  ASSERT_EQ(j["images"].size(), 6u);
  const json& ota = j["images"][2];
  EXPECT_EQ(ota, (json{{"file", "ota_data_initial.bin"},
                       {"role", "ota-data"},
                       {"offset", 65536},
                       {"size", 8192},
                       {"sha256", pack::Sha256Hex(pack::OtaData())}}));

  // Panel members are left out when empty.
  const json w = parsed({.info = wifiInfo()}).bundle;
  // Seven of the eleven members remain: rp_version, minimum_rp, minimum_esp and rp_md5 are gone,
  // not written as empty strings.
  EXPECT_EQ(keysOf(w), (std::vector<std::string>{"product", "release", "version", "id", "layout", "images", "sha256"}));
  // A bundle without images gives null here, not an empty array, so a reader of the JSON has to
  // accept both null and a list.
  EXPECT_TRUE(json(Bundle{})["images"].is_null());
}

}  // namespace
}  // namespace nx7::sysbundle
