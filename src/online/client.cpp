// The update client's calls: the signed catalog of a folder and the release files it
// names.
#include <fmt/format.h>

#include "online/online.h"
#include "online/transport.h"

namespace nx7::online {

namespace {

// A small file of the folder, cut one byte past its limit. (A template: only the
// client may name the transport.)
template <class Transport>
Result<std::string> fetchSmall(Transport& http, const core::Context& ctx, const std::string& base,
                               std::string_view name, size_t limit) {
  std::string body;
  Sink sink;
  sink.data = [&](std::string_view piece) -> Result<> {
    // The size is tested before the piece is appended, so body never grows past limit, and a file
    // of exactly limit bytes still passes. Going over ends the fetch with this error, so a
    // shortened file is never returned.
    if (body.size() + piece.size() > limit) return core::fail("release information too large");
    body.append(piece);
    return {};
  };
  if (auto r = http.fetch(ctx, base, base + std::string(name), sink); !r) return std::unexpected(r.error());
  return body;
}

}  // namespace

// Fetches the catalog, then its signature, and reads the JSON only once the signature holds over
// the very bytes received. A failed catalog fetch passes its error on unchanged, which is how
// Desktop can still test it for kNoCatalog.
Result<Manifest> Client::Catalog(const core::Context& ctx, std::string_view product) const {
  auto catalog = fetchSmall(*http_->impl_, ctx, base_, "manifest.json", kCatalogLimit);
  if (!catalog) return std::unexpected(catalog.error());
  auto sig = fetchSmall(*http_->impl_, ctx, base_, "manifest.json.sig", kSignatureLimit);
  if (!sig) {
    std::string text = "release information is not signed: " + sig.error().message();
    // A missing signature is not a missing catalog: callers must not take it for one.
    if (sig.error().is(kNoCatalog)) return core::fail(std::move(text));
    return core::fail(core::Error::withMessage(std::move(text), sig.error()));
  }
  if (!sysbundle::verifySignature(*catalog, *sig, keys_)) {
    return core::fail("release information signature is invalid or its key is not trusted");
  }
  return ReadCatalog(*catalog, product, channel_);
}

Result<Manifest> Client::Check(const core::Context& ctx) const {
  auto m = Catalog(ctx, kFirmwareProduct);
  if (!m) return m;
  if (auto r = CheckFirmware(*m, base_); !r) return std::unexpected(r.error());
  return m;
}

Result<std::optional<Artifact>> Client::Desktop(const core::Context& ctx, std::string_view os,
                                                std::string_view arch) const {
  auto m = Catalog(ctx, kDesktopProduct);
  if (!m) {
    // Only a 404 on manifest.json turns into "no installer". A 404 on the signature arrives here
    // as an ordinary error, since Catalog drops the sentinel from it.
    if (m.error().is(kNoCatalog)) return std::optional<Artifact>();
    return std::unexpected(m.error());
  }
  return DesktopInstaller(*m, base_, os, arch);
}

Result<std::string> Client::Resolve(std::string_view location) const { return online::Resolve(base_, location); }

Result<std::string> Client::Download(const core::Context& ctx, std::string_view location, size_t limit,
                                     const Progress& progress) const {
  auto address = Resolve(location);
  if (!address) return address;
  std::string body;
  int64_t declared = -1;
  size_t reported = 0;
  Sink sink;
  sink.interrupted = "download interrupted";
  sink.start = [&](int64_t length) -> Result<> {
    declared = length;
    // A declared length over the limit is refused before any of the body is kept. Zero and -1 (not
    // declared) skip this, and the test in data still bounds what really arrives.
    if (length > 0 && uint64_t(length) > limit) {
      return core::fail(fmt::format("file larger than expected ({} bytes)", length));
    }
    if (length > 0) body.reserve(size_t(length));
    return {};
  };
  sink.data = [&](std::string_view piece) -> Result<> {
    if (body.size() + piece.size() > limit) return core::fail("file larger than expected");
    body.append(piece);
    // Progress goes by whole pieces of the body, whatever sizes the transport delivers.
    while (body.size() - reported >= kDownloadPiece) {
      // With 32768-byte pieces, 70000 bytes arriving at once report 32768 and 65536 here, and end
      // then reports 70000.
      reported += kDownloadPiece;
      if (progress) progress(int64_t(reported), declared);
    }
    return {};
  };
  sink.end = [&]() -> Result<> {
    // Reports the tail shorter than a piece. A body of an exact multiple was already reported in
    // full, and an empty one reports nothing.
    if (body.size() > reported) {
      reported = body.size();
      if (progress) progress(int64_t(reported), declared);
    }
    return {};
  };
  if (auto r = http_->impl_->fetch(ctx, base_, *address, sink); !r) return std::unexpected(r.error());
  return body;
}

}  // namespace nx7::online
