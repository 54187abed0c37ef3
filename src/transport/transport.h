#pragma once
// The link a session talks to a panel through: one exchange at a time.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace nx7::transport {

using core::Result;

struct Request {
  std::string Cmd;  // without brackets
  std::chrono::milliseconds Timeout{1500};
  bool Long = false;     // multi-line reply ending in "(OK)"
  bool NoReply = false;  // send only
};

using Progress = std::function<void(size_t done, size_t total)>;

// Both replies of a bulk transfer are kept even when it failed part-way.
struct BulkReplies {
  std::string First;
  std::string Second;
  Result<> Err;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Handshake, data block, second reply.
  virtual BulkReplies Bulk(const std::string& command, std::string_view data, std::chrono::milliseconds timeout) = 0;
  virtual Result<> Close() = 0;
  virtual Result<std::string> Exchange(const Request& req) = 0;
  virtual std::string Kind() const = 0;
  virtual Result<std::string> Upload(std::string_view header, std::string_view data, const Progress& progress,
                                     std::chrono::milliseconds timeout) = 0;
};

}  // namespace nx7::transport
