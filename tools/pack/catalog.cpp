// The firmware catalog as the update server publishes it.
#include <cstdio>

#include "tools/pack/pack.h"

namespace nx7::pack {
namespace {

// Builds two catalogs as JSON text by joining strings in a fixed member order, so the same input
// gives the same bytes. CatalogJson describes a firmware release with an optional control panel
// entry, DesktopCatalogJson a list of installers. Both pass their text values through quoted,
// which escapes quotes, backslashes and bytes below 0x20 and copies the rest, so UTF-8 stays as it
// is. Numbers go in bare.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string CatalogJson(const CatalogInfo& c) {
  std::string fw = "      {\n";
  fw += "        \"kind\": \"firmware\",\n";
  fw += "        \"format\": \"vlm-nx7-system-v1\",\n";
  fw += "        \"url\": " + quoted(c.url) + ",\n";
  fw += "        \"size\": " + std::to_string(c.size) + ",\n";
  fw += "        \"sha256\": " + quoted(c.sha256) + ",\n";
  // Without a bundle ID the member is left out, not written as an empty string.
  if (!c.bundleID.empty()) fw += "        \"bundle_id\": " + quoted(c.bundleID) + ",\n";
  fw += "        \"versions\": {\"nx7\": " + quoted(c.nx7Version) + ", \"esp\": " + quoted(c.espVersion) + "}\n";
  fw += "      }";
  if (!c.appVersion.empty()) {
    // The firmware entry ends without a comma, so this optional entry brings its own.
    fw += ",\n      {\n";
    fw += "        \"kind\": \"control-panel\",\n";
    fw += "        \"version\": " + quoted(c.appVersion) + ",\n";
    fw += "        \"url\": " + quoted(c.appURL) + "\n";
    fw += "      }";
  }
  std::string s = "{\n";
  s += "  \"schema\": 1,\n";
  s += "  \"product\": \"vlm-nx7\",\n";
  s += "  \"channel\": " + quoted(c.channel) + ",\n";
  s += "  \"release\": {\n";
  s += "    \"sequence\": " + std::to_string(c.sequence) + ",\n";
  s += "    \"version\": " + quoted(c.release) + ",\n";
  s += "    \"notes\": " + quoted(c.notes) + ",\n";
  s += "    \"artifacts\": [\n" + fw + "\n    ]\n";
  s += "  }\n}\n";
  return s;
}

std::string DesktopCatalogJson(const DesktopCatalogInfo& c) {
  // Member names as a hand-written catalog may spell them: the reader ignores their case.
  std::string list;
  for (const auto& i : c.installers) {
    // A comma goes before every entry but the first; with no installers the artifacts array stays
    // empty and valid.
    if (!list.empty()) list += ",\n";
    list += "      {\"Kind\": \"installer\", \"OS\": " + quoted(i.os) + ", \"Arch\": " + quoted(i.arch) +
            ", \"url\": " + quoted(i.url) + ", \"size\": " + std::to_string(i.size) +
            ", \"SHA256\": " + quoted(i.sha256) + "}";
  }
  std::string s = "{\n";
  s += "  \"schema\": 1,\n";
  s += "  \"product\": \"vlm-nx7-control-panel\",\n";
  s += "  \"channel\": " + quoted(c.channel) + ",\n";
  s += "  \"Release\": {\n";
  s += "    \"sequence\": " + std::to_string(c.sequence) + ",\n";
  s += "    \"version\": " + quoted(c.version) + ",\n";
  s += "    \"notes\": " + quoted(c.notes) + ",\n";
  s += "    \"artifacts\": [\n" + list + "\n    ]\n";
  s += "  }\n}\n";
  return s;
}

}  // namespace nx7::pack
