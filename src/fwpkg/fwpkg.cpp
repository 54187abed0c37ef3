/*
 * Opens a firmware package and refuses it unless container, product, bundle and images hold up.
 * Open sorts out foreign and older files with cheap byte checks, has sysbundle parse the bytes
 * against the keys, then runs CheckImage on the application image and compares it with the
 * recovery image flattened by UF2Image. The package owns the file's bytes because the bundle's
 * views point into them. View copies the values for display into a record.
 */
#include "fwpkg/fwpkg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace nx7::fwpkg {

using core::fail;

namespace {

constexpr std::string_view kOlder =
    "this is an older unsigned firmware package, which is no longer accepted. Use a signed NX7 system package "
    "(.vlm) from " NX7_MAKER_SITE;
constexpr std::string_view kWiFiOnly =
    "this is a Wi-Fi module-only package. The Control Panel installs the combined NX7 system package (panel and "
    "Wi-Fi module firmware, NX7-System-….vlm)";
constexpr std::string_view kUnknown = "not a VLM firmware package (neither a USTAR .vlm nor a legacy ZIP .vlm)";
constexpr std::string_view kNoKey =
    "this Control Panel build has no release signing key yet, so it cannot verify firmware packages; nothing was "
    "written";
// The product line must lie within the manifest's reach: one header block and the
// largest manifest.
constexpr size_t kProductWindow = 8704;

constexpr uint32_t kFlash = 0x10000000;
constexpr uint32_t kStackLow = 0x20000000;
constexpr uint32_t kStackHigh = 0x20042000;

// Reads four bytes as a little-endian number: 55 46 32 0A gives 0x0A324655. The caller has to make
// sure that at + 3 is inside d.
uint32_t word(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

bool ustar(std::string_view d) { return d.size() >= 512 && d.substr(257, 6) == std::string_view("ustar\0", 6); }

bool productLine(std::string_view d, std::string_view product) {
  // The trailing newline makes the whole value count, so a longer product name with the same start
  // doesn't match.
  std::string line = "vlm.product=" + std::string(product) + "\n";
  return d.substr(0, kProductWindow).find(line) != std::string_view::npos;
}

// Without any key to prove with, a signature failure is this build's limit, not the file's.
bool noKeys(const sysbundle::KeyStore& keys) {
  auto t = sysbundle::TrustRing(keys);
  return t.production.empty() && !t.development && t.local.empty();
}

}  // namespace

Result<> CheckImage(std::string_view image) {
  if (image.size() < 512) return fail("image too small");
  if (image.size() > kMaxImage) return fail("image larger than the RP2040 flash");
  uint32_t sp = word(image, 256);
  // The upper bound itself is accepted, since a stack that grows down may start one past the top
  // of RAM.
  if (sp < kStackLow || sp > kStackHigh) return fail(fmt::format("not an RP2040 image (stack pointer 0x{:08X})", sp));
  // The reset vector must be a Thumb address (odd) inside the image, past the boot block.
  uint32_t reset = word(image, 260);
  // For an image of 512 bytes, odd addresses from 0x10000101 to 0x100001FF pass.
  if ((reset & 1) == 0 || reset <= 0x100000FF || uint64_t(reset) >= uint64_t(kFlash) + image.size()) {
    return fail(fmt::format("not an RP2040 image (reset vector 0x{:08X})", reset));
  }
  return {};
}

Result<std::string> UF2Image(std::string_view data) {
  if (data.empty() || data.size() % 512 != 0) return fail("not a UF2 file (size)");
  const size_t blocks = data.size() / 512;
  std::string flat;
  flat.reserve(blocks * 256);
  for (size_t i = 0; i < blocks; ++i) {
    std::string_view b = data.substr(i * 512, 512);
    if (word(b, 0) != 0x0A324655 || word(b, 4) != 0x9E5D5157 || word(b, 508) != 0x0AB16F30) {
      return fail(fmt::format("not a UF2 file (block {})", i));
    }
    if ((word(b, 8) & 0x00002000) == 0 || word(b, 28) != 0xE48BFF56) {
      return fail(fmt::format("UF2 block {} is not for the RP2040", i));
    }
    // Index, count and payload size are pinned, so appending 256 bytes per block in file order
    // yields the flat image: block 3 has to target 0x10000300.
    if (word(b, 20) != i || word(b, 24) != blocks || word(b, 16) != 256) {
      return fail(fmt::format("UF2 block {} is out of sequence", i));
    }
    uint64_t want = uint64_t(kFlash) + 256 * uint64_t(i);
    if (word(b, 12) != want) {
      return fail(fmt::format("UF2 block {} writes 0x{:08X}, expected a contiguous image from 0x10000000", i,
                              word(b, 12)));
    }
    flat.append(b.substr(32, 256));
  }
  if (flat.size() > kMaxImage) return fail("UF2 image larger than the RP2040 flash");
  return flat;
}

Result<std::shared_ptr<const Package>> Open(std::string name, std::string data, const sysbundle::KeyStore& keys) {
  if (data.size() > kMaxPackage) return fail("the file is too large for a firmware package");
  std::string_view d = data;
  if (d.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return fail(std::string(kOlder));
  if (!ustar(d)) return fail(std::string(kUnknown));
  // Only a quick look that picks a helpful message; the parsed product is checked again below.
  if (!productLine(d, sysbundle::kProductSystem)) {
    if (productLine(d, sysbundle::kProductWiFi)) return fail(std::string(kWiFiOnly));
    return fail(std::string(kOlder));
  }

  // The bytes move to their final home first: the bundle's views point into them.
  auto pkg = std::make_shared<Package>();
  // After this move d may dangle, so the code below reads from pkg->bytes.
  pkg->bytes = std::make_shared<const std::string>(std::move(data));
  auto bundle = sysbundle::Parse(*pkg->bytes, keys);
  if (!bundle) {
    // Depends on the wording of Parse's error: without "signature" in it, the user gets the parse
    // error itself instead of the missing-key text.
    if (noKeys(keys) && bundle.error().message().find("signature") != std::string::npos) {
      return fail(std::string(kNoKey));
    }
    return fail(bundle.error());
  }
  if (auto r = sysbundle::ValidateFlashContent(*bundle); !r) return fail(r.error());
  if (bundle->Product != sysbundle::kProductSystem || sysbundle::RPApp(*bundle).empty()) {
    return fail("not a combined NX7 system package");
  }

  Package& p = *pkg;
  p.Sys = std::move(*bundle);
  p.Format = std::string(sysbundle::kProductSystem);
  // Two versions are in play: RPVersion becomes the package's Version, while the bundle's own
  // Version becomes ESPVersion.
  p.Version = p.Sys.RPVersion;
  p.Release = p.Sys.Release;
  p.BundleID = p.Sys.ID;
  // Taken from p.Sys, as the local bundle has been moved from.
  p.App = sysbundle::RPApp(p.Sys);
  p.UF2 = sysbundle::RPUF2(p.Sys);
  p.ESPVersion = p.Sys.Version;
  p.MinPanel = p.Sys.MinimumRP;
  p.MinModule = p.Sys.MinimumESP;

  if (auto r = CheckImage(p.App); !r) return fail("firmware.bin: " + r.error().message());
  if (!p.UF2.empty()) {
    auto flat = UF2Image(p.UF2);
    if (!flat) return fail("recovery image: " + flat.error().message());
    // The flattened image is a multiple of 256 bytes and may be longer than the application, so
    // only its front is compared: 1000 bytes of application need 4 blocks, which is 1024 bytes.
    if (flat->size() < p.App.size() || std::string_view(*flat).substr(0, p.App.size()) != p.App) {
      return fail("the recovery image (.uf2) does not contain the same firmware as firmware.bin");
    }
  }
  p.Name = std::move(name);
  p.SHA256 = p.Sys.SHA256;
  p.Size = int64_t(p.bytes->size());
  return std::shared_ptr<const Package>(std::move(pkg));
}

core::PackageView View(const Package& p) {
  core::PackageView v;
  v.Name = p.Name;
  v.Format = p.Format;
  v.Version = p.Version;
  v.Release = p.Release;
  v.Notes = p.Notes;
  v.SHA256 = p.SHA256;
  v.Size = p.Size;
  v.AppSize = int64_t(p.App.size());
  v.HasUF2 = !p.UF2.empty();
  // Constant, as Open lets only the combined system package through.
  v.System = true;
  v.ESP = p.ESPVersion;
  return v;
}

}  // namespace nx7::fwpkg
