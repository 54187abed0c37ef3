/*
 * Looks up the page's embedded files by exact relative path and picks a content type from the file
 * extension; an unknown path gives nullptr, and the functions here change no state.
 */
#include "shell/assets.h"

#include <algorithm>

namespace nx7::shell {

const Asset* findAsset(std::string_view path) {
  for (const auto& a : assets()) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

std::string_view mimeType(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  // The extension match is case-sensitive, so "logo.PNG" ends up here too.
  return "application/octet-stream";
}

}  // namespace nx7::shell
