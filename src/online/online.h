#pragma once
// The update server client: signed release information (catalogs) and release files
// fetched over HTTPS from a static file tree. Nothing the server says is trusted unless
// the catalog's signature proves it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "sysbundle/signature.h"

namespace nx7::online {

using core::Result;

// The one error callers test for: no catalog at this address (HTTP 404).
inline constexpr core::Sentinel kNoCatalog{"no catalog published at this address"};

inline constexpr size_t kCatalogLimit = 16384;
inline constexpr size_t kSignatureLimit = 256;
inline constexpr size_t kFirmwareLimit = 8388608;
inline constexpr std::string_view kFirmwareFormat = "vlm-nx7-system-v1";
inline constexpr std::string_view kFirmwareProduct = "vlm-nx7";
inline constexpr std::string_view kDesktopProduct = "vlm-nx7-control-panel";
// Requests per fetch, the first included: four redirects at most.
inline constexpr size_t kMaxRequests = 5;
// Download progress is reported per piece of this many bytes.
inline constexpr size_t kDownloadPiece = 32768;

struct Artifact {
  std::string OS, Arch, Kind, URL;
  int64_t Size = 0;
  std::string SHA256, Format, BundleID;
  std::map<std::string, int64_t> Hardware;  // "Min", "Max"
  std::map<std::string, std::string> Versions;  // "nx7", "esp"
  std::string Version, Notes;
};

struct Release {
  int64_t Sequence = 0;
  std::string Version, Notes;
  std::vector<Artifact> Artifacts;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Product, Channel;
  online::Release Release;  // qualified: the member shares the type's name
};

// "versions"."nx7", or "version" when that is empty.
std::string FirmwareVersion(const Artifact& a);
// First artifact of kind "firmware" in the package format; null when none.
const Artifact* Firmware(const Manifest& m);
// First artifact of kind "control-panel"; null when none.
const Artifact* ControlPanel(const Manifest& m);

// The catalog's JSON (members matched without regard to case, unknown ones ignored).
Result<Manifest> DecodeManifest(std::string_view json);
// A proven catalog's bytes decoded and held to the product and channel asked for.
Result<Manifest> ReadCatalog(std::string_view json, std::string_view product, std::string_view channel);
// The rules a firmware catalog's package artifact must meet; `base` is the catalog
// folder its location resolves against. A catalog without one passes.
Result<> CheckFirmware(const Manifest& m, std::string_view base);

// The one installer of the desktop catalog for (os, arch): artifacts of kind
// "installer" for that os and arch ("universal" counts only for "darwin"); none when
// there is none. Its address comes resolved against `base`, its version and notes are
// the release's. An invalid one, or a second, fails.
Result<std::optional<Artifact>> DesktopInstaller(const Manifest& m, std::string_view base, std::string_view os,
                                                 std::string_view arch);

// Cleans a source; errors are the texts the page shows.
Result<core::Source> Normalize(const core::Source& s);
// Catalog folder address for a kind ("firmware" or "control-panel"), ending in "/".
std::string Base(const core::Source& s, std::string_view kind);
// A file location of a catalog resolved against its folder `base`.
Result<std::string> Resolve(std::string_view base, std::string_view location);
// Where a redirect from `current` to `location` (the Location header) leads, when it
// stays in the catalog folder `base`; `requests` counts the requests made so far.
Result<std::string> CheckRedirect(std::string_view base, std::string_view current, std::string_view location,
                                  size_t requests);
// "VLM-NX7-ControlPanel/<version>".
std::string UserAgent(std::string_view version);

// How the program reaches the web, made once at start and shared by every client.
struct HttpSettings {
  std::string userAgent;
  // PEM certificates trusted in addition to the system's (tests and the mockup only;
  // verification itself is never turned off).
  std::string extraCA;
  // Set when the settings could not be made as asked (an unreadable CA file): every
  // request then fails with it rather than run with less trust than intended.
  std::string problem;
  std::chrono::milliseconds connectTimeout{15000};  // connection and TLS handshake
  std::chrono::milliseconds headerTimeout{20000};   // request sent to response headers
  std::chrono::milliseconds requestTimeout{180000}; // whole fetch, redirects included
};
// Reads NX7_EXTRA_CA_FILE (a PEM file) into settings.extraCA when it is set.
HttpSettings SettingsFromEnvironment(std::string userAgent);

class Http;  // libcurl transport: connection reuse, proxies from the environment

// One per call, made by For.
class Client {
 public:
  using Progress = std::function<void(int64_t done, int64_t total)>;  // total -1: unknown

  const std::string& base() const { return base_; }
  const std::string& channel() const { return channel_; }

  // The firmware catalog, proven.
  Result<Manifest> Check(const core::Context& ctx) const;
  // The folder's catalog proven and held to `product` and the channel (no firmware rules).
  Result<Manifest> Catalog(const core::Context& ctx, std::string_view product) const;
  Result<std::string> Download(const core::Context& ctx, std::string_view location, size_t limit,
                               const Progress& progress) const;
  // The desktop catalog's installer for (os, arch); none when the folder publishes no
  // catalog or the catalog no such installer.
  Result<std::optional<Artifact>> Desktop(const core::Context& ctx, std::string_view os, std::string_view arch) const;
  Result<std::string> Resolve(std::string_view location) const;

 private:
  friend class Http;
  Client(std::shared_ptr<Http> http, std::string base, std::string channel, sysbundle::KeyStore keys)
      : http_(std::move(http)), base_(std::move(base)), channel_(std::move(channel)), keys_(std::move(keys)) {}
  std::shared_ptr<Http> http_;
  std::string base_;
  std::string channel_;
  sysbundle::KeyStore keys_;
};

class Http : public std::enable_shared_from_this<Http> {
 public:
  static std::shared_ptr<Http> Make(HttpSettings settings);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // A client for the folder of (source, kind); catalogs are proven with `keys`.
  Client For(const core::Source& s, std::string_view kind, sysbundle::KeyStore keys);

  // Connections opened so far (reused connections are not counted).
  uint64_t connectionsOpened() const;

 private:
  friend class Client;
  explicit Http(HttpSettings settings);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nx7::online
