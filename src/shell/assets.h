#pragma once
// The page's files, embedded at build time.
#include <cstddef>
#include <string_view>
#include <vector>

namespace nx7::shell {

// The page's policy in both hosts: nothing but its own files, no inline script.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

struct Asset {
  const char* path;  // relative, e.g. "index.html"
  const unsigned char* data;
  size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

const std::vector<Asset>& assets();
const Asset* findAsset(std::string_view path);
std::string_view mimeType(std::string_view path);

}  // namespace nx7::shell
