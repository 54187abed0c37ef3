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

// What an interrupted wait ends with (wrapped with the port's name): closing a
// session must not wait behind a long exchange.
inline constexpr core::Sentinel kLinkClosed{"the link was closed"};

// Both replies of a bulk transfer are kept even when it failed part-way.
struct BulkReplies {
  std::string First;
  std::string Second;
  Result<> Err;
};

// The command as messages and logs show it: a mailbox write keeps its name and
// offset but never its payload ("MBWR28|…").
inline std::string ShownCommand(std::string_view cmd) {
  if (cmd.starts_with("MBWR")) {
    if (const auto bar = cmd.find('|', 1); bar != std::string_view::npos) {
      return std::string(cmd.substr(0, bar + 1)) + "…";
    }
  }
  return std::string(cmd);
}

// Whether the reply to cmd is mailbox payload (the module's answer), which messages
// never quote; they give its length instead.
inline bool HidesReply(std::string_view cmd) { return cmd.starts_with("GMBO"); }

class Transport {
 public:
  virtual ~Transport() = default;
  // Handshake, data block, second reply.
  virtual BulkReplies Bulk(const std::string& command, std::string_view data, std::chrono::milliseconds timeout) = 0;
  virtual Result<> Close() = 0;
  virtual Result<std::string> Exchange(const Request& req) = 0;
  // Safe from any thread: ends the wait of an exchange, upload or bulk transfer in
  // progress, and every later one fails at once; both with kLinkClosed. Close still closes.
  virtual void Interrupt() = 0;
  virtual std::string Kind() const = 0;
  virtual Result<std::string> Upload(std::string_view header, std::string_view data, const Progress& progress,
                                     std::chrono::milliseconds timeout) = 0;
};

}  // namespace nx7::transport
