#pragma once
// The signed system firmware package (".vlm"): a USTAR archive holding a signed text
// manifest and the images of the panel and of its Wi-Fi module. Pure data processing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "sysbundle/signature.h"

namespace nx7::sysbundle {

inline constexpr std::string_view kProductSystem = "vlm-nx7-system";
inline constexpr std::string_view kProductWiFi = "vlm-nx7-wifi";
inline constexpr size_t kMinPackage = 1536;
inline constexpr size_t kMaxPackage = 8388608;

struct Image {
  std::string File;
  std::string Role;
  uint32_t Offset = 0;
  uint32_t Size = 0;
  std::string SHA256;
  // A view into the package bytes handed to Parse; valid while those bytes live.
  std::string_view Data;
};

struct Bundle {
  std::string Product;
  std::string Release;
  std::string Version;
  std::string RPVersion;
  std::string MinimumRP;
  std::string MinimumESP;
  std::string RPMD5;
  std::string ID;
  std::string Layout;
  std::vector<Image> Images;
  std::string SHA256;
  std::string Manifest;   // exact bytes of manifest.txt
  std::string Signature;  // exact bytes of manifest.sig
};

// The only entry point for package bytes. The manifest is proven with `keys` before any
// image is read. Image views point into `data`.
core::Result<Bundle> Parse(std::string_view data, const KeyStore& keys);
inline core::Result<Bundle> Parse(std::string_view data) { return Parse(data, CompiledKeys()); }

// Deeper checks of the module images (partition table, OTA data, ESP32-C3 images).
core::Result<> ValidateFlashContent(const Bundle& b);
// The ESP32-C3 image check alone (also used before a module's flash is rewritten).
core::Result<> CheckEspImage(std::string_view data);

bool Combined(const Bundle& b);
std::string_view RPApp(const Bundle& b);
std::string_view RPUF2(const Bundle& b);
std::string_view ESPApp(const Bundle& b);

// Flags: bit 0 the panel application, bit 1 the module application.
inline constexpr unsigned kEnvelopePanel = 1;
inline constexpr unsigned kEnvelopeModule = 2;
core::Result<std::string> Envelope(const Bundle& b, unsigned flags);
core::Result<std::string> EnvelopeV2(const Bundle& b, unsigned flags);

// JSON form ("product", "release", ...; Manifest, Signature and Data not written).
void to_json(::nx7::json& j, const Image& i);
void to_json(::nx7::json& j, const Bundle& b);

}  // namespace nx7::sysbundle
