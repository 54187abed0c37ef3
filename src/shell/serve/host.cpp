/*
 * Serves the page over HTTP and turns the App's file dialogs into browser uploads and downloads.
 * bind() prepares the token, a private folder and the routes; setCall() and setQuit() belong
 * before start(), which runs the accept loop on its own thread until stop(). Each request passes
 * guard() before it reaches a route, and events flow to pages through the hub. ask() blocks the
 * App's calling thread until a request handler resolves the dialog, the host stops, or no page has
 * been connected for too long. Dialogs, staged saves, downloads and uploads share one mutex.
 */
#include "shell/serve/host.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app/calls.h"
#include "core/files.h"
#include "shell/assets.h"
#include "shell/serve/events.h"
#include "shell/serve/util.h"

namespace nx7::shell::serve {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using httplib::Request;
using httplib::Response;
using Handled = httplib::Server::HandlerResponse;

namespace {

// Invalid UTF-8 in the body is replaced instead of making dump() throw, so odd bytes in a file
// name or message cannot lose the answer.
void sendJson(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void sendError(Response& res, int status, const std::string& text) { sendJson(res, status, {{"ok", false}, {"error", text}}); }

// A name for the Content-Disposition fallback: printable ASCII without quotes.
std::string asciiName(const std::string& s) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. The exact name travels
  // beside it in filename*.
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  return out;
}

// write() may take fewer bytes than asked, so this loops until everything is out; a signal in
// between only repeats the attempt.
Result<> writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

struct Host::Impl {
  // Shared by the thread waiting in ask() and the request handlers. Once `done` is set the result
  // no longer changes.
  struct Dialog {
    uint64_t id = 0;
    bool open = false;
    size_t limit = 0;
    std::string name;  // save: the proposed file name
    bool done = false;
    bool busy = false;  // an answer is being received
    // A path when answered; an empty string without an error means cancelled.
    Result<std::string> result{std::string()};
  };
  // A save path already handed to the App, waiting for saved() to report that the file was
  // written.
  struct Staged {
    uint64_t id;
    std::string name;
  };
  struct Download {
    fs::path path;
    std::string name;
  };

  // `opt` is declared before `hub` and so is initialised first; the hub's arguments read from it.
  explicit Impl(Options o) : opt(std::move(o)), hub(opt.maxQueue, 256, opt.maxStreams) {}

  Options opt;
  httplib::Server svr;
  EventHub hub;
  std::string tok, cookieName, served;
  // Stays -1 until bind() succeeds, which start() checks.
  int port = -1;
  bool wildcard = false;
  fs::path root;
  std::unique_ptr<app::Calls> calls;
  std::function<void()> quitFn;

  std::jthread listener;
  // Lets start() notice an accept loop that ended before it was ever seen running.
  std::atomic<bool> listenerDone{false};
  // Not guarded by a lock, so start() and stop() must not run at the same time.
  bool started = false, stopped = false;

  std::mutex dmu;  // guards everything below and `stopping`
  std::condition_variable dcv;
  bool stopping = false;
  std::map<uint64_t, std::shared_ptr<Dialog>> dialogs;
  uint64_t nextId = 1;
  std::map<std::string, Staged> staged;
  // Keyed by the random hex string that appears in the download address.
  std::map<std::string, Download> downloads;
  std::map<std::string, fs::path> uploads;  // stored upload -> its dialog folder, until read

  // --- request checks ---

  bool hostAllowed(const std::string& host) const {
    if (!wildcard) return core::ToLower(host) == core::ToLower(served);
    // Listening on every interface: accept any literal address with our port, so a
    // DNS name pointed at us (rebinding) is still refused.
    auto colon = host.rfind(':');
    // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080".
    if (colon == std::string::npos) return false;
    std::string h = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    // An IPv6 address must be bracketed; in a bare "::1:8080" the port could not be told from the
    // address.
    if (h.find(':') != std::string::npos && (h.front() != '[' || h.back() != ']')) return false;
    return isIpLiteral(h);
  }

  bool authorized(const Request& req) const {
    // A request may repeat a header, so each occurrence is tried. The scheme name is matched
    // without regard to case, as HTTP defines it.
    for (size_t i = 0; i < req.get_header_value_count("Authorization"); ++i) {
      std::string v = req.get_header_value("Authorization", i);
      if (v.size() > 7 && core::ToLower(v.substr(0, 7)) == "bearer " && constantTimeEqual(v.substr(7), tok)) return true;
    }
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
      std::string v = cookieValue(req.get_header_value("Cookie", i), cookieName);
      if (!v.empty() && constantTimeEqual(v, tok)) return true;
    }
    return false;
  }

  // Returning Handled ends the request here; Unhandled lets it go on to its route. The Host check
  // comes first because the Origin check below builds on that header.
  Handled guard(const Request& req, Response& res) {
    auto reject = [&](int status, const std::string& text) {
      res.status = status;
      // The body of a refused request may be unread; do not reuse the connection.
      res.set_header("Connection", "close");
      res.set_content(text + "\n", "text/plain; charset=utf-8");
      return Handled::Handled;
    };
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"))) {
      return reject(403, "forbidden: this server answers only at " + served);
    }
    // Browsers leave Origin out of ordinary navigation, so its absence is accepted. When present
    // it must match the Host value just checked, port included.
    size_t origins = req.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))) {
      return reject(403, "forbidden: requests from other sites are refused");
    }
    // Comes before authorized() because the first visit has no cookie yet. A valid token is
    // exchanged for one, which later page loads, calls and event streams carry by themselves.
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!constantTimeEqual(req.get_param_value("token"), tok)) return reject(401, "unauthorized: wrong token");
      res.set_header("Set-Cookie", cookieName + "=" + tok + "; Path=/; HttpOnly; SameSite=Strict");
      // The token leaves the address bar and the history.
      res.set_redirect("/", 303);
      return Handled::Handled;
    }
    if (!authorized(req)) {
      return reject(401, "unauthorized: open the address the program printed at start (it carries the access token)");
    }
    return Handled::Unhandled;
  }

  // --- routes ---

  void page(const Request& req, Response& res) {
    // "/app.js" looks up "app.js" in the embedded table; the request path never touches the disk.
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    const Asset* a = findAsset(path);
    if (!a) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(reinterpret_cast<const char*>(a->data), a->size, std::string(mimeType(path)));
  }

  void events(Response& res) {
    bool full = false;
    auto c = hub.subscribe(&full);
    if (!c) {
      // `full` tells the two refusals apart: too many streams now, or a hub closed for good.
      res.status = full ? 429 : 503;
      if (full) res.set_content("too many event streams\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Accel-Buffering", "no");
    // Held by pointer because the provider runs after this function has returned, once per chunk,
    // and has to remember that the opening was sent.
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, c, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            // Sent at once so the page sees the stream open without waiting for an event.
            *first = false;
            out = "retry: 2000\n\n";
          } else {
            // Holds this worker for up to keepAlive. A timeout yields an SSE comment line, which
            // browsers ignore but which keeps the connection in use; a closed or dropped client
            // ends the stream.
            auto chunk = c->next(opt.keepAlive);
            if (!chunk) return false;
            out = chunk->empty() ? std::string(": keep-alive\n\n") : std::move(*chunk);
          }
          return sink.write(out.data(), out.size());
        },
        [this, c](bool) { hub.unsubscribe(c); });
  }

  void callRoute(const Request& req, Response& res) {
    // Calls have their own limit, apart from the body limit of the whole server, which also has to
    // admit uploads.
    if (req.body.size() > opt.callLimit) return sendError(res, 413, "the call is too large");
    auto call = app::Calls::parse(req.body);
    if (!call) return sendError(res, 400, call.error().message());
    if (!calls) return sendError(res, 503, "the program is starting");
    app::Answer a = calls->answer(*call);
    sendJson(res, a.refused ? 400 : 200, a.body);
  }

  // The caller must hold dmu. The routes admit digits only, but a number too long for 64 bits
  // still makes stoull throw, and that counts as no such dialog.
  std::shared_ptr<Dialog> findDialog(const std::string& idText) {
    uint64_t id = 0;
    try {
      id = std::stoull(idText);
    } catch (...) {
      return nullptr;
    }
    auto it = dialogs.find(id);
    return it == dialogs.end() ? nullptr : it->second;
  }

  // The first answer wins: if the user cancels during an upload, the upload's later result is
  // dropped. Takes dmu itself, so callers must not hold it. All waiting dialogs share one
  // condition variable, hence notify_all.
  void resolve(const std::shared_ptr<Dialog>& d, Result<std::string> r) {
    std::lock_guard lk(dmu);
    if (d->done) return;
    d->done = true;
    d->result = std::move(r);
    dcv.notify_all();
  }

  Result<fs::path> dialogFolder(uint64_t id) {
    fs::path dir = root / ("d" + std::to_string(id));
    // An existing folder is fine: a retry after an interrupted upload comes back to the same one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    return dir;
  }

  void answer(const Request& req, Response& res, const httplib::ContentReader& reader) {
    // Reads the rest of the body and discards it, so that the browser finishes sending and gets to
    // see the answer.
    auto drain = [&] { return reader([](const char*, size_t) { return true; }); };
    std::shared_ptr<Dialog> d;
    {
      std::lock_guard lk(dmu);
      d = findDialog(req.matches[1]);
      if (!d || d->done || d->busy) {
        res.set_header("Connection", "close");
        return sendError(res, d ? 409 : 404, d ? "the dialog was already answered" : "no such dialog");
      }
      // Reserves the dialog: a second answer gets 409 meanwhile, and ask() does not give up for
      // lack of a page while data is coming in.
      d->busy = true;
    }
    auto release = [&] {
      std::lock_guard lk(dmu);
      d->busy = false;
    };

    // A save dialog receives no file. The App gets a path in the private folder to write to, and
    // saved() later offers that file as a download.
    if (!d->open) {
      drain();
      auto dir = dialogFolder(d->id);
      if (!dir) {
        resolve(d, fail(core::Error::wrap("preparing " + d->name, dir.error())));
        return sendError(res, 500, dir.error().message());
      }
      std::string path = (*dir / d->name).string();
      {
        std::lock_guard lk(dmu);
        // Recorded before resolve() wakes the App, which could otherwise call saved() before the
        // path is known.
        staged[path] = Staged{d->id, d->name};
      }
      resolve(d, path);
      return sendJson(res, 200, {{"ok", true}});
    }

    // Percent-encoding carries names that a header could not hold as they are. The result becomes
    // part of a path below, so it is reduced to a base name first.
    auto name = percentDecode(req.get_header_value("X-File-Name"));
    if (name) name = safeBaseName(*name);
    if (!name) {
      drain();
      // The dialog stays open, so the page can send the file again or cancel.
      release();
      return sendError(res, 400, "invalid X-File-Name");
    }
    if (req.has_header("Content-Length")) {
      uint64_t declared = 0;
      try {
        declared = std::stoull(req.get_header_value("Content-Length"));
      } catch (...) {
        // A length that cannot be read counts as the largest possible one.
        declared = UINT64_MAX;
      }
      // Spares receiving and storing a file already announced as too large. A chunked upload
      // declares no length, so the bytes are also counted as they arrive.
      if (declared > d->limit) {
        // Read what fits the server limit so the browser sees the answer, not a reset.
        if (declared <= opt.bodyLimit) drain();
        else res.set_header("Connection", "close");
        resolve(d, fail(*name + " is too large"));
        return sendError(res, 413, *name + " is too large");
      }
    }
    auto dir = dialogFolder(d->id);
    if (!dir) {
      drain();
      resolve(d, fail(core::Error::wrap("storing " + *name, dir.error())));
      return sendError(res, 500, dir.error().message());
    }
    fs::path path = *dir / *name;
    // O_TRUNC clears what an earlier attempt may have left, O_NOFOLLOW refuses a symbolic link in
    // the file's place, and the mode keeps the file to this user.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string why = std::strerror(errno);
      drain();
      resolve(d, fail("storing " + *name + ": " + why));
      return sendError(res, 500, why);
    }
    size_t total = 0;
    bool over = false;
    Result<> wr;
    // Keeps accepting data after the limit or a write error, so that the page can receive the
    // reason. Writing stops at the first problem, so the file never grows past the limit.
    bool ok = reader([&](const char* data, size_t n) {
      total += n;
      if (total > d->limit) over = true;
      if (!over && wr) wr = writeAll(fd, data, n);
      return true;
    });
    ::close(fd);
    if (over || !ok || !wr) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    if (over) {
      resolve(d, fail(*name + " is too large"));
      return sendError(res, 413, *name + " is too large");
    }
    if (!ok) {
      // The page went away mid-upload; it may try again or cancel.
      release();
      res.set_header("Connection", "close");
      return sendError(res, 400, "the upload was interrupted");
    }
    if (!wr) {
      resolve(d, fail(core::Error::wrap("storing " + *name, wr.error())));
      return sendError(res, 500, wr.error().message());
    }
    {
      std::lock_guard lk(dmu);
      // Entered before resolve(), so that consumed() finds the folder however quickly the App
      // reads the file.
      uploads[path.string()] = *dir;
    }
    resolve(d, path.string());
    sendJson(res, 200, {{"ok", true}});
  }

  void cancel(const Request& req, Response& res) {
    std::shared_ptr<Dialog> d;
    {
      std::lock_guard lk(dmu);
      d = findDialog(req.matches[1]);
    }
    if (!d) return sendError(res, 404, "no such dialog");
    // An empty path stands for cancelled. If an answer came first this changes nothing, and the
    // page still gets ok.
    resolve(d, std::string());
    sendJson(res, 200, {{"ok", true}});
  }

  void download(const Request& req, Response& res) {
    Download dl;
    {
      std::lock_guard lk(dmu);
      auto it = downloads.find(req.matches[1]);
      if (it == downloads.end()) return sendError(res, 404, "no such download");
      // The entry is taken out under the lock, so each address works once; a second request gets
      // 404.
      dl = std::move(it->second);
      downloads.erase(it);
    }
    auto data = core::readFile(dl.path);
    std::error_code ec;
    // The file is in memory by now, so its whole dialog folder can go before the response is sent.
    fs::remove_all(dl.path.parent_path(), ec);
    if (!data) return sendError(res, 500, data.error().message());
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + asciiName(dl.name) + "\"; filename*=UTF-8''" + percentEncode(dl.name));
    res.set_content(std::move(*data), "application/octet-stream");
  }

  // --- dialogs seen from App ---

  Result<std::string> ask(json event, bool open, size_t limit, const std::string& name) {
    auto d = std::make_shared<Dialog>();
    {
      std::lock_guard lk(dmu);
      // Checked under the same lock as the insertion, so no dialog can slip in after stop() has
      // woken the waiting ones.
      if (stopping) return fail("the program is closing");
      d->id = nextId++;
      d->open = open;
      d->limit = limit;
      d->name = name;
      // Entered before the event goes out; a quick answer from the page must find it.
      dialogs[d->id] = d;
    }
    json ev = {{"id", d->id}};
    for (auto& [k, v] : event.items()) ev[k] = v;
    hub.emit("dialog", ev);

    Result<std::string> out{std::string()};
    bool gaveUp = false;
    auto lastSeen = std::chrono::steady_clock::now();
    {
      std::unique_lock lk(dmu);
      while (!d->done && !stopping) {
        // An answer or a stop wakes this at once; the 200 ms limit is there to look regularly
        // whether a page is still connected.
        dcv.wait_for(lk, std::chrono::milliseconds(200));
        if (d->done || stopping) break;
        auto now = std::chrono::steady_clock::now();
        // The hub has its own mutex, so dmu is released first and the two are never held together.
        lk.unlock();
        bool anyPage = hub.clients() > 0;
        lk.lock();
        if (anyPage) {
          // Idle time counts from the last moment a page was seen, so a reload shorter than
          // dialogIdle does not cancel the dialog.
          lastSeen = now;
        } else if (now - lastSeen > opt.dialogIdle && !d->busy) {
          gaveUp = true;
          break;
        }
      }
      // When the host stops or nobody is there, the result stays an empty string, which the App
      // sees as a cancel.
      if (d->done) out = d->result;
      dialogs.erase(d->id);
    }
    // If no page has connected yet, the request may still wait in the hub's backlog; this event
    // then follows it and closes the dialog.
    if (gaveUp) hub.emit("dialog", {{"id", d->id}, {"kind", "closed"}});
    return out;
  }
};

Host::Host(Options o) : d_(std::make_unique<Impl>(std::move(o))) {}

Host::~Host() { stop(); }

Result<> Host::bind() {
  auto& d = *d_;
  auto tok = randomHex(32);
  if (!tok) return fail(tok.error());
  d.tok = *tok;

  std::string tmpl = (fs::temp_directory_path() / "nx7-serve-XXXXXX").string();
  // mkdtemp() replaces the X's in place and creates the folder with access for this user only.
  if (!::mkdtemp(tmpl.data())) return fail(std::string("making a private folder: ") + std::strerror(errno));
  d.root = tmpl;

  size_t workers = d.opt.workers;
  // An open event stream occupies one of these workers for as long as it lasts, so maxStreams must
  // stay below this number for other requests to be served.
  d.svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  d.svr.set_payload_max_length(d.opt.bodyLimit);
  // The library's default adds SO_REUSEPORT, which would let a second copy share
  // the port instead of being told it is taken.
  d.svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Short, so that a stop does not wait long for idle browser connections.
  d.svr.set_keep_alive_timeout(2);
  d.svr.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"Cache-Control", "no-store"}});
  d.svr.set_pre_routing_handler([&d](const Request& req, Response& res) { return d.guard(req, res); });
  d.svr.Get("/api/events", [&d](const Request&, Response& res) { d.events(res); });
  d.svr.Get(R"(/api/download/([0-9a-f]+))", [&d](const Request& req, Response& res) { d.download(req, res); });
  // Routes are tried in the order they are added, so this catch-all has to come after the other
  // GET routes.
  d.svr.Get(R"(/.*)", [&d](const Request& req, Response& res) { d.page(req, res); });
  d.svr.Post("/api/call", [&d](const Request& req, Response& res) { d.callRoute(req, res); });
  d.svr.Post(R"(/api/dialog/(\d+)/cancel)", [&d](const Request& req, Response& res) { d.cancel(req, res); });
  // Takes a content reader so that an upload is written to disk piece by piece instead of being
  // collected in memory.
  d.svr.Post(R"(/api/dialog/(\d+))", [&d](const Request& req, Response& res, const httplib::ContentReader& reader) {
    d.answer(req, res, reader);
  });

  const auto& l = d.opt.listen;
  // Cleared so that the message below cannot quote an older error; name resolution can fail
  // without setting errno.
  errno = 0;
  if (l.port == 0) {
    d.port = d.svr.bind_to_any_port(l.host);
  } else {
    d.port = d.svr.bind_to_port(l.host, l.port) ? l.port : -1;
  }
  if (d.port <= 0) {
    std::string why = errno ? std::strerror(errno) : "the address is not available";
    return fail("cannot listen on " + authority(l.host, l.port) + ": " + why);
  }
  d.wildcard = isWildcard(l.host);
  // Uses the port actually bound, since the configured one may be 0. The Host check and the
  // printed address both rely on it.
  d.served = authority(l.host, d.port);
  // Per port, so two running copies on one host do not overwrite each other's cookie.
  d.cookieName = "nx7_token_" + std::to_string(d.port);
  return {};
}

// Must precede start(), as the pointer is read by request threads without a lock.
void Host::setCall(CallFn fn) { d_->calls = std::make_unique<app::Calls>(std::move(fn), d_->opt.readLimit); }
void Host::setQuit(std::function<void()> fn) { d_->quitFn = std::move(fn); }

Result<> Host::start() {
  auto& d = *d_;
  if (d.port <= 0) return fail("the server is not bound");
  d.listener = std::jthread([&d] {
    d.svr.listen_after_bind();
    d.listenerDone = true;
  });
  // stop() is a no-op until the accept loop runs, so wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d.svr.is_running()) {
    // Gives up when the loop has already ended or after ten seconds. The thread is joined here,
    // and `started` stays false so that stop() does not join it again.
    if (d.listenerDone || std::chrono::steady_clock::now() > deadline) {
      d.svr.stop();
      d.listener.join();
      return fail("the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  d.started = true;
  return {};
}

// The order matters: waiting dialogs are released and event streams ended first, because either
// can hold a server worker that the join would wait for. Repeated calls do nothing, so the
// destructor can follow an explicit stop().
void Host::stop() {
  auto& d = *d_;
  if (d.stopped) return;
  d.stopped = true;
  {
    std::lock_guard lk(d.dmu);
    d.stopping = true;
    d.dcv.notify_all();
  }
  d.hub.close();
  if (d.started) {
    d.svr.stop();
    d.listener.join();
  }
  // Reads that outlived their answer are waited for before anything they use goes.
  if (d.calls) d.calls->stop();
  if (!d.root.empty()) {
    std::error_code ec;
    // Takes with it uploads never consumed and downloads never fetched.
    fs::remove_all(d.root, ec);
  }
}

void Host::consumed(const std::string& path) {
  auto& d = *d_;
  fs::path dir;
  {
    std::lock_guard lk(d.dmu);
    auto it = d.uploads.find(path);
    // Paths that did not come from an upload, or were consumed before, are ignored, so only
    // folders made here are deleted.
    if (it == d.uploads.end()) return;
    dir = it->second;
    d.uploads.erase(it);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

int Host::port() const { return d_->port; }
std::string Host::origin() const { return "http://" + d_->served; }
std::string Host::url() const { return origin() + "/?token=" + d_->tok; }
const std::string& Host::token() const { return d_->tok; }
const fs::path& Host::folder() const { return d_->root; }

void Host::emit(const std::string& name, const json& payload) { d_->hub.emit(name, payload); }

void Host::quit() {
  if (d_->quitFn) d_->quitFn();
}

// Blocks the calling thread until the page answers. The result is the stored copy's path, or an
// empty string when cancelled.
Result<std::string> Host::open(const std::string& title, const std::string& filterName, const std::string& pattern,
                               size_t limit) {
  return d_->ask({{"kind", "open"}, {"title", title}, {"filterName", filterName}, {"pattern", pattern}, {"limit", limit}},
                 true, limit, "");
}

Result<std::string> Host::save(const std::string& defaultName) {
  // Falls back to "download" when the proposed name has no usable base name.
  std::string name = safeBaseName(defaultName).value_or("download");
  return d_->ask({{"kind", "save"}, {"name", name}}, false, 0, name);
}

void Host::saved(const std::string& path) {
  auto& d = *d_;
  Impl::Staged s;
  std::string key;
  {
    std::lock_guard lk(d.dmu);
    auto it = d.staged.find(path);
    if (it == d.staged.end()) return;
    s = it->second;
    // Removed even when no file turns up, so a save is offered at most once.
    d.staged.erase(it);
    std::error_code ec;
    if (d.stopping || !fs::is_regular_file(path, ec)) return;
    auto k = randomHex(16);
    if (!k) return;
    key = *k;
    d.downloads[key] = Impl::Download{path, s.name};
  }
  // Sent after dmu is released. The id is that of the save dialog ask() has already removed, so
  // the page can match the download to it.
  d.hub.emit("dialog", {{"id", s.id}, {"kind", "download"}, {"name", s.name}, {"url", "/api/download/" + key}});
}

}  // namespace nx7::shell::serve
