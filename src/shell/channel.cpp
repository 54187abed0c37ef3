/*
 * Passes single JSON requests between processes over a Unix-domain socket in the data folder, with
 * the answering side first and the asking side at the end. Channel::serve claims the socket's name
 * under a folder lock and starts an acceptor thread, which checks the peer and gives the
 * connection to a task that reads to end of stream, answers and closes. An eventfd that is written
 * once and not read back wakes the acceptor and the tasks waiting on a socket. Shutdown has to run
 * in order: the acceptor, then the tasks, then the calls object the tasks use.
 */
#include "shell/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/json_decode.h"
#include "core/tasks.h"

namespace nx7::shell {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using core::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxOpenArgs = 1024;

std::string sysErr(int e) { return std::strerror(e); }

// The socket's address. A data folder too deep for sun_path is reached through the
// descriptor of the folder, which also keeps a renamed folder from being followed.
Result<sockaddr_un> socketAddress(const fs::path& dir, int dirfd) {
  // Zeroed because bind and connect are given the whole structure's size; the path then ends at
  // its first zero byte.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = (dir / kChannelName).string();
  // The comparison leaves room for the ending zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 take the /proc form. That form names the descriptor by number, so dirfd must stay
  // open until bind or connect has used the address.
  if (path.size() >= sizeof a.sun_path) path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + kChannelName;
  if (path.size() >= sizeof a.sun_path) return fail("the data folder's path is too long for a socket");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// The kernel records these credentials, so the other side cannot state them itself. A failed
// lookup counts as a different user.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// 1 ready, 0 out of time or stopped, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline, int stopfd) {
  for (;;) {
    // Rounds down to whole milliseconds, so with 0.4 ms left the wait already counts as out of
    // time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd fds[2] = {{fd, events, 0}, {stopfd, POLLIN, 0}};
    // Waiting in slices of at most a second keeps the cast to int in range even for a deadline of
    // time_point::max().
    int n = ::poll(fds, stopfd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Stop is tested first, so it wins when the socket is ready in the same round.
    if (stopfd >= 0 && (fds[1].revents & POLLIN)) return 0;
    // Hang-up and error events count as ready too; the caller's next send or recv then reports
    // what happened.
    if (fds[0].revents != 0) return 1;
  }
}

// Writes all of data to a non-blocking socket by the deadline.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline, int stopfd) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and could end the whole
    // process; this way send fails with EPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd, POLLOUT, deadline, stopfd) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Too large is kept apart from failed because the serving side still answers the first with an
// error, but drops the second without a word.
enum class Read { Whole, TooLarge, Failed };

// Reads until the other side has shut its sending half, at most limit bytes.
Read readAll(int fd, std::string& out, size_t limit, Clock::time_point deadline, int stopfd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return Read::Whole;
    if (n > 0) {
      // Tested before appending, so out does not grow past the limit. With a limit of 1000 and 900
      // bytes held, a chunk of 100 is taken and one of 101 is refused.
      if (out.size() + static_cast<size_t>(n) > limit) return Read::TooLarge;
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitFor(fd, POLLIN, deadline, stopfd) != 1) return Read::Failed;
      continue;
    }
    return Read::Failed;
  }
}

json failed(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

}  // namespace

struct Channel::Impl {
  Impl(app::Calls::CallFn call, OpenFn o, ChannelOptions opts)
      : options(opts), calls(std::move(call), opts.readLimit), open(std::move(o)) {}

  ChannelOptions options;
  app::Calls calls;
  OpenFn open;
  fs::path dir;
  // dirfd stays open as long as the channel: close() looks up and removes the socket through it.
  UniqueFd dirfd, listenfd, stopfd;
  ino_t ino = 0;
  // The acceptor alone raises this and tasks lower it, so its test followed by an increment cannot
  // exceed the maximum.
  std::atomic<size_t> active{0};
  std::atomic<bool> closed{false};
  std::jthread acceptor;
  core::TaskGroup tasks;

  void acceptLoop() {
    core::nameThread("nx7-channel");
    for (;;) {
      pollfd fds[2] = {{listenfd.fd, POLLIN, 0}, {stopfd.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so connections still queued at a stop are not taken.
      if (fds[1].revents & POLLIN) return;
      UniqueFd conn(::accept4(listenfd.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // The client may have gone between poll and accept; the listening socket is non-blocking, so
      // accept4 returns an error then instead of hanging.
      if (conn.fd < 0) continue;
      if (!sameUser(conn.fd)) continue;
      // With the default of 16, the seventeenth connection at once gets the refusal.
      if (active.load() >= options.maxConnections) {
        // Best effort, never waiting: the answer fits the socket's buffer.
        std::string busy = failed("too many calls at once").dump();
        (void)::send(conn.fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      ++active;
      try {
        // The shared pointer keeps the lambda copyable although the descriptor it owns can just be
        // moved. The task closes the connection before lowering the count, so a freed place means
        // a closed socket.
        tasks.spawn([this, c = std::make_shared<UniqueFd>(std::move(conn))] {
          core::nameThread("nx7-channel-req");
          serveOne(c->fd);
          c->reset();
          --active;
        });
      } catch (...) {
        // No task took the connection, so its place is given back here.
        --active;
      }
    }
  }

  void serveOne(int fd) {
    std::string request;
    // One deadline covers the whole request; sending it in small pieces gains no time. The answer
    // gets a fresh deadline below, so the time the method itself takes counts against neither.
    Read r = readAll(fd, request, options.requestLimit, Clock::now() + options.ioLimit, stopfd.fd);
    if (r == Read::Failed) return;
    json answer = r == Read::TooLarge ? failed("invalid call: the request is too large") : answerOf(request);
    // Invalid UTF-8 in an answer is replaced, where the default handler would make dump() throw.
    std::string bytes = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    sendAll(fd, bytes, Clock::now() + options.ioLimit, stopfd.fd);
  }

  json answerOf(const std::string& request) {
    auto doc = core::ParseJson(request);
    // A document with both "open" and "method" is treated as an open request. Text that is not
    // JSON falls through to Calls::parse, whose error becomes the answer.
    if (doc && doc->is_object() && doc->contains("open")) return openPackages(*doc);
    auto call = app::Calls::parse(request);
    if (!call) return failed(call.error().message());
    return calls.answer(*call).body;
  }

  json openPackages(const json& doc) {
    const json& args = doc["open"];
    // A missing "cwd" becomes an empty text and a missing "host" matches the serving kind, so a
    // request without "host" is taken by either.
    const json cwd = doc.contains("cwd") ? doc["cwd"] : json("");
    const json host = doc.contains("host") ? doc["host"] : json(options.host);
    if (!args.is_array() || args.size() > kMaxOpenArgs || !cwd.is_string() || !host.is_string()) {
      return failed("invalid request: expected {\"open\": [...], \"cwd\": \"...\"}");
    }
    if (host != options.host) return failed("the running program is a " + options.host + " host, not a " + host.get<std::string>() + " host");
    std::vector<std::string> list;
    // The list is completed before open is called, so one bad entry means that no package is
    // handed on.
    for (const auto& a : args) {
      if (!a.is_string()) return failed("invalid request: the packages must be texts");
      list.push_back(a.get<std::string>());
    }
    if (open) open(list, cwd.get<std::string>());
    return json{{"ok", true}};
  }

  void close() {
    // The first caller does the work; a repeated close returns here.
    if (closed.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(stopfd.fd, &one, sizeof one);
    // Once the acceptor has ended, no new task can start, which lets stop() wait for a settled
    // set. It also has to end before listenfd is closed, since it polls that descriptor.
    if (acceptor.joinable()) acceptor.join();
    // Only our own socket goes: a later copy may have taken the name since.
    struct stat st{};
    if (::fstatat(dirfd.fd, kChannelName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino && S_ISSOCK(st.st_mode)) {
      ::unlinkat(dirfd.fd, kChannelName, 0);
    }
    listenfd.reset();
  }
};

Result<std::unique_ptr<Channel>> Channel::serve(const fs::path& dataDir, app::Calls::CallFn call, OpenFn open,
                                                ChannelOptions o) {
  if (dataDir.empty()) return fail("no data folder");
  if (auto r = core::checkDataFolder(dataDir); !r) return fail(r.error());
  if (auto r = core::makeOwnerDir(dataDir); !r) return fail(r.error());
  auto d = std::make_unique<Impl>(std::move(call), std::move(open), o);
  d->dir = dataDir;
  // Two starts at once must not both take the name, nor one remove the other's.
  auto lock = core::FolderLock::acquire(dataDir, std::chrono::seconds(5));
  // The lock lives until serve returns, covering the probe, the removal of an old socket, bind and
  // listen as one step.
  if (!lock) return fail(lock.error());
  d->dirfd = UniqueFd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d->dirfd.fd < 0) return fail("cannot open " + dataDir.string() + ": " + sysErr(errno));
  auto addr = socketAddress(dataDir, d->dirfd.fd);
  if (!addr) return fail(addr.error());
  const std::string where = (dataDir / kChannelName).string();

  struct stat st{};
  if (::fstatat(d->dirfd.fd, kChannelName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("cannot use " + where + ": it is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connection that succeeds proves there is a listener; a socket file by itself does not, as
    // it outlives its process.
    if (probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      return fail("another copy of the program serves " + where);
    }
    // Left behind by a copy that ended without removing it.
    ::unlinkat(d->dirfd.fd, kChannelName, 0);
  }
  d->listenfd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (d->listenfd.fd < 0) return fail("cannot make a socket: " + sysErr(errno));
  if (::bind(d->listenfd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail("cannot serve " + where + ": " + sysErr(errno));
  }
  // The folder is owner-only already; the socket is so as well.
  ::fchmodat(d->dirfd.fd, kChannelName, 0600, 0);
  // The inode number is what close() later compares to recognise this socket.
  if (::fstatat(d->dirfd.fd, kChannelName, &st, AT_SYMLINK_NOFOLLOW) == 0) d->ino = st.st_ino;
  if (::listen(d->listenfd.fd, 16) != 0) {
    // Saved first, because unlinkat may change errno.
    int e = errno;
    ::unlinkat(d->dirfd.fd, kChannelName, 0);
    return fail("cannot serve " + where + ": " + sysErr(e));
  }
  d->stopfd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (d->stopfd.fd < 0) {
    ::unlinkat(d->dirfd.fd, kChannelName, 0);
    return fail("cannot serve " + where + ": " + sysErr(errno));
  }
  // The thread keeps a plain pointer to the Impl, which stays valid when the unique_ptr moves into
  // the Channel, as the object itself does not move.
  Impl* raw = d.get();
  d->acceptor = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Channel>(new Channel(std::move(d)));
}

Channel::Channel(std::unique_ptr<Impl> d) : d_(std::move(d)) {}

Channel::~Channel() { stop(); }

void Channel::close() { d_->close(); }

// Tasks use the Impl and its calls object, so they are joined before calls is stopped and before
// the destructor frees either.
void Channel::stop() {
  d_->close();
  d_->tasks.join();
  d_->calls.stop();
}

// Has three outcomes: an answer, an empty optional when no program is there, and an error when one
// may be there but the exchange failed. Callers rely on the difference, for example to choose an
// exit code.
Result<std::optional<json>> askRunning(const fs::path& dataDir, const json& request, size_t answerLimit) {
  if (dataDir.empty()) return std::optional<json>();
  UniqueFd dirfd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<json>();
    return fail("cannot open " + dataDir.string() + ": " + sysErr(errno));
  }
  // Another user's folder could hold a program that answers in ours' place.
  if (auto r = core::checkDataFolder(dataDir); !r) return fail(r.error());
  auto addr = socketAddress(dataDir, dirfd.fd);
  if (!addr) return fail(addr.error());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail("cannot make a socket: " + sysErr(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // ENOENT means there is no socket file; ECONNREFUSED means a file is left but nobody listens
    // on it. Both count as not running.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<json>();
    return fail("cannot reach the running program: " + sysErr(errno));
  }
  if (!sameUser(s.fd)) return fail("the program serving " + dataDir.string() + " belongs to another user");
  const std::string bytes = request.dump(-1, ' ', false, json::error_handler_t::replace);
  // Calls that act take as long as they take, as they do for the page.
  const auto never = Clock::time_point::max();
  // A program that refuses at once (too many calls) answers without reading.
  const bool sent = sendAll(s.fd, bytes, never, -1);
  // Kept before shutdown can overwrite it. Shutting the sending half gives the server its end of
  // stream; without that it would wait for more of the request until its time limit.
  const int sendErr = errno;
  ::shutdown(s.fd, SHUT_WR);
  std::string answer;
  Read r = readAll(s.fd, answer, answerLimit, never, -1);
  if (r == Read::TooLarge) return fail("the running program's answer is too large");
  // A failed send matters just when nothing came back: a refusal sent before the request was read
  // is still returned as the answer.
  if (!sent && answer.empty()) return fail("the running program did not take the call: " + sysErr(sendErr));
  if (r == Read::Failed || answer.empty()) return fail("the running program ended the call without an answer");
  auto doc = core::ParseJson(answer);
  if (!doc) return fail("the running program's answer is not JSON: " + doc.error().message());
  return std::optional<json>(std::move(*doc));
}

}  // namespace nx7::shell
