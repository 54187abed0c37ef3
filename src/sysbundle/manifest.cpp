// manifest.txt: key=value lines, checked key by key in a fixed order so that the first
// fault found is always the same one.
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "sysbundle/bundle_parts.h"

namespace nx7::sysbundle::parts {

namespace {

constexpr size_t kMaxManifest = 8192;
constexpr size_t kMaxLine = 255;
constexpr size_t kMaxKeys = 128;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // These limits apply to the first continuation byte only. E0 80 80 would be an overlong form
      // and fails as 0x80 is below 0xA0; ED A0 80 would be a surrogate and fails as 0xA0 is above
      // 0x9F.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = uint8_t(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

using Values = std::map<std::string_view, std::string_view, std::less<>>;

// Splits the text into a map whose keys and values are views into it, so the map must not outlive
// the text.
core::Result<Values> readLines(std::string_view text) {
  // The final LF is required so that the search for a line end below always succeeds. The length 2
  // is spelled out because the NUL would otherwise end the search set at once.
  if (text.empty() || text.size() > kMaxManifest || text.back() != '\n' ||
      text.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos || !validUTF8(text)) {
    return core::fail("Manifest parse error: UTF-8 and LF required");
  }
  Values values;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (line.size() > kMaxLine) return core::fail("Manifest line too long");
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". An empty value is
    // accepted, an empty key is not. The count is tested before the insertion, so a 129th key
    // fails.
    if (eq == std::string_view::npos || eq == 0 || values.size() >= kMaxKeys) return core::fail("Manifest parse error");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (!std::all_of(key.begin(), key.end(), keyChar)) return core::fail("Invalid manifest key");
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) return core::fail("Manifest value whitespace");
    // emplace leaves an existing entry alone and reports it, so a repeated key is an error and not
    // an override.
    if (!values.emplace(key, value).second) return core::fail("Duplicate manifest key");
  }
  return values;
}

// A missing key reads as empty text.
std::string_view get(const Values& v, std::string_view key) {
  const auto it = v.find(key);
  return it == v.end() ? std::string_view() : it->second;
}

// At most 31 bytes, so a version leaves room for a closing zero in the 32-byte field of the
// application descriptor it is later compared with.
bool shortText(std::string_view s) { return !s.empty() && s.size() <= 31; }

// Expects the caller to have checked for 36 characters. It accepts the grouping 8-4-4-4-12 in
// lower-case hex with dashes between the groups.
bool bundleIDChars(std::string_view id) {
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An image under one of these names could never be delivered, because the archive walk takes them
// as manifest members.
bool reserved(std::string_view file) { return file == "manifest.txt" || file == "manifest.sig"; }

struct FlashRole {
  std::string_view name;
  uint32_t offset;
  uint32_t maxSize;
};
// Offsets must match exactly, while maxSize is an upper limit that keeps each image off its
// neighbour: a bootloader of 0x8000 bytes ends just where the partition table starts.
constexpr std::array<FlashRole, 4> kFlashRoles{{
    {"bootloader", 0x0, 0x8000},
    {"partition-table", 0x8000, 0x1000},
    {"ota-data", 0x10000, 0x2000},
    {"application", 0x20000, 0x1E0000},
}};
constexpr uint32_t kOtaDataSize = 0x2000;

// Reads flash.0 to flash.3 and appends them in that order. Four entries with four distinct roles
// out of four mean that each role is present exactly once, though the numbering may put them in
// any order.
core::Result<> moduleImages(const Values& v, Bundle& b) {
  for (int n = 0; n < 4; ++n) {
    const std::string prefix = "flash." + std::to_string(n) + ".";
    // The joined key is a temporary, but the result is a view into the manifest text, so it stays
    // valid after the call.
    const auto field = [&](const char* name) { return get(v, prefix + name); };
    Image img;
    img.File = std::string(field("file"));
    img.Role = std::string(field("role"));
    img.SHA256 = std::string(field("sha256"));
    const auto offset = decimal(field("offset"));
    if (!offset) return core::fail("Invalid flash offset");
    const auto size = decimal(field("size"));
    // The size is tested for presence first, as the later parts of the condition read its value.
    if (!size || *size == 0 || !memberName(img.File) || !lowerHex(img.SHA256, 64)) {
      return core::fail("Invalid flash component metadata");
    }
    const auto role = std::find_if(kFlashRoles.begin(), kFlashRoles.end(),
                                   [&](const FlashRole& r) { return r.name == img.Role; });
    if (role == kFlashRoles.end()) return core::fail("Unsupported flash role");
    // Compares with the images accepted so far; unique file names are what lets the archive walk
    // find an image by name alone.
    const bool taken = std::any_of(b.Images.begin(), b.Images.end(),
                                   [&](const Image& o) { return o.Role == img.Role || o.File == img.File; });
    if (taken || *offset != role->offset || reserved(img.File)) {
      return core::fail("Unsafe flash layout or duplicate role/member");
    }
    // The OTA data must fill its partition completely, 0x2000 bytes; for the other roles a smaller
    // image will do.
    if (role->name == "ota-data" && *size != kOtaDataSize) return core::fail("Invalid OTA initialization size");
    if (*size > role->maxSize) return core::fail("Unsafe flash layout or duplicate role/member");
    if (role->name == "application") {
      // The application is described twice, under esp.* and under its flash entry, and both
      // descriptions must agree.
      const auto espSize = decimal(get(v, "esp.size"));
      if (!espSize || *espSize != *size || get(v, "esp.file") != img.File || get(v, "esp.sha256") != img.SHA256) {
        return core::fail("Application metadata mismatch");
      }
    }
    img.Offset = *offset;
    img.Size = *size;
    b.Images.push_back(std::move(img));
  }
  return {};
}

// Runs after moduleImages, so the file names are also checked against the four module images. The
// roles come from the table here and not from the manifest, and Offset keeps its default of 0.
core::Result<> panelImages(const Values& v, Bundle& b) {
  constexpr uint32_t kMinRP = 256, kMaxRP = 0x700000;
  const std::pair<const char*, const char*> parts[] = {{"nx7.app.", "rp-application"}, {"nx7.uf2.", "rp-recovery"}};
  for (const auto& [prefix, role] : parts) {
    const auto field = [&](const char* name) { return get(v, std::string(prefix) + name); };
    Image img;
    img.File = std::string(field("file"));
    img.Role = role;
    img.SHA256 = std::string(field("sha256"));
    const auto size = decimal(field("size"));
    const bool taken =
        std::any_of(b.Images.begin(), b.Images.end(), [&](const Image& o) { return o.File == img.File; });
    // The UF2 is held to the same size limits as the application. Its exact relation to the
    // application's size is left to validateRP.
    if (!size || *size < kMinRP || *size > kMaxRP || !memberName(img.File) || !lowerHex(img.SHA256, 64) || taken ||
        reserved(img.File)) {
      return core::fail("Invalid RP component metadata");
    }
    img.Size = *size;
    b.Images.push_back(std::move(img));
  }
  return {};
}

}  // namespace

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Nothing is returned for empty text, a sign, a blank or a value above 32 bits. "007" gives 7 and
// "4294967296" gives nothing.
std::optional<uint32_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Testing after every digit keeps v within 32 bits, so the next multiplication by ten cannot
    // overflow the 64-bit value however long the text is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return uint32_t(v);
}

// Checks the common keys, then the module images, and the panel part only for the combined
// product. Values are copied into the Bundle's own strings, so it does not depend on the text
// afterwards.
core::Result<Bundle> parseManifest(std::string_view text) {
  const auto lines = readLines(text);
  if (!lines) return std::unexpected(lines.error());
  const Values& v = *lines;
  Bundle b;

  if (get(v, "vlm.format") != "1") return core::fail("Unsupported vlm.format");
  if (get(v, "vlm.auth") != "1") return core::fail("Unsupported or missing vlm.auth");
  const auto product = get(v, "vlm.product");
  if (product != kProductSystem && product != kProductWiFi) return core::fail("Wrong product");
  const auto release = get(v, "vlm.release");
  const auto version = get(v, "esp.version");
  if (!shortText(release) || !shortText(version)) return core::fail("Missing or invalid required manifest key");
  const auto id = get(v, "vlm.bundle_id");
  if (id.size() != 36) return core::fail("Missing or invalid required manifest key");
  if (!bundleIDChars(id)) return core::fail("Invalid bundle ID");
  const auto hwMin = decimal(get(v, "hardware.min"));
  const auto hwMax = decimal(get(v, "hardware.max"));
  // The range must include revision 1: a range of 1 to 3 passes, while 2 to 3 fails, as does a
  // missing bound.
  if (!hwMin || !hwMax || *hwMin > 1 || *hwMax < 1) return core::fail("Incompatible hardware revision");
  const auto layout = get(v, "flash.layout");
  // An unreadable number is an empty optional, which equals no value, so it fails these
  // comparisons without a test of its own. The size is 4 MiB, and the count matches the fixed loop
  // in moduleImages.
  if (get(v, "usb.format") != "1" || get(v, "flash.chip") != "esp32c3" || layout != "nx7-c3-4m-ota-v1" ||
      decimal(get(v, "flash.size")) != 4194304u || decimal(get(v, "flash.count")) != 4u) {
    return core::fail("Unsupported USB flash layout");
  }
  b.Product = std::string(product);
  b.Release = std::string(release);
  b.Version = std::string(version);
  b.ID = std::string(id);
  b.Layout = std::string(layout);
  if (auto r = moduleImages(v, b); !r) return std::unexpected(r.error());
  // A Wi-Fi package ends here with its panel fields empty, which is why the JSON form leaves them
  // out. Panel keys it may hold are not examined.
  if (product == kProductWiFi) return b;

  const auto minRP = get(v, "compat.nx7.min");
  const auto minESP = get(v, "compat.esp.min");
  if (!shortText(minRP) || !shortText(minESP)) return core::fail("Invalid peer compatibility");
  const auto rpVersion = get(v, "nx7.version");
  const auto md5 = get(v, "nx7.app.md5");
  // The update order is a fixed text, panel before module; no other order is accepted.
  if (get(v, "system.format") != "1" || get(v, "update.order") != "nx7,esp" ||
      get(v, "nx7.hardware") != "vlm-nx7-rp2040-16m" || !shortText(rpVersion) || !lowerHex(md5, 32)) {
    return core::fail("Invalid combined package profile");
  }
  // Appends the two panel images behind the four of the module, giving six in a combined package.
  if (auto r = panelImages(v, b); !r) return std::unexpected(r.error());
  b.MinimumRP = std::string(minRP);
  b.MinimumESP = std::string(minESP);
  b.RPVersion = std::string(rpVersion);
  b.RPMD5 = std::string(md5);
  return b;
}

}  // namespace nx7::sysbundle::parts
