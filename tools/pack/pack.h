#pragma once
// Builds signed system packages and signed catalogs for tests, the mockup and
// release tooling. Written apart from the program's readers on purpose: it shares no
// code with them, so a fault in a reader cannot hide behind the same fault here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nx7::pack {

// ---- archive ----

struct Member {
  std::string name;
  std::string data;
};

// One 512-byte USTAR header block for a regular file (type '0', checksum filled in).
std::string UstarHeader(std::string_view name, uint64_t size);
// Headers, data padded with zero bytes to 512, then two zero blocks.
std::string Ustar(const std::vector<Member>& members);

// ---- images ----

struct EspSegment {
  uint32_t load = 0x3FC80000;
  std::string data;
};
struct EspImageOptions {
  std::vector<EspSegment> segments;  // empty: one segment with a little code
  bool appDescriptor = true;         // application description at byte 32 (first segment)
  std::string version;               // the descriptor's version field (at most 32 bytes)
  bool hashAppended = true;          // byte 23 and a SHA-256 trailer
};
// A valid ESP32-C3 image (magic, chip id 5, segments, XOR checksum in its 16-byte unit).
std::string EspImage(const EspImageOptions& o);
// The supported partition table (nvs, phy_init, otadata, ota_0, ota_1), 3072 bytes.
std::string PartitionTable();
// 8192 erased bytes.
std::string OtaData();
// A panel application of `size` bytes (>= 264): boot block, vector table, filler.
std::string RpApp(size_t size, uint32_t stack = 0x20042000, uint32_t reset = 0x100001F7);
// The RP2040 UF2 that writes `app` from 0x10000000, the last block zero-filled.
std::string Uf2(std::string_view app);

// ---- manifest and signature ----

using Keys = std::vector<std::pair<std::string, std::string>>;
// "key=value\n" lines in the given order.
std::string ManifestText(const Keys& keys);
// ES256 envelope {"alg":"ES256","kid":...,"sig":...} plus a line feed, over the exact bytes.
// Throws std::runtime_error when the key is not a P-256 private key (TrySign reports it).
std::string Sign(std::string_view message, std::string_view privatePem, std::string_view kid);
// Sign with the failure as text.
std::expected<std::string, std::string> TrySign(std::string_view message, std::string_view privatePem,
                                                std::string_view kid);
// r then s, 32 big-endian bytes each: the ECDSA P-256 signature of SHA-256(message).
std::expected<std::string, std::string> RawSignature(std::string_view message, std::string_view privatePem);
// Standard Base64 with padding, no line breaks.
std::string Base64(std::string_view data);

// ---- system package ----

struct Images {
  std::string bootloader, partitionTable, otaData, espApp;  // module
  std::string rpApp, rpUf2;                                 // panel (combined product)
};
struct Info {
  std::string product = "vlm-nx7-system";  // or "vlm-nx7-wifi"
  std::string release = "2.1.0";
  std::string espVersion = "2.1.0";
  std::string rpVersion = "2.1.0";
  std::string minimumRP = "2.0.0";
  std::string minimumESP = "2.0.0";
  std::string bundleID = "0f8fad5b-d9cb-469f-a165-70867728950e";
};
// Images that pass every check: module images carrying `espVersion`, a panel
// application of rpAppSize bytes and its UF2.
Images DemoImages(const Info& info, size_t rpAppSize = 4096);
// The same with a module application of espAppSize bytes (0: the small one), for packages
// near the size limit.
Images DemoImages(const Info& info, size_t rpAppSize, size_t espAppSize);
// A module application carrying `version` of exactly `size` bytes: a multiple of 16, at
// least 352 (descriptor, one code segment, checksum unit and digest).
std::string EspAppImage(std::string_view version, size_t size);
// The manifest keys of a package in their usual order; member names "bootloader.bin",
// "partition-table.bin", "ota_data_initial.bin", "nx7-wifi.bin", "firmware.bin",
// "firmware.uf2".
Keys ManifestKeys(const Info& info, const Images& images);
// manifest.txt, manifest.sig, then the images in manifest order.
std::vector<Member> Members(const std::string& manifest, const std::string& signature, const Images& images,
                            const Info& info);
// The whole signed package.
std::string SystemPackage(const Info& info, const Images& images, std::string_view privatePem, std::string_view kid);

// ---- catalog ----

struct CatalogInfo {
  std::string channel = "production";
  std::string release;  // release name
  int64_t sequence = 1;
  std::string notes;
  // The firmware artifact.
  std::string url;  // file name relative to the catalog folder
  uint64_t size = 0;
  std::string sha256;
  std::string nx7Version, espVersion;
  std::string bundleID;  // left out when empty
  // A "control-panel" artifact when appVersion is not empty.
  std::string appVersion, appURL;
};
// The firmware catalog (manifest.json, schema 1, product "vlm-nx7"), ending in a line feed.
std::string CatalogJson(const CatalogInfo& c);

// The desktop program's catalog (manifest.json of the "control-panel" folder, product
// "vlm-nx7-control-panel"): one release with its installers.
struct InstallerInfo {
  std::string os, arch, url;
  uint64_t size = 0;
  std::string sha256;
};
struct DesktopCatalogInfo {
  std::string channel = "production";
  std::string version;  // the release's version
  int64_t sequence = 1;
  std::string notes;
  std::vector<InstallerInfo> installers;
};
std::string DesktopCatalogJson(const DesktopCatalogInfo& c);

// ---- hashes (lower-case hex) ----
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

}  // namespace nx7::pack
