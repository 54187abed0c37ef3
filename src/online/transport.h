#pragma once
// The update server's use of the shared exchange (core::http): one GET at a time,
// redirects checked and followed here, bodies handed on in the pieces they arrive in.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http.h"
#include "online/online.h"

namespace nx7::online {

// What a fetch does with the body of a 200 answer. Any error a callback returns ends
// the fetch and is returned unchanged.
struct Sink {
  std::function<Result<>(int64_t length)> start;  // headers in; -1 when no length was declared
  std::function<Result<>(std::string_view piece)> data;
  std::function<Result<>()> end;
  // Context of a failure while the body is read ("download interrupted").
  std::string_view interrupted = "cannot reach update repository";
};

struct Http::Impl {
  explicit Impl(HttpSettings s);

  // GET of `address` with redirects checked against the catalog folder `base`.
  // Errors carry their final texts: "cannot reach update repository: …", the
  // address with the absent-catalog sentinel on 404, the address and "HTTP n" for
  // another status, or the sink's context for a failure in the body.
  Result<> fetch(const core::Context& ctx, const std::string& base, const std::string& address, Sink& sink);

  const HttpSettings settings;
  const std::shared_ptr<core::http::Transport> transport;
};

}  // namespace nx7::online
