/*
 * Fetches update data for a source from two of its folders, "firmware" and "control-panel". Every
 * call asks the shared HTTP object for a client bound to the source, the folder and the key store.
 * A check returns a manifest or an artifact, and the matching download then takes a location or
 * address.
 */
#include "backend/backend.h"

#include "core/platform.h"

namespace nx7::backend {

UpdateServer::UpdateServer(online::HttpSettings settings, sysbundle::KeyStore keys)
    : http_(online::Http::Make(std::move(settings))), keys_(std::move(keys)) {}

Result<online::Manifest> UpdateServer::Check(const core::Context& ctx, const core::Source& source) const {
  return http_->For(source, "firmware", keys_).Check(ctx);
}

Result<std::string> UpdateServer::Download(const core::Context& ctx, const core::Source& source,
                                           const std::string& location,
                                           const online::Client::Progress& progress) const {
  return http_->For(source, "firmware", keys_).Download(ctx, location, online::kFirmwareLimit, progress);
}

Result<std::optional<online::Artifact>> UpdateServer::CheckApp(const core::Context& ctx,
                                                               const core::Source& source) const {
  return http_->For(source, "control-panel", keys_).Desktop(ctx, core::kBuildOS, core::kBuildArch);
}

Result<std::string> UpdateServer::DownloadApp(const core::Context& ctx, const core::Source& source,
                                              const std::string& address, size_t limit) const {
  auto client = http_->For(source, "control-panel", keys_);
  // The artifact's address is absolute; the download takes it back to its place in
  // the folder, where the location rules apply again.
  if (!address.starts_with(client.base())) return core::fail("manifest contains an invalid file location " + address);
  // The prefix check above keeps the offset inside the address: a base of 30 characters and an
  // address of 42 leave the last 12. The null argument means no progress reports.
  return client.Download(ctx, address.substr(client.base().size()), limit, nullptr);
}

}  // namespace nx7::backend
