#pragma once
// The shared HTTP transport behind every client: one GET at a time per pooled handle,
// redirects checked and followed here, bodies handed on in the pieces they arrive in.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "online/online.h"

typedef struct x509_st X509;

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
  ~Impl();

  // GET of `address` with redirects checked against the catalog folder `base`.
  // Errors carry their final texts: "cannot reach update repository: …", the
  // address with the absent-catalog sentinel on 404, the address and "HTTP n" for
  // another status, or the sink's context for a failure in the body.
  Result<> fetch(const core::Context& ctx, const std::string& base, const std::string& address, Sink& sink);

  const HttpSettings settings;

 private:
  struct Pooled;
  struct Hop;
  Pooled take();
  void give(Pooled p);

  std::string problem_;

 public:
  std::vector<X509*> extra;  // parsed settings.extraCA

 private:
  std::mutex mu_;  // guards idle_ only; never held during a transfer
  std::vector<Pooled> idle_;
  friend class Http;
  std::atomic<uint64_t> connections_{0};
};

}  // namespace nx7::online
