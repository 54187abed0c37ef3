// Feeds one catalog to the decoder and to the rules a proven catalog must meet, and
// checks what must hold for any input: no crash, short refusals with their own texts,
// and that nothing accepted can point outside the catalog folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "online/online.h"

namespace {

namespace online = ::nx7::online;

constexpr std::string_view kBase = "https://127.0.0.1:8443/nx7/firmware/production/";
// Refusals name what was wrong with a short excerpt at most.
constexpr size_t kLongestRefusal = 400;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inFolder(const std::string& address) {
  return address.starts_with(kBase) && address.find("..") == std::string::npos &&
         address.find_first_of("%?#\\") == std::string::npos;
}

void locations(const online::Manifest& m) {
  for (const auto& a : m.Release.Artifacts) {
    if (auto r = online::Resolve(kBase, a.URL)) {
      check(inFolder(*r));
    } else {
      check(r.error().message().starts_with("manifest contains an invalid file location "));
      check(r.error().message().size() <= kLongestRefusal);
    }
    // The same texts as a server's Location header.
    if (auto r = online::CheckRedirect(kBase, std::string(kBase) + "manifest.json", a.URL, 1)) {
      check(r->starts_with("https://127.0.0.1:8443/nx7/firmware/production/"));
      const std::string path = r->substr(0, r->find('?'));
      check(path.find("//", 8) == std::string::npos);
    } else {
      check(r.error().message().starts_with("redirect to ") && r.error().message().ends_with(" refused"));
      check(r.error().message().size() <= kLongestRefusal);
    }
  }
}

void firmwareRules(const online::Manifest& m) {
  const auto r = online::CheckFirmware(m, kBase);
  const auto* fw = online::Firmware(m);
  if (!r) {
    check(r.error().message().starts_with("release information"));
    check(r.error().message().size() <= kLongestRefusal);
    return;
  }
  if (!fw) return;
  // Accepted: one package artifact whose fields meet every rule.
  size_t packages = 0;
  for (const auto& a : m.Release.Artifacts) packages += a.Kind == "firmware" && a.Format == online::kFirmwareFormat;
  check(packages == 1);
  check(fw->Size >= 1536 && fw->Size <= int64_t(online::kFirmwareLimit));
  check(fw->SHA256.size() == 64);
  check(fw->URL.ends_with(".vlm") && fw->URL.find('/') == std::string::npos);
  check(!online::FirmwareVersion(*fw).empty());
  const auto where = online::Resolve(kBase, fw->URL);
  check(where.has_value() && inFolder(*where));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client never decodes more than a catalog's limit.
  if (size > online::kCatalogLimit) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data), size);

  const auto m = online::DecodeManifest(json);
  if (!m) {
    check(m.error().message().starts_with("release information unreadable: "));
    check(m.error().message().size() <= kLongestRefusal);
    return 0;
  }
  // The pure rules run on whatever decoded, proven or not.
  firmwareRules(*m);
  locations(*m);

  const auto read = online::ReadCatalog(json, online::kFirmwareProduct, "production");
  if (read) {
    check(read->Schema == 1 && read->Product == online::kFirmwareProduct && read->Channel == "production");
  } else {
    check(read.error().message().size() <= kLongestRefusal);
  }

  // Cleaning a source is idempotent and never lets a query or an escape through.
  if (const auto s = online::Normalize({m->Product, m->Channel})) {
    check(s->Repository.starts_with("https://"));
    check(s->Repository.find_first_of("%?#\\") == std::string::npos);
    const auto again = online::Normalize(*s);
    check(again.has_value() && *again == *s);
  }
  return 0;
}
