#pragma once
// The running program's channel for scripts and later starts: a Unix-domain socket
// in the data folder, served by either host. A connection carries one request, one
// JSON document, and gets one answer back:
//   {"method": "...", "args": [...]}  a bound method, run through app::Calls as the
//                                     page's calls are; the answer is the page's
//   {"open": [...], "cwd": "...", "host": "serve"}
//                                     a later start's packages and working folder;
//                                     answered {"ok": true}; with "host", only a
//                                     host of that kind takes them
// Only the same user may connect (the folder is owner-only, and peers are checked).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calls.h"
#include "core/error.h"

namespace nx7::shell {

inline constexpr const char* kChannelName = "control.sock";

struct ChannelOptions {
  size_t requestLimit = size_t(1) << 20;  // one request's bytes
  size_t maxConnections = 16;             // open at once; beyond that refused at once
  // A request must be complete, and an answer taken, within this long.
  std::chrono::milliseconds ioLimit{5000};
  std::chrono::milliseconds readLimit{10000};  // as the page's repeated reads
  std::string host;  // which host serves: "window" or "serve"
};

class Channel {
 public:
  using OpenFn = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Binds the socket in dataDir and starts answering. Fails when another copy of
  // the program serves the folder already.
  static core::Result<std::unique_ptr<Channel>> serve(const std::filesystem::path& dataDir, app::Calls::CallFn call,
                                                      OpenFn open, ChannelOptions o = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Stops taking connections and removes the socket; requests in progress go on.
  void close();
  // close(), then waits for the requests in progress; later calls fail.
  void stop();

 private:
  struct Impl;
  explicit Channel(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d_;
};

// The other side: sends one request to the program serving dataDir and returns its
// answer; none when no program serves it.
core::Result<std::optional<json>> askRunning(const std::filesystem::path& dataDir, const json& request,
                                             size_t answerLimit = size_t(64) << 20);

}  // namespace nx7::shell
