// The catalog: decoding its JSON and the rules a proven catalog must still meet.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_decode.h"
#include "online/online.h"
#include "online/quote.h"

namespace nx7::online {

namespace {

using Json = nlohmann::ordered_json;

// Smallest firmware size CheckFirmware accepts, in the unit of the artifact's size member; the
// bound itself is allowed.
constexpr int64_t kMinFirmwareSize = 1536;

// Type errors name where they were found: `"release"."artifacts"[0]."size"`.
struct Decoder : core::JsonDecoder {
  Decoder() : JsonDecoder("the catalog") {}

  // Each member is handed to a typed reader together with its path, so a failure can say where it
  // happened. An unknown member returns true and is ignored, which lets a catalog carry extra
  // members without failing to decode.
  bool artifact(const Json& j, const std::string& where, Artifact& a) {
    return members(j, where, [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at(where, k);
      if (k == "os") return text(v, w, a.OS);
      if (k == "arch") return text(v, w, a.Arch);
      if (k == "kind") return text(v, w, a.Kind);
      if (k == "url") return text(v, w, a.URL);
      if (k == "size") return integer(v, w, a.Size);
      if (k == "sha256") return text(v, w, a.SHA256);
      if (k == "format") return text(v, w, a.Format);
      if (k == "bundle_id") return text(v, w, a.BundleID);
      if (k == "version") return text(v, w, a.Version);
      if (k == "notes") return text(v, w, a.Notes);
      if (k == "hardware") {
        // A null object clears the bounds instead of counting as a type error.
        if (v.is_null()) {
          a.Hardware.clear();
          return true;
        }
        return members(v, w, [&](const std::string& hk, const Json& hv, std::string_view) {
          if (hk != "min" && hk != "max") return true;
          // The JSON names are lower case but the map keys are "Min" and "Max", so lookups in
          // Hardware must use the capitalised form. Error paths use it too.
          const std::string name = hk == "min" ? "Min" : "Max";
          int64_t n = a.Hardware.contains(name) ? a.Hardware[name] : 0;
          if (!integer(hv, at(w, name), n)) return false;
          // Stored only after integer succeeded, so a failed read adds no bound.
          a.Hardware[name] = n;
          return true;
        });
      }
      if (k == "versions") {
        // The key comes from outside: named by a short excerpt only.
        return textMap(v, w, a.Versions,
                       [](const std::string& mw, const std::string& key) { return mw + "." + QuoteExcerpt(key); });
      }
      return true;
    });
  }

  // Passes its own path down, so an error inside an artifact names the release, the list position
  // and the member.
  bool release(const Json& j, const std::string& where, Release& r) {
    return members(j, where, [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at(where, k);
      if (k == "sequence") return integer(v, w, r.Sequence);
      if (k == "version") return text(v, w, r.Version);
      if (k == "notes") return text(v, w, r.Notes);
      if (k == "artifacts") {
        return list(v, w, r.Artifacts,
                    [&](const Json& e, const std::string& ew, Artifact& a) { return artifact(e, ew, a); });
      }
      return true;
    });
  }

  // The root has an empty path. Only structure and types are decided here; ReadCatalog and
  // CheckFirmware judge the values.
  bool manifest(const Json& j, Manifest& m) {
    return members(j, "", [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at("", k);
      if (k == "schema") return integer(v, w, m.Schema);
      if (k == "product") return text(v, w, m.Product);
      if (k == "channel") return text(v, w, m.Channel);
      if (k == "release") return release(v, w, m.Release);
      return true;
    });
  }
};

bool versionText(std::string_view v) {
  // One to 31 characters, starting with a digit: "1.2.0-rc1" passes, while "v1.2" and an empty
  // text fail.
  if (v.empty() || v.size() > 31 || v.front() < '0' || v.front() > '9') return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only lower-case hex is accepted, so the same digest in capitals is refused.
bool sha256Text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "^[A-Za-z0-9_-][A-Za-z0-9._-]{0,91}\.vlm$" without "..".
bool firmwareFileName(std::string_view s) {
  constexpr std::string_view kExt = ".vlm";
  // The stem may have 1 to 92 characters, which makes 5 to 96 with the extension. Checking this
  // first also keeps the subtraction for the stem from wrapping around.
  if (s.size() < 1 + kExt.size() || s.size() > 92 + kExt.size() || !s.ends_with(kExt)) return false;
  // The whole name is searched, not just the stem: in "a..vlm" the stem is "a.", which the loop
  // below would accept.
  if (s.find("..") != std::string_view::npos) return false;
  const auto stem = s.substr(0, s.size() - kExt.size());
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    // A dot is refused in first place only. Slashes, colons and percent signs are not in the set,
    // so the name cannot hold a path, a scheme or an escape.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '-' || (c == '.' && i > 0);
    if (!ok) return false;
  }
  return true;
}

// Both kind and format must match. CheckFirmware counts with this same test and Firmware selects
// with it, so the two agree on what a package is.
bool firmwarePackage(const Artifact& a) { return a.Kind == "firmware" && a.Format == kFirmwareFormat; }

}  // namespace

// An empty "nx7" entry counts as missing and falls back to the artifact's general version.
std::string FirmwareVersion(const Artifact& a) {
  const auto it = a.Versions.find("nx7");
  if (it != a.Versions.end() && !it->second.empty()) return it->second;
  return a.Version;
}

// Returns the first match or null. The pointer refers into m and is valid only while that manifest
// lives and its artifact list is unchanged.
const Artifact* Firmware(const Manifest& m) {
  for (const auto& a : m.Release.Artifacts) {
    if (firmwarePackage(a)) return &a;
  }
  return nullptr;
}

// Matches by kind alone, whatever the format. The pointer depends on m in the same way as the one
// from Firmware.
const Artifact* ControlPanel(const Manifest& m) {
  for (const auto& a : m.Release.Artifacts) {
    if (a.Kind == "control-panel") return &a;
  }
  return nullptr;
}

// Parse errors and type errors get the same prefix, so callers see one kind of failure. Product,
// channel and schema are not compared here.
Result<Manifest> DecodeManifest(std::string_view json) {
  const auto unreadable = [](const std::string& why) { return core::fail("release information unreadable: " + why); };
  auto parsed = core::ParseJson(json);
  if (!parsed) return unreadable(parsed.error().message());
  Json doc = std::move(*parsed);
  Manifest m;
  Decoder d;
  if (!d.manifest(doc, m)) return unreadable(d.failure());
  return m;
}

Result<Manifest> ReadCatalog(std::string_view json, std::string_view product, std::string_view channel) {
  auto m = DecodeManifest(json);
  if (!m) return m;
  // Format and product are settled before the channel, so a catalog of another schema is reported
  // as an unknown format and not as a channel mismatch.
  if (m->Schema != 1 || m->Product != product) {
    return core::fail(fmt::format("release information has an unknown format (schema {}, product {})", m->Schema,
                                  QuoteExcerpt(m->Product)));
  }
  if (m->Channel != channel) {
    return core::fail(fmt::format("signed catalog channel {} differs from selected channel {}",
                                  QuoteExcerpt(m->Channel), QuoteExcerpt(channel)));
  }
  return m;
}

// A release without firmware passes.
Result<> CheckFirmware(const Manifest& m, std::string_view base) {
  const auto count = std::count_if(m.Release.Artifacts.begin(), m.Release.Artifacts.end(), firmwarePackage);
  // Counting comes first because Firmware would silently take the first of several packages.
  if (count > 1) return core::fail("release information is ambiguous (several firmware packages)");
  const Artifact* fw = Firmware(m);
  if (!fw) return {};
  const auto version = [&](const char* key) {
    const auto it = fw->Versions.find(key);
    return it != fw->Versions.end() && versionText(it->second);
  };
  // Both entries must be present and well formed. The fallback in FirmwareVersion does not help
  // here, as a general version alone is refused.
  if (!version("nx7") || !version("esp")) return core::fail("release information: invalid firmware versions");
  if (!sha256Text(fw->SHA256) || fw->Size < kMinFirmwareSize || fw->Size > int64_t(kFirmwareLimit)) {
    return core::fail("release information: invalid firmware size or checksum");
  }
  // The plain-name rule runs before Resolve, so a full address or a path is refused here even if
  // it could be resolved.
  if (!firmwareFileName(fw->URL)) {
    return core::fail("release information: invalid firmware file name " + QuoteExcerpt(fw->URL));
  }
  if (auto r = Resolve(base, fw->URL); !r) return core::fail(r.error());
  return {};
}

// No match gives an empty optional and is not an error; a malformed match or a second one is.
Result<std::optional<Artifact>> DesktopInstaller(const Manifest& m, std::string_view base, std::string_view os,
                                                 std::string_view arch) {
  const auto refused = [&] {
    return core::fail(fmt::format("invalid or ambiguous desktop installer for {}/{}", os, arch));
  };
  std::optional<Artifact> found;
  for (const auto& a : m.Release.Artifacts) {
    if (a.Kind != "installer" || a.OS != os) continue;
    // On darwin a universal build fits any requested architecture. If an arm64 request finds both
    // an "arm64" and a "universal" installer, both match and the result is refused as ambiguous.
    if (a.Arch != arch && !(os == "darwin" && a.Arch == "universal")) continue;
    if (found) return refused();
    // An empty location is turned into a failure without calling Resolve, so the test below covers
    // both cases.
    auto address = a.URL.empty() ? Result<std::string>(core::fail("no location")) : Resolve(base, a.URL);
    if (!address || a.Size <= 0 || !sha256Text(a.SHA256) || !versionText(m.Release.Version)) return refused();
    // Works on a copy, since the manifest is const: the copy gets the resolved address and the
    // release's version and notes in place of its own. The loop goes on afterwards to detect a
    // second match.
    found = a;
    found->URL = *address;
    found->Version = m.Release.Version;
    found->Notes = m.Release.Notes;
  }
  return found;
}

}  // namespace nx7::online
