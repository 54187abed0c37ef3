#pragma once
// Firmware packages as the program accepts them: the signed combined system package and
// nothing else. Every other kind is refused with a text that says what to use instead.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"
#include "sysbundle/bundle.h"

namespace nx7::fwpkg {

using core::Result;

// The maker's web site, named at the end of the older-package message (a build setting).
#ifndef NX7_MAKER_SITE
#define NX7_MAKER_SITE "https://www.velmora.com"
#endif

inline constexpr size_t kMaxPackage = sysbundle::kMaxPackage;
inline constexpr size_t kMaxImage = 2097152;  // RP2040 flash

struct Package {
  std::string Name;
  std::string Format;  // always "vlm-nx7-system"
  std::string Version;
  std::string Release;
  std::string Notes;
  std::string BundleID;
  std::string_view App;
  std::string_view UF2;
  std::string SHA256;
  int64_t Size = 0;
  sysbundle::Bundle Sys;
  std::string ESPVersion;
  std::string MinPanel;
  std::string MinModule;

  // The file's bytes: App, UF2 and every image of Sys point into them, so a package
  // (or any copy of it) keeps them alive.
  std::shared_ptr<const std::string> bytes;
};

// Decides what the bytes are; accepts only the signed combined system package.
Result<std::shared_ptr<const Package>> Open(std::string name, std::string data, const sysbundle::KeyStore& keys);

// Plausibility of an RP2040 application image.
Result<> CheckImage(std::string_view image);
// The flat image a UF2 file writes from 0x10000000.
Result<std::string> UF2Image(std::string_view data);

core::PackageView View(const Package& p);

}  // namespace nx7::fwpkg
