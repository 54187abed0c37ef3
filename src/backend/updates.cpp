/*
 * Serves update checks and downloads through one HTTP object: each call asks it for a client for
 * the given source, under the name "firmware" and with the stored keys, and downloads are held to
 * the firmware size limit.
 */
#include "backend/backend.h"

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

}  // namespace nx7::backend
