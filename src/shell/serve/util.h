#pragma once
// Small text helpers of the browser-mode host.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "httpd/form.h"

namespace nx7::shell::serve {

// n cryptographically random bytes as lower-case hex.
core::Result<std::string> randomHex(size_t n);
// Compares without an early exit, so the time taken does not reveal the match length.
bool constantTimeEqual(std::string_view a, std::string_view b);
using httpd::percentDecode;
// Escapes everything but RFC 3986 unreserved characters.
std::string percentEncode(std::string_view s);
// The last path element of a name sent by a browser, or nullopt when nothing
// usable is left ("", ".", "..", control characters, over 255 bytes).
std::optional<std::string> safeBaseName(std::string_view name);

}  // namespace nx7::shell::serve
