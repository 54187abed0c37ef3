#include "httpd/daemon.h"

#include <strings.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "core/tasks.h"

namespace nx7::httpd {

std::vector<std::string> headerValues(MHD_Connection* c, const char* name) {
  struct Ctx {
    const char* name;
    std::vector<std::string> out;
  } ctx{name, {}};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& x = *static_cast<Ctx*>(cls);
        if (key && ::strcasecmp(key, x.name) == 0) x.out.emplace_back(value ? value : "");
        return MHD_YES;
      },
      &ctx);
  return ctx.out;
}

using core::fail;
using core::Result;
using Clock = std::chrono::steady_clock;

Daemon::Daemon(Limits l) : lim_(l) {}

Daemon::~Daemon() { stop(); }

unsigned Daemon::timeoutSeconds() const {
  auto s = std::chrono::ceil<std::chrono::seconds>(lim_.requestTimeout).count();
  return s < 1 ? 1u : static_cast<unsigned>(s);
}

Result<> Daemon::bind(const Listen& l) {
  auto b = bindSocket(l.host, l.port, {.socktype = SOCK_STREAM});
  if (!b) return fail(b.error());
  port_ = b->port;
  family_ = b->family;
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = b->fd;
  return {};
}

Result<> Daemon::start(Handler h) {
  if (listenFd_ < 0) return fail("the server is not bound");
  h_ = h;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
  if (family_ == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Daemon::onRequest, this,                        //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd_),                //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, lim_.connectionMemory,                   //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(lim_.maxConnections),     //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(lim_.maxPerClient),  //
      MHD_OPTION_CONNECTION_TIMEOUT, timeoutSeconds(),                             //
      MHD_OPTION_NOTIFY_COMPLETED, &Daemon::onCompleted, this,                     //
      MHD_OPTION_NOTIFY_CONNECTION, &Daemon::onConnection, this,                   //
      MHD_OPTION_END);
  if (!daemon_) return fail("the server did not start");
  listenFd_ = -1;  // the server owns it now
  auto period = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250),
                                                    lim_.requestTimeout / 4 + std::chrono::milliseconds(1));
  deadline_ = std::jthread([this, period](std::stop_token st) {
    core::nameThread("nx7-http-limit");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, st, period, [] { return false; }) && !st.stop_requested()) cutSlow();
  });
  return {};
}

void Daemon::stop() {
  if (deadline_.joinable()) {
    deadline_.request_stop();
    deadline_.join();
  }
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

MHD_Result Daemon::onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                             const char* data, size_t* size, void** reqp) {
  auto& d = *static_cast<Daemon*>(cls);
  if (!*reqp) d.requestStarted(c);
  return d.h_.request(d.h_.cls, c, url, method, version, data, size, reqp);
}

void Daemon::onCompleted(void* cls, MHD_Connection* c, void** reqp, MHD_RequestTerminationCode code) {
  auto& d = *static_cast<Daemon*>(cls);
  d.requestEnded(c);
  if (d.h_.completed) d.h_.completed(d.h_.completedCls, c, reqp, code);
}

void Daemon::onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto& d = *static_cast<Daemon*>(cls);
  std::lock_guard lk(d.mu_);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    d.conns_[c] = Conn{info ? info->connect_fd : -1, Clock::now(), false, false};
  } else {
    d.conns_.erase(c);
  }
}

void Daemon::requestStarted(MHD_Connection* c) {
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(c); it != conns_.end()) it->second.inRequest = true;
}

void Daemon::requestEnded(MHD_Connection* c) {
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(c); it != conns_.end()) {
    it->second.inRequest = false;
    it->second.since = Clock::now();
  }
}

void Daemon::cutSlow() {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  for (auto& [c, s] : conns_) {
    if (s.inRequest || s.cut || s.fd < 0 || now - s.since <= lim_.requestTimeout) continue;
    s.cut = true;
    ::shutdown(s.fd, SHUT_RDWR);
  }
}

}  // namespace nx7::httpd
