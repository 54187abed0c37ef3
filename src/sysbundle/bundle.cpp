/*
 * Turns package bytes into a checked Bundle in one forward walk. The manifest member comes first
 * and fixes what the images must be, the signature member comes second and is checked over the
 * manifest, and each later member is matched by name, size and SHA-256. Parse wraps that walk and
 * only rewords the error when the bytes turn out to be a ZIP. The accessors and the JSON writers
 * work on the finished Bundle, whose image views need the caller's bytes to stay alive.
 */
#include "sysbundle/bundle.h"

#include <algorithm>
#include <future>

#include "core/encoding.h"

#include "sysbundle/bundle_parts.h"

namespace nx7::sysbundle {

namespace {

constexpr std::string_view kManifestName = "manifest.txt";
constexpr std::string_view kSignatureName = "manifest.sig";

// One walk over the members; image data is hashed only after the manifest is proven,
// and is never copied.
core::Result<Bundle> parseArchive(std::string_view data, const KeyStore& keys) {
  if (data.size() < kMinPackage || data.size() > kMaxPackage) return core::fail("Package size outside allowed range");
  Bundle b;
  std::vector<bool> received;
  size_t members = 0;
  // readMember moves this on past each member, and checkEnd later starts from where it stopped.
  size_t pos = 0;
  // The whole file's hash runs beside the walk once the manifest is proven; the future
  // waits for it on every way out.
  std::future<std::string> whole;
  for (;;) {
    auto m = parts::readMember(data, pos);
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    const auto& [name, body] = **m;
    if (members == 0) {
      if (name != kManifestName) return core::fail("manifest.txt is not first");
      auto parsed = parts::parseManifest(body);
      if (!parsed) return std::unexpected(parsed.error());
      // The move replaces the whole Bundle, so the exact manifest text is stored after it; the
      // signature is then checked over that stored copy.
      b = std::move(*parsed);
      b.Manifest = std::string(body);
      // One flag for each image, at the same index as in Images; it catches both repeated and
      // absent members.
      received.assign(b.Images.size(), false);
    } else if (members == 1) {
      if (name != kSignatureName) return core::fail("manifest.sig must follow manifest.txt");
      if (auto r = verifySignature(b.Manifest, body, keys); !r) return std::unexpected(r.error());
      b.Signature = std::string(body);
      whole = std::async(std::launch::async, [data] { return core::sha256Hex(data); });
    } else if (name == kManifestName || name == kSignatureName) {
      return core::fail("Duplicate manifest member");
    } else {
      // The manifest reader refuses two images with the same file name, so a match is the only
      // one.
      const auto it = std::find_if(b.Images.begin(), b.Images.end(), [&](const Image& i) { return i.File == name; });
      if (it != b.Images.end()) {
        const size_t i = size_t(it - b.Images.begin());
        if (received[i]) return core::fail("Duplicate firmware member");
        // The size comparison costs nothing and spares hashing a body that cannot match.
        if (body.size() != it->Size) return core::fail("Firmware size mismatch");
        if (core::sha256Hex(body) != it->SHA256) return core::fail("Firmware SHA-256 mismatch");
        it->Data = body;
        received[i] = true;
      }
      // Members the manifest does not name are skipped.
    }
    ++members;
  }
  // With no members at all, the list of flags is empty and the all_of below holds, so the flag
  // passed here is what tells checkEnd that no manifest was read.
  if (auto r = parts::checkEnd(data, pos, members >= 2); !r) return std::unexpected(r.error());
  if (!std::all_of(received.begin(), received.end(), [](bool r) { return r; })) {
    return core::fail("Missing firmware member");
  }
  b.SHA256 = whole.get();
  // The panel check reads the image data, so it has to wait until every image has arrived.
  if (Combined(b)) {
    if (auto r = parts::validateRP(b); !r) return std::unexpected(r.error());
  }
  return b;
}

// Gives an empty view when no image has the role, as for panel roles in a Wi-Fi package.
std::string_view firstData(const Bundle& b, std::string_view role) {
  for (const auto& i : b.Images) {
    if (i.Role == role) return i.Data;
  }
  return {};
}

}  // namespace

core::Result<Bundle> Parse(std::string_view data, const KeyStore& keys) {
  auto b = parseArchive(data, keys);
  // The ZIP probe runs only after a failure, and its message then replaces whatever error the walk
  // gave.
  if (!b && parts::opensAsZip(data)) {
    return core::fail("Legacy ZIP .vlm package: use the ESP32-C3 USTAR firmware package");
  }
  return b;
}

bool Combined(const Bundle& b) { return b.Product == kProductSystem; }
std::string_view RPApp(const Bundle& b) { return firstData(b, "rp-application"); }
std::string_view RPUF2(const Bundle& b) { return firstData(b, "rp-recovery"); }
std::string_view ESPApp(const Bundle& b) { return firstData(b, "application"); }

// Panel images carry offset 0 here, because the manifest reader sets an offset for module images
// only.
void to_json(::nx7::json& j, const Image& i) {
  j = ::nx7::json{{"file", i.File}, {"role", i.Role}, {"offset", i.Offset}, {"size", i.Size}, {"sha256", i.SHA256}};
}

void to_json(::nx7::json& j, const Bundle& b) {
  j = ::nx7::json::object();
  j["product"] = b.Product;
  j["release"] = b.Release;
  j["version"] = b.Version;
  // Panel members exist only in the combined product.
  const auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("rp_version", b.RPVersion);
  optional("minimum_rp", b.MinimumRP);
  optional("minimum_esp", b.MinimumESP);
  optional("rp_md5", b.RPMD5);
  j["id"] = b.ID;
  j["layout"] = b.Layout;
  // Lists that were never filled go out as null, as every list sent to the page.
  j["images"] = b.Images.empty() ? ::nx7::json(nullptr) : ::nx7::json(b.Images);
  j["sha256"] = b.SHA256;
}

}  // namespace nx7::sysbundle
