// Feeds one input to the package reader and to its parts that signatures and hashes
// would otherwise keep out of reach (the manifest text, ESP32-C3 images, the module's
// flash images, the panel application against its UF2). What must hold for any input:
// no crash, only the reader's own refusal texts, and accepted packages whose views,
// sizes, hashes and envelopes are consistent with the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "backend/sim/sim.h"
#include "core/encoding.h"
#include "sysbundle/bundle.h"
#include "sysbundle/bundle_parts.h"

namespace {

namespace sysbundle = ::nx7::sysbundle;
namespace parts = ::nx7::sysbundle::parts;

// Aborting rather than asserting keeps the check alive in builds with NDEBUG, and the fuzzer saves
// the input that led to it.
void check(bool ok) {
  if (!ok) std::abort();
}

// The lookup is by exact text, so a message added or reworded in the reader must be changed here
// too, or the first input that reaches it aborts the run. std::less<> lets a string_view be looked
// up without building a string.
const std::set<std::string, std::less<>>& texts() {
  static const std::set<std::string, std::less<>> all = {
      "Package size outside allowed range", "Truncated archive", "Invalid TAR header checksum",
      "Not a valid POSIX USTAR bundle", "Unsupported TAR entry type", "Unsupported TAR filename or path",
      "Invalid TAR filename or size", "Truncated member", "Invalid or truncated TAR padding",
      "manifest.txt is not first", "manifest.sig must follow manifest.txt", "Duplicate manifest member",
      "Duplicate firmware member", "Firmware size mismatch", "Firmware SHA-256 mismatch", "Invalid archive end",
      "Missing firmware member", "Legacy ZIP .vlm package: use the ESP32-C3 USTAR firmware package",
      std::string(sysbundle::kSignatureError),
      // manifest
      "Manifest parse error: UTF-8 and LF required", "Manifest line too long", "Manifest parse error",
      "Invalid manifest key", "Manifest value whitespace", "Duplicate manifest key", "Unsupported vlm.format",
      "Unsupported or missing vlm.auth", "Wrong product", "Missing or invalid required manifest key",
      "Invalid bundle ID", "Incompatible hardware revision", "Unsupported USB flash layout", "Invalid flash offset",
      "Invalid flash component metadata", "Invalid OTA initialization size", "Unsupported flash role",
      "Unsafe flash layout or duplicate role/member", "Application metadata mismatch", "Invalid peer compatibility",
      "Invalid combined package profile", "Invalid RP component metadata",
      // panel images
      "Invalid RP image sizes", "Invalid RP vector table", "RP MD5 mismatch", "Invalid RP UF2 block",
      "RP BIN and UF2 differ"};
  return all;
}

const std::set<std::string, std::less<>>& espTexts() {
  static const std::set<std::string, std::less<>> all = {
      "Not an ESP32-C3 application image", "Truncated ESP image", "Truncated ESP segment",
      "ESP image checksum mismatch", "ESP image digest size mismatch", "ESP image digest mismatch",
      "Unexpected ESP image trailer"};
  return all;
}

// The image messages count only behind a role prefix: "bootloader: Truncated ESP image" loses its
// first 12 characters and the rest is looked up in espTexts(), while the same text without a
// prefix is refused.
bool flashText(std::string_view m) {
  if (m == "OTA initialization must be erased bytes" || m == "Partition table does not match supported layout" ||
      m == "Required partitions missing" || m == "Application version descriptor does not match manifest") {
    return true;
  }
  for (std::string_view role : {"bootloader: ", "application: "}) {
    if (m.starts_with(role) && espTexts().contains(m.substr(role.size()))) return true;
  }
  return false;
}

// Lower case only, so a digest written with A to F fails.
bool hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Tries both envelope versions with each flags value from 0 to 4. Only 1 to 3 may succeed, so 0
// (nothing chosen) and 4 (an unknown bit) test the refusals at both ends.
void envelopes(const sysbundle::Bundle& b) {
  for (unsigned flags = 0; flags <= 4; ++flags) {
    for (int v = 1; v <= 2; ++v) {
      const auto e = v == 1 ? sysbundle::Envelope(b, flags) : sysbundle::EnvelopeV2(b, flags);
      if (!e) {
        static const std::set<std::string, std::less<>> refusals = {
            "nothing selected", "invalid manifest", "the package has no panel firmware", "envelope too large",
            "the package is not signed"};
        check(refusals.contains(e.error().message()));
        continue;
      }
      check(flags >= 1 && flags <= 3 && e->size() <= 8388608);
      check(e->starts_with(v == 1 ? "N7C1" : "N7C2") && uint8_t((*e)[8]) == flags);
      // Bit 0 selects the panel application and bit 1 the module's, so flags 3 counts both.
      const size_t apps = ((flags & 1) ? sysbundle::RPApp(b).size() : 0) +
                          ((flags & 2) ? sysbundle::ESPApp(b).size() : 0);
      // A 16-byte header, the manifest, the signature in version 2 only, then the chosen
      // applications. With a manifest of 1000 bytes, a signature of 200 and applications of 5000
      // together, version 1 has 6016 bytes and version 2 has 6216.
      check(e->size() == 16 + b.Manifest.size() + (v == 2 ? b.Signature.size() : 0) + apps);
      check(e->substr(16, b.Manifest.size()) == b.Manifest);
    }
  }
}

void package(std::string_view in) {
  // Built once and shared by all inputs, as the keys don't depend on the input.
  static const sysbundle::KeyStore keys{{}, ::nx7::backend::MockupKeys()};
  const auto b = sysbundle::Parse(in, keys);
  if (!b) {
    check(texts().contains(b.error().message()));
    return;
  }
  check(in.size() >= sysbundle::kMinPackage && in.size() <= sysbundle::kMaxPackage && in.size() % 512 == 0);
  check(b->Product == sysbundle::kProductSystem || b->Product == sysbundle::kProductWiFi);
  // A combined package carries two images more than one for the module alone.
  check(b->Images.size() == (sysbundle::Combined(*b) ? 6u : 4u));
  check(hex(b->SHA256, 64) && !b->Manifest.empty() && !b->Signature.empty());
  for (const auto& img : b->Images) {
    // Views into the input, of the size and hash the manifest gives.
    check(img.Data.size() == img.Size && img.Data.data() >= in.data() &&
          img.Data.data() + img.Data.size() <= in.data() + in.size());
    check(nx7::core::sha256Hex(img.Data) == img.SHA256);
  }
  // A package that parses may still hold unusable flash images, so a refusal is allowed here and
  // just its text is checked.
  if (const auto r = sysbundle::ValidateFlashContent(*b); !r) check(flashText(r.error().message()));
  envelopes(*b);
  // at() throws when "images" is missing, which nothing here catches, so a lost key ends the run
  // as a failed check does.
  const ::nx7::json j = *b;
  check(j.at("images").size() == b->Images.size());
}

void pieces(std::string_view in) {
  // The manifest parser alone: no signature to forge.
  if (const auto m = parts::parseManifest(in); m) {
    check(m->Images.size() == (m->Product == sysbundle::kProductSystem ? 6u : 4u));
  } else {
    check(texts().contains(m.error().message()));
  }
  if (const auto r = sysbundle::CheckEspImage(in); !r) check(espTexts().contains(r.error().message()));

  // The module's flash checks, every image being the input.
  sysbundle::Bundle b;
  b.Version = "2.1.0";
  for (const char* role : {"ota-data", "partition-table", "bootloader", "application"}) {
    b.Images.push_back({.Role = role, .Data = in});
  }
  // One result carries one refusal, so each role gets a bundle of its own; otherwise a bad image
  // could hide the checks of the others. The copies share the input's bytes through their views.
  for (const auto& img : b.Images) {
    sysbundle::Bundle one = b;
    one.Images = {img};
    if (const auto r = sysbundle::ValidateFlashContent(one); !r) check(flashText(r.error().message()));
  }

  // The panel application and its UF2: the input split where its first byte says, the
  // MD5 made to match so the UF2 check is reached.
  if (!in.empty()) {
    // The first byte picks the application's length in steps of 64, capped so that the recovery
    // part keeps at least one byte. With 1000 bytes and a first byte of 2, cut is 129: the
    // application gets 128 bytes and the recovery image 871. For a one-byte input cut is 0 and cut
    // - 1 wraps to the largest size_t, which substr clamps, leaving the application empty.
    const size_t cut = std::min(in.size() - 1, size_t(uint8_t(in[0])) * 64 + 1);
    sysbundle::Bundle rp;
    rp.Product = std::string(sysbundle::kProductSystem);
    rp.Images = {{.Role = "rp-application", .Data = in.substr(1, cut - 1)}, {.Role = "rp-recovery", .Data = in.substr(cut)}};
    rp.RPMD5 = nx7::core::md5Hex(rp.Images[0].Data);
    if (const auto r = parts::validateRP(rp); !r) check(texts().contains(r.error().message()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  package(in);
  // Runs whatever package() made of the input, since few inputs get past the archive and signature
  // checks.
  pieces(in);
  return 0;
}
