// The byte streams that carry a package's manifest and applications to the Wi-Fi module.
#include "sysbundle/bundle.h"

namespace nx7::sysbundle {

namespace {

constexpr size_t kMaxManifest = 8192;
constexpr size_t kMaxSignature = 256;
constexpr size_t kMaxEnvelope = 8388608;
constexpr size_t kHeader = 16;

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

struct Parts {
  std::string_view panel, module;
};

// The checks both versions share, and the applications the flags select.
core::Result<Parts> select(const Bundle& b, unsigned flags) {
  if (flags == 0 || flags > 3) return core::fail("nothing selected");
  if (b.Manifest.empty() || b.Manifest.size() > kMaxManifest) return core::fail("invalid manifest");
  Parts p;
  if (flags & kEnvelopePanel) {
    p.panel = RPApp(b);
    if (p.panel.empty()) return core::fail("the package has no panel firmware");
  }
  // A package without a module application simply adds none.
  if (flags & kEnvelopeModule) p.module = ESPApp(b);
  return p;
}

core::Result<std::string> assemble(std::string_view magic, const Bundle& b, unsigned flags, const Parts& p,
                                   std::string_view signature) {
  // Sizes of bytes in memory: their sum cannot wrap.
  const size_t total = kHeader + b.Manifest.size() + signature.size() + p.panel.size() + p.module.size();
  if (total > kMaxEnvelope) return core::fail("envelope too large");
  std::string out(kHeader, '\0');
  out.replace(0, 4, magic);
  putLE32(out, 4, uint32_t(b.Manifest.size()));
  out[8] = char(flags);
  if (!signature.empty()) putLE32(out, 12, uint32_t(signature.size()));
  out.reserve(total);
  out += b.Manifest;
  out += signature;
  out += p.panel;
  out += p.module;
  return out;
}

}  // namespace

core::Result<std::string> Envelope(const Bundle& b, unsigned flags) {
  auto p = select(b, flags);
  if (!p) return std::unexpected(p.error());
  return assemble("N7C1", b, flags, *p, {});
}

core::Result<std::string> EnvelopeV2(const Bundle& b, unsigned flags) {
  if (b.Signature.empty() || b.Signature.size() > kMaxSignature) return core::fail("the package is not signed");
  auto p = select(b, flags);
  if (!p) return std::unexpected(p.error());
  return assemble("N7C2", b, flags, *p, b.Signature);
}

}  // namespace nx7::sysbundle
