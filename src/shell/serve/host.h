#pragma once
// Browser mode: the page and the bound App over loopback HTTP. Calls arrive as
// POST /api/call, events leave as Server-Sent Events on GET /api/events, file
// dialogs become uploads and downloads (docs/bridge.md).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell_iface.h"
#include "core/error.h"
#include "shell/serve/listen.h"

namespace nx7::shell::serve {

using CallFn = std::function<app::CallResult(const std::string& method, const json& args)>;

struct Options {
  Listen listen;
  size_t callLimit = size_t(16) << 20;  // body of one call
  size_t bodyLimit = size_t(64) << 20;  // any request body, uploads included
  // Memory of one connection, the request's headers included (431 beyond).
  size_t headerLimit = size_t(32) << 10;
  // A request's headers must be complete this long after the connection opened or
  // its last answer; a connection idle this long is closed (event streams and calls
  // in progress excepted).
  std::chrono::milliseconds requestTimeout{10000};
  size_t maxConnections = 64;  // open at once, from every client
  size_t maxPerClient = 48;  // from one client address: room for every call and stream and a few more
  size_t maxCalls = 32;  // calls in flight (429 beyond); dialog answers never count
  std::chrono::milliseconds keepAlive{10000};  // comment on a quiet event stream
  // A dialog gives up when no page has been connected for this long.
  std::chrono::milliseconds dialogIdle{10000};
  // An upload or a save that nobody collects is removed after this long.
  std::chrono::milliseconds fileKeep{120000};
  size_t maxQueue = 10000;  // events a slow page may lag behind before it is dropped
  size_t maxStreams = 8;  // event streams open at once (the run has one token); 429 beyond
  std::chrono::milliseconds readLimit{10000};  // the page's repeated reads answer within this
};

class Host final : public app::Shell, public app::Dialogs {
 public:
  explicit Host(Options o = {});
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Binds the address and makes the token and the private folder for uploads
  // (removing such folders that earlier runs of this user left behind).
  core::Result<> bind();
  // The bound methods; set before start. Calls are read and answered by app::Calls
  // with the read limit of the options.
  void setCall(CallFn fn);
  // What Quit does (browser mode has no window to close).
  void setQuit(std::function<void()> fn);
  // Starts answering requests (after bind).
  core::Result<> start();
  // Ends event streams and waiting dialogs, stops the server, removes the private folder.
  void stop();

  int port() const;
  // http://host:port
  std::string origin() const;
  // The address with the token in its fragment (never sent to a server), printed once.
  std::string url() const;
  const std::string& token() const;
  const std::filesystem::path& folder() const;

  // app::Shell
  void emit(const std::string& name, const json& payload) override;
  void show() override {}
  void quit() override;

  // app::Dialogs
  core::Result<std::string> open(const std::string& title, const std::string& filterName,
                                 const std::string& pattern, size_t limit) override;
  core::Result<std::string> save(const std::string& defaultName) override;
  void saved(const std::string& path) override;
  void consumed(const std::string& path) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace nx7::shell::serve
