#pragma once
// The program's HTTP servers facing users or the network (browser mode, the local
// Alpaca server) start through here, so every one of them gets the same hard limits
// before any request is looked at: memory per connection, a header deadline, and
// connections per client address and in total.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "core/error.h"
#include "httpd/listen.h"

namespace nx7::httpd {

struct Limits {
  // Memory of one connection, the request's headers included (431 beyond).
  size_t connectionMemory = size_t(32) << 10;
  // A request's headers must be complete this long after the connection opened or
  // its last answer; a connection idle this long is closed.
  std::chrono::milliseconds requestTimeout{10000};
  size_t maxConnections = 64;
  size_t maxPerClient = 48;
};

// What the server calls: the request handler and, optionally, the end of a request.
struct Handler {
  MHD_AccessHandlerCallback request = nullptr;
  void* cls = nullptr;
  MHD_RequestCompletedCallback completed = nullptr;
  void* completedCls = nullptr;
};

// Every value of a request header, its name matched without regard to case (a request
// may repeat a header to smuggle a second value past a check of the first).
std::vector<std::string> headerValues(MHD_Connection* c, const char* name);

class Daemon {
 public:
  explicit Daemon(Limits l = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds the address (no SO_REUSEPORT: a second copy must be told the port is taken).
  core::Result<> bind(const Listen& l);
  // One thread per connection; the handler is called with the limits in force.
  core::Result<> start(Handler h);
  // Stops answering and joins the server's threads; idempotent.
  void stop();

  int port() const { return port_; }
  bool running() const { return daemon_ != nullptr; }
  const Limits& limits() const { return lim_; }
  // The idle time-out in whole seconds, as the server takes it (at least 1).
  unsigned timeoutSeconds() const;

 private:
  struct Conn {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool inRequest = false;
    bool cut = false;
  };
  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                              const char* data, size_t* size, void** reqp);
  static void onCompleted(void* cls, MHD_Connection* c, void** reqp, MHD_RequestTerminationCode code);
  static void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
  void requestStarted(MHD_Connection* c);
  void requestEnded(MHD_Connection* c);
  // Ends connections whose request headers are overdue. A shutdown, not a close:
  // the server's own thread still owns the descriptor and closes it.
  void cutSlow();

  Limits lim_;
  Handler h_;
  int listenFd_ = -1;
  int family_ = 0;
  int port_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex mu_;  // guards conns_
  std::map<MHD_Connection*, Conn> conns_;
  std::jthread deadline_;
};

}  // namespace nx7::httpd
