/*
 * Serves the program's page over HTTP and lets that page answer its dialogs: calls arrive as
 * POSTs, events leave as a stream, and files come in as uploads and go out as one-time downloads.
 * A request goes through begin, consume and finish, keeping its state in a Req that onCompleted
 * frees. A program thread that needs a dialog blocks in ask() until a handler resolves it; the two
 * sides meet in the maps guarded by dmu. bind() comes before start(), and stop() ends dialogs,
 * streams, calls and the server in that order before the private folder goes.
 */
#include "shell/serve/host.h"
#include "core/text.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "app/calls.h"
#include "core/files.h"
#include "core/tasks.h"
#include "shell/assets.h"
#include "httpd/daemon.h"
#include "shell/serve/events.h"
#include "shell/serve/util.h"

namespace nx7::shell::serve {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// bind() makes its folder from this same prefix behind a dot and then strips the dot. Change both
// together, or the clean-up no longer recognises folders left behind.
constexpr const char* kFolderPrefix = "nx7-serve-";

// A name for the Content-Disposition fallback: printable ASCII without quotes.
std::string asciiName(const std::string& s) {
  // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores: Bär.txt gives
  // B__r.txt. Control characters go the same way, which keeps line breaks out of the header.
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  return out;
}

Result<> writeAll(int fd, const char* p, size_t n) {
  // write() may take fewer bytes than asked, so the loop moves on by what was taken; a signal
  // before any byte was written just repeats the call. With n of 0 nothing is written and the
  // result is success.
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

void removeFolder(const fs::path& dir) {
  // stop() gets here with an empty root when bind() failed before its folder had a final name.
  if (dir.empty()) return;
  // Removal is best effort: the error code form keeps a failed delete from throwing into a handler
  // or the sweeper.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? v : "";
}

// The declared body size; nullopt when none was declared (or it is unreadable).
std::optional<uint64_t> contentLength(MHD_Connection* c) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // Trailing characters or a number beyond 64 bits count as the largest size there is, so begin()
  // refuses the request under any smaller bodyLimit instead of treating the length as undeclared.
  if (ec != std::errc() || *end != '\0') return UINT64_MAX;
  return n;
}

// For libmicrohttpd a timeout of 0 means that the connection is never closed for being idle.
void setTimeout(MHD_Connection* c, unsigned seconds) {
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, seconds);
}

// Folders this user's earlier runs left behind; a running copy holds a lock on its own.
void removeStaleFolders(const fs::path& tmp) {
  std::error_code ec;
  // An error while listing ends the loop quietly; what is left waits for a later start.
  for (fs::directory_iterator it(tmp, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped, as are
    // plain files and other users' folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // flock needs a descriptor. O_NOFOLLOW makes the open fail if the folder was swapped for a
    // link since the lstat.
    int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The lock is tried without waiting: getting it means that no running copy holds the folder,
    // and failing leaves the folder alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removeFolder(it->path());
    ::close(fd);
  }
}

}  // namespace

// State shared by the server's handlers, the sweeper and the program threads that call Host. fmu,
// dmu and the hub's own lock are not taken inside one another here; keep it so, because a nested
// pair taken in two orders could deadlock.
struct Host::Impl {
  // One question waiting in ask(). id, open, limit and name are set before the dialog enters the
  // map and stay fixed, so handlers read them without a lock; done, busy and result need dmu. It
  // is shared so that an upload still running can outlive ask().
  struct Dialog {
    uint64_t id = 0;
    bool open = false;
    size_t limit = 0;
    std::string name;  // save: the proposed file name
    bool done = false;
    bool busy = false;  // an answer is being received
    // A path when the dialog was answered, an empty string when it was cancelled, or an error.
    Result<std::string> result{std::string()};
  };
  // A file of a dialog in its own folder, removed when its dialog ends or `until` passes.
  struct Stored {
    fs::path dir;
    Clock::time_point until;
  };
  // A path handed out by save() that the program has yet to write; saved() looks it up by that
  // path.
  struct Staged : Stored {
    uint64_t id = 0;
    std::string name;
  };
  // A finished file waiting for the page to fetch it, under a random key that forms the end of its
  // address.
  struct Download : Stored {
    fs::path path;
    std::string name;
  };

  // One request, from its headers to its answer.
  struct Req {
    enum class Kind { page, events, download, call, answer, cancel, unknown } kind = Kind::unknown;
    uint64_t received = 0;
    bool over = false;  // the body passed a limit; the rest is read and dropped
    std::string body;   // a call
    // A dialog answer.
    std::shared_ptr<Dialog> dialog;
    std::string name;
    // Why an answer was turned down while its body was still arriving. The body is drained first,
    // and finishAnswer() then picks the status from these.
    bool badName = false, tooLarge = false, withdrawn = false;
    bool counted = false;  // holds a call slot until its answer has left
    fs::path dir, path;
    // An open descriptor marks an unfinished upload: onCompleted() closes it and deletes the
    // folder, so it must go back to -1 once the file is complete.
    int fd = -1;
    // The first write error. Later pieces are then skipped, and finishAnswer() reports it.
    Result<> wr;
  };

  // What one event response carries between reads. The response owns it, and freeStream() deletes
  // it when the response goes.
  struct Stream {
    Impl* host;
    std::shared_ptr<EventHub::Client> client;
    std::string pending;
    size_t off = 0;
    bool first = true;
  };

  explicit Impl(Options o)
      : opt(std::move(o)),
        hub(opt.maxQueue, 256, opt.maxStreams),
        server(httpd::Limits{opt.headerLimit, opt.requestTimeout, opt.maxConnections, opt.maxPerClient}) {}

  // Declared ahead of hub and server because members are initialised in declaration order and both
  // are built from these options.
  Options opt;
  EventHub hub;
  std::string tok, served;
  int port = -1;
  bool wildcard = false;
  fs::path root;
  int rootLock = -1;
  std::unique_ptr<app::Calls> calls;
  std::function<void()> quitFn;
  httpd::Daemon server;
  std::mutex fmu;  // guards inFlight and closing
  std::condition_variable fcv;
  bool closing = false;
  size_t inFlight = 0;  // calls between their body and the end of their answer
  bool stopped = false;

  std::mutex dmu;  // guards everything below and `stopping`
  std::condition_variable dcv;
  // The _any variant is needed because its waits accept a stop token, which lets stop() wake the
  // sweeper at once.
  std::condition_variable_any sweepCv;
  bool stopping = false;
  std::map<uint64_t, std::shared_ptr<Dialog>> dialogs;
  uint64_t nextId = 1;
  std::map<std::string, Staged> staged;
  std::map<std::string, Download> downloads;
  std::map<std::string, Stored> uploads;  // stored upload -> its dialog folder, until read
  // Declared last, so it is destroyed first: a jthread asks its thread to stop and joins it while
  // the mutex and maps it uses still exist.
  std::jthread sweeper;

  Clock::time_point keepUntil() const { return Clock::now() + opt.fileKeep; }

  // --- answers ---

  MHD_Result send(MHD_Connection* c, unsigned status, const std::string& body, const char* type, bool close = false,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // The body is often a temporary of the caller, while the answer is sent after this returns,
    // hence the copy.
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    common(r);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto& [k, v] : extra) MHD_add_response_header(r, k.c_str(), v.c_str());
    // The body of a refused request may be unread; do not reuse the connection.
    if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ret = MHD_queue_response(c, status, r);
    // Drops only our own reference; a queued response is kept by the connection until it has been
    // sent.
    MHD_destroy_response(r);
    return ret;
  }
  static void common(MHD_Response* r) {
    MHD_add_response_header(r, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
  }
  MHD_Result sendJson(MHD_Connection* c, unsigned status, const json& body, bool close = false) {
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw out of a C
    // callback.
    return send(c, status, body.dump(-1, ' ', false, json::error_handler_t::replace), kJson, close);
  }
  MHD_Result sendError(MHD_Connection* c, unsigned status, const std::string& text, bool close = false) {
    return sendJson(c, status, {{"ok", false}, {"error", text}}, close);
  }

  // --- request checks ---

  bool hostAllowed(const std::string& host) const {
    // Bound to one address, the Host header must equal the printed host and port, apart from
    // letter case.
    if (!wildcard) return core::ToLower(host) == core::ToLower(served);
    // Listening on every interface: accept any literal address with our port, so a
    // DNS name pointed at us (rebinding) is still refused.
    auto colon = host.rfind(':');
    // The last colon splits off the port: with port 8080, [::1]:8080 gives [::1] and 8080. A
    // header without a port is refused.
    if (colon == std::string::npos) return false;
    std::string h = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    // An IPv6 address must be in brackets, since otherwise its own last group could be read as the
    // port.
    if (h.find(':') != std::string::npos && (h.front() != '[' || h.back() != ']')) return false;
    return isIpLiteral(h);
  }

  bool authorized(MHD_Connection* c) const {
    for (const auto& v : httpd::headerValues(c, MHD_HTTP_HEADER_AUTHORIZATION)) {
      // The scheme and its space take 7 characters, so an empty token never reaches the
      // comparison. The comparison takes constant time so that its duration does not tell how much
      // of a guess was right.
      if (v.size() > 7 && core::ToLower(v.substr(0, 7)) == "bearer " && constantTimeEqual(v.substr(7), tok)) return true;
    }
    return false;
  }

  // An answer when the request is refused, else nothing. The page itself is no
  // secret and loads without the token (which lives in the address's fragment);
  // everything under /api/ needs it.
  std::optional<std::pair<unsigned, std::string>> refusal(MHD_Connection* c, std::string_view url) {
    auto hosts = httpd::headerValues(c, MHD_HTTP_HEADER_HOST);
    // Exactly one Host header is required, because two could name different servers and only one
    // would be checked.
    if (hosts.size() != 1 || !hostAllowed(hosts[0])) {
      return std::pair{403u, "forbidden: this server answers only at " + served};
    }
    auto origins = httpd::headerValues(c, "Origin");
    // A request without an Origin header passes, as browsers leave it out of ordinary page loads.
    // One that is present must match the host this request was sent to.
    if (origins.size() > 1 || (origins.size() == 1 && origins[0] != "http://" + hosts[0])) {
      return std::pair{403u, std::string("forbidden: requests from other sites are refused")};
    }
    if (url.rfind("/api/", 0) == 0 && !authorized(c)) {
      return std::pair{401u,
                       std::string("unauthorized: open the address the program printed at start (it carries the "
                                   "access token)")};
    }
    return std::nullopt;
  }

  // --- the request handler ---

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* data, size_t* size, void** reqp) {
    auto& d = *static_cast<Impl*>(cls);
    // libmicrohttpd calls this first with the headers alone, then once per piece of body, and at
    // last with a size of 0. Setting the size to 0 after a piece says that all of it was taken.
    if (!*reqp) return d.begin(c, url, method, reqp);
    Req& r = *static_cast<Req*>(*reqp);
    if (*size) {
      bool ok = d.consume(r, data, *size);
      *size = 0;
      return ok ? MHD_YES : MHD_NO;
    }
    return d.finish(c, r);
  }

  MHD_Result begin(MHD_Connection* c, const char* urlText, const char* methodText, void** reqp) {
    std::string url = urlText ? urlText : "", method = methodText ? methodText : "";
    auto r = std::make_unique<Req>();
    // The next line hands ownership to the connection before anything can be answered, so
    // onCompleted() frees the request on every path out of here; req is only a borrowed pointer.
    Req* req = r.get();
    *reqp = r.release();
    if (auto no = refusal(c, url)) return send(c, no->first, no->second + "\n", kText, true);
    if (auto n = contentLength(c); n && *n > opt.bodyLimit) return sendError(c, 413, "the request is too large", true);

    bool get = method == "GET" || method == "HEAD";
    if (get && url == "/api/events") return events(c);
    // 14 is the length of /api/download/, so what remains is the key.
    if (get && url.rfind("/api/download/", 0) == 0) return download(c, url.substr(14));
    if (get && url.rfind("/api/", 0) != 0) return page(c, url);
    if (method == "POST" && url == "/api/call") {
      req->kind = Req::Kind::call;
      return MHD_YES;
    }
    constexpr std::string_view dlg = "/api/dialog/";
    if (method == "POST" && url.rfind(dlg, 0) == 0) {
      std::string rest = url.substr(dlg.size());
      // The size test keeps at least one character in front of the 7 of /cancel: 12/cancel is cut
      // to 12, while /cancel alone is no cancellation.
      bool cancelling = rest.size() > 7 && rest.ends_with("/cancel");
      if (cancelling) rest.resize(rest.size() - 7);
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
        if (cancelling) {
          req->kind = Req::Kind::cancel;
          req->name = rest;
          return MHD_YES;
        }
        return beginAnswer(c, *req, rest);
      }
    }
    return send(c, 404, "not found\n", kText, true);
  }

  // Reads one piece of a request body; false ends the connection.
  bool consume(Req& r, const char* data, size_t n) {
    r.received += n;
    // A body without a declared length may not grow without bound.
    if (r.received > opt.bodyLimit) return false;
    // The rest of a refused body is still read, so that finish() can send its answer on a
    // connection the browser is no longer writing to.
    if (r.over) return true;
    if (r.kind == Req::Kind::call) {
      // Tested before appending, so body never exceeds callLimit. With a limit of 100, pieces of
      // 60 and 50 bytes drop the first and end in a 413.
      if (r.body.size() + n > opt.callLimit) {
        r.over = true;
        r.body.clear();
      } else {
        r.body.append(data, n);
      }
    } else if (r.kind == Req::Kind::answer && r.fd >= 0) {
      writeUpload(r, data, n);
    }
    return true;
  }

  MHD_Result finish(MHD_Connection* c, Req& r) {
    switch (r.kind) {
      case Req::Kind::call: return call(c, r);
      case Req::Kind::answer: return finishAnswer(c, r);
      case Req::Kind::cancel: return cancel(c, r.name);
      // begin() leaves the kind unknown only where it has queued an answer itself, so this is a
      // fallback.
      default: return send(c, 404, "not found\n", kText, true);
    }
  }

  // Runs when a request ends, whether its answer was sent or the connection broke, and gives back
  // whatever the request still holds.
  static void onCompleted(void* cls, MHD_Connection*, void** reqp, MHD_RequestTerminationCode) {
    auto& d = *static_cast<Impl*>(cls);
    std::unique_ptr<Req> r(static_cast<Req*>(*reqp));
    *reqp = nullptr;
    if (!r) return;
    // The slot is released here and not in call(), so that stop() waits until the answer has left
    // and not just until it was computed.
    if (r->counted) {
      std::lock_guard lk(d.fmu);
      --d.inFlight;
      d.fcv.notify_all();
    }
    if (r->fd >= 0) {
      // The page went away mid-upload; it may try again or cancel.
      ::close(r->fd);
      r->fd = -1;
      removeFolder(r->dir);
    }
    // busy is cleared after the folder is gone. A retry uses the same folder, and this clean-up
    // would otherwise delete the new upload.
    if (r->dialog) {
      std::lock_guard lk(d.dmu);
      r->dialog->busy = false;
    }
  }

  // --- routes ---

  MHD_Result page(MHD_Connection* c, const std::string& url) {
    std::string path = url == "/" ? "index.html" : url.substr(1);
    const Asset* a = findAsset(path);
    if (!a) return send(c, 404, "not found\n", kText);
    // Persistent means that the library sends straight from the asset's memory without a copy, so
    // those bytes must outlive the response.
    MHD_Response* r = MHD_create_response_from_buffer(a->size, const_cast<unsigned char*>(a->data),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    common(r);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(mimeType(path)).c_str());
    MHD_Result ret = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ret;
  }

  static ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
    auto& s = *static_cast<Stream*>(cls);
    // New text is fetched only once the old is sent in full. With 40 bytes pending and room for
    // 16, three reads return 16, 16 and 8.
    if (s.off >= s.pending.size()) {
      s.pending.clear();
      s.off = 0;
      if (s.first) {
        // Sent at once so the page sees the stream open without waiting for an event.
        s.first = false;
        s.pending = "retry: 2000\n\n";
      } else {
        // Blocks this reader for up to keepAlive. No value means that the client was dropped or
        // the hub closed, and the stream ends.
        auto chunk = s.client->next(s.host->opt.keepAlive);
        if (!chunk) return MHD_CONTENT_READER_END_OF_STREAM;
        // A line starting with a colon is a comment to the browser's event parser: it raises no
        // event, but writing it shows whether the peer is still there.
        s.pending = chunk->empty() ? std::string(": keep-alive\n\n") : std::move(*chunk);
      }
    }
    size_t n = std::min(max, s.pending.size() - s.off);
    std::memcpy(buf, s.pending.data() + s.off, n);
    s.off += n;
    return static_cast<ssize_t>(n);
  }
  static void freeStream(void* cls) {
    auto* s = static_cast<Stream*>(cls);
    s->host->hub.unsubscribe(s->client);
    delete s;
  }

  MHD_Result events(MHD_Connection* c) {
    bool full = false;
    auto client = hub.subscribe(&full);
    // A full hub answers 429; without that flag the hub is closed and the answer is 503.
    if (!client) return full ? send(c, 429, "too many event streams\n", kText) : send(c, 503, "", kText, true);
    auto* s = new Stream{this, client, {}, 0, true};
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, readStream, s, freeStream);
    // Without a response the library never calls freeStream(), so the subscription is given back
    // by hand.
    if (!r) {
      freeStream(s);
      return MHD_NO;
    }
    common(r);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    // A quiet stream is no idle connection: the keep-alive notices a page that went away.
    setTimeout(c, 0);
    MHD_Result ret = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ret;
  }

  MHD_Result call(MHD_Connection* c, Req& r) {
    if (r.over) return sendError(c, 413, "the call is too large");
    // Malformed calls are refused before a slot is taken, so they do not count towards maxCalls.
    auto parsed = app::Calls::parse(r.body);
    if (!parsed) return sendError(c, 400, parsed.error().message());
    if (!calls) return sendError(c, 503, "the program is starting");
    {
      std::lock_guard lk(fmu);
      // closing is tested under the same lock that raises inFlight. A call is therefore either
      // refused or counted before stop() starts to wait, never missed by it.
      if (closing) return sendError(c, 503, "the program is closing", true);
      if (inFlight >= opt.maxCalls) return sendError(c, 429, "too many calls at once");
      ++inFlight;
      r.counted = true;
    }
    // A call that acts may take minutes; the idle limit starts again with its answer.
    setTimeout(c, 0);
    app::Answer a = calls->answer(*parsed);
    setTimeout(c, server.timeoutSeconds());
    return sendJson(c, a.refused ? 400 : 200, a.body);
  }

  // The caller must hold dmu. An id beyond 64 bits, such as 18446744073709551616, fails to parse
  // and counts as an unknown dialog.
  std::shared_ptr<Dialog> findDialog(const std::string& idText) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec != std::errc() || end != idText.data() + idText.size()) return nullptr;
    auto it = dialogs.find(id);
    return it == dialogs.end() ? nullptr : it->second;
  }

  // The first result wins and later ones are ignored. It takes dmu itself, so it must not be
  // called with that lock held.
  void resolve(const std::shared_ptr<Dialog>& d, Result<std::string> r) {
    std::lock_guard lk(dmu);
    if (d->done) return;
    d->done = true;
    d->result = std::move(r);
    dcv.notify_all();
  }

  Result<fs::path> dialogFolder(uint64_t id) {
    fs::path dir = root / ("d" + std::to_string(id));
    // An existing folder is accepted, because a second attempt at the same dialog uses the same
    // name: dialog 7 gets d7 each time.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    return dir;
  }

  MHD_Result beginAnswer(MHD_Connection* c, Req& r, const std::string& idText) {
    std::shared_ptr<Dialog> d;
    {
      std::lock_guard lk(dmu);
      d = findDialog(idText);
      // busy keeps two uploads from writing into one dialog's folder at once. An unknown id gives
      // 404, an answered or busy dialog 409.
      if (!d || d->done || d->busy) {
        return sendError(c, d ? 409 : 404, d ? "the dialog was already answered" : "no such dialog", true);
      }
      d->busy = true;
    }
    r.kind = Req::Kind::answer;
    r.dialog = d;
    if (!d->open) return MHD_YES;  // a save: yes needs no body

    // Browsers send the name percent-encoded; it is decoded here and only here.
    auto name = percentDecode(header(c, "X-File-Name"));
    if (name) name = safeBaseName(*name);
    if (!name) {
      r.badName = true;
      r.over = true;
      return MHD_YES;
    }
    r.name = *name;
    if (auto declared = contentLength(c); declared && *declared > d->limit) {
      // Read the rest so the browser sees the answer, not a reset.
      resolve(d, fail(r.name + " is too large"));
      r.tooLarge = true;
      r.over = true;
      return MHD_YES;
    }
    auto dir = dialogFolder(d->id);
    if (!dir) {
      // Storage errors go to the waiting ask() as well as to the page; otherwise the program would
      // go on waiting for a file that cannot arrive.
      resolve(d, fail(core::Error::wrap("storing " + r.name, dir.error())));
      return sendError(c, 500, dir.error().message(), true);
    }
    r.dir = *dir;
    r.path = *dir / r.name;
    r.fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r.fd < 0) {
      std::string why = std::strerror(errno);
      removeFolder(r.dir);
      resolve(d, fail("storing " + r.name + ": " + why));
      return sendError(c, 500, why, true);
    }
    return MHD_YES;
  }

  // Drops the upload's file and folder.
  void dropUpload(Req& r) {
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
    removeFolder(r.dir);
    r.dir.clear();
  }

  void writeUpload(Req& r, const char* data, size_t n) {
    bool withdrawn;
    {
      std::lock_guard lk(dmu);
      withdrawn = r.dialog->done;
    }
    if (withdrawn) {
      // Cancelled while the file was arriving: nobody will read it.
      r.withdrawn = true;
      r.over = true;
      dropUpload(r);
      return;
    }
    // received already includes this piece, so a body without a declared length is cut off before
    // the excess is written: with a limit of 100, pieces of 64 and 40 make 104 and the second is
    // not stored.
    if (r.received > r.dialog->limit) {
      r.tooLarge = true;
      r.over = true;
      dropUpload(r);
      resolve(r.dialog, fail(r.name + " is too large"));
      return;
    }
    if (r.wr) r.wr = writeAll(r.fd, data, n);
  }

  MHD_Result finishAnswer(MHD_Connection* c, Req& r) {
    auto& d = r.dialog;
    if (r.badName) return sendError(c, 400, "invalid X-File-Name");
    if (r.tooLarge) return sendError(c, 413, r.name + " is too large");
    if (r.withdrawn) return sendError(c, 409, "the dialog was already answered");

    if (!d->open) {
      auto dir = dialogFolder(d->id);
      if (!dir) {
        resolve(d, fail(core::Error::wrap("preparing " + d->name, dir.error())));
        return sendError(c, 500, dir.error().message());
      }
      // Only the path is promised here. The program writes the file later and reports it through
      // saved().
      std::string path = (*dir / d->name).string();
      {
        std::lock_guard lk(dmu);
        // Checked again under the lock because a cancel may have come first. The path is
        // registered before ask() can wake, so saved() will find it.
        if (!d->done) {
          Staged s;
          s.dir = *dir;
          s.until = keepUntil();
          s.id = d->id;
          s.name = d->name;
          staged[path] = std::move(s);
          d->done = true;
          d->result = path;
          dcv.notify_all();
          return sendJson(c, 200, {{"ok", true}});
        }
      }
      removeFolder(*dir);
      return sendError(c, 409, "the dialog was already answered");
    }

    ::close(r.fd);
    // From here on onCompleted() sees no unfinished upload and leaves the folder to the uploads
    // map.
    r.fd = -1;
    if (!r.wr) {
      removeFolder(r.dir);
      resolve(d, fail(core::Error::wrap("storing " + r.name, r.wr.error())));
      return sendError(c, 500, r.wr.error().message());
    }
    {
      std::lock_guard lk(dmu);
      if (!d->done) {
        uploads[r.path.string()] = Stored{r.dir, keepUntil()};
        d->done = true;
        d->result = r.path.string();
        dcv.notify_all();
        return sendJson(c, 200, {{"ok", true}});
      }
    }
    removeFolder(r.dir);
    return sendError(c, 409, "the dialog was already answered");
  }

  MHD_Result cancel(MHD_Connection* c, const std::string& idText) {
    std::shared_ptr<Dialog> d;
    {
      std::lock_guard lk(dmu);
      d = findDialog(idText);
    }
    if (!d) return sendError(c, 404, "no such dialog");
    // An empty path stands for a cancelled dialog. If an answer came first it stands, and the page
    // still gets a 200.
    resolve(d, std::string());
    return sendJson(c, 200, {{"ok", true}});
  }

  MHD_Result download(MHD_Connection* c, const std::string& key) {
    Download dl;
    {
      std::lock_guard lk(dmu);
      auto it = downloads.find(key);
      if (it == downloads.end()) return sendError(c, 404, "no such download");
      // The entry is moved out under the lock, so a key works once and the sweeper cannot delete
      // the folder while the file is being read.
      dl = std::move(it->second);
      downloads.erase(it);
    }
    auto data = core::readFile(dl.path);
    removeFolder(dl.dir);
    if (!data) return sendError(c, 500, data.error().message());
    // The plain name is the fallback for clients that cannot read filename*, which carries the
    // full name percent-encoded.
    return send(c, 200, *data, "application/octet-stream", false,
                {{"Content-Disposition", "attachment; filename=\"" + asciiName(dl.name) +
                                             "\"; filename*=UTF-8''" + percentEncode(dl.name)}});
  }

  // --- files nobody collected ---

  void sweep(std::stop_token st) {
    // At most 250 ms, and shorter when a quarter of either limit is smaller. The added millisecond
    // keeps the wait above zero: a fileKeep of 0 gives 1 ms and not a spinning loop.
    auto period = std::min<std::chrono::milliseconds>(
        {std::chrono::milliseconds(250), opt.requestTimeout / 4 + std::chrono::milliseconds(1),
         opt.fileKeep / 4 + std::chrono::milliseconds(1)});
    std::unique_lock lk(dmu);
    while (!st.stop_requested()) {
      // The predicate is never true, so only the timeout or a stop request ends the wait.
      sweepCv.wait_for(lk, st, period, [] { return false; });
      std::vector<fs::path> gone;
      auto now = Clock::now();
      auto expire = [&](auto& m) {
        std::erase_if(m, [&](const auto& kv) {
          if (kv.second.until > now) return false;
          gone.push_back(kv.second.dir);
          return true;
        });
      };
      expire(staged);
      expire(downloads);
      expire(uploads);
      // The entries are already out of the maps, so nobody else can claim these folders, and slow
      // deletes do not hold up dialogs.
      lk.unlock();
      for (const auto& dir : gone) removeFolder(dir);
      lk.lock();
    }
  }

  // --- dialogs seen from App ---

  Result<std::string> ask(json event, bool open, size_t limit, const std::string& name) {
    auto d = std::make_shared<Dialog>();
    {
      std::lock_guard lk(dmu);
      if (stopping) return fail("the program is closing");
      d->id = nextId++;
      d->open = open;
      d->limit = limit;
      d->name = name;
      // Entered before the event is sent, so that even an immediate answer finds its dialog.
      dialogs[d->id] = d;
    }
    json ev = {{"id", d->id}};
    for (auto& [k, v] : event.items()) ev[k] = v;
    hub.emit("dialog", ev);

    Result<std::string> out{std::string()};
    bool gaveUp = false;
    auto lastSeen = Clock::now();
    {
      std::unique_lock lk(dmu);
      while (!d->done && !stopping) {
        dcv.wait_for(lk, std::chrono::milliseconds(200));
        if (d->done || stopping) break;
        auto now = Clock::now();
        // dmu is released while the hub is asked, which keeps the two locks apart. An answer that
        // slips in meanwhile is seen by the loop condition or by the check after the loop.
        lk.unlock();
        bool anyPage = hub.clients() > 0;
        lk.lock();
        if (anyPage) {
          lastSeen = now;
        } else if (now - lastSeen > opt.dialogIdle && !d->busy) {
          gaveUp = true;
          break;
        }
      }
      if (d->done) out = d->result;
      dialogs.erase(d->id);
    }
    // Tells a page that connects later to take down a dialog nobody waits for any more.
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

  fs::path tmp = fs::temp_directory_path();
  removeStaleFolders(tmp);
  // Made under a name the clean-up above never matches, locked, then given its
  // real name, so that a copy starting at the same moment never takes it for stale.
  std::string tmpl = (tmp / ".nx7-serve-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(std::string("making a private folder: ") + std::strerror(errno));
  d.rootLock = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The lock is held until stop() and tells other copies that this folder is in use.
  if (d.rootLock < 0 || ::flock(d.rootLock, LOCK_EX | LOCK_NB) != 0) {
    std::string why = std::strerror(errno);
    removeFolder(tmpl);
    return fail("making a private folder: " + why);
  }
  // Dropping the leading dot turns .nx7-serve-aB3xYz into nx7-serve-aB3xYz, which the clean-up
  // matches. The lock belongs to the open folder and not to its name, so it survives the rename.
  fs::path final = tmp / fs::path(tmpl).filename().string().substr(1);
  // A plain rename would replace an empty folder of that name; with RENAME_NOREPLACE it fails
  // instead.
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    std::string why = std::strerror(errno);
    removeFolder(tmpl);
    return fail("making a private folder: " + why);
  }
  d.root = final;

  const auto& l = d.opt.listen;
  if (auto r = d.server.bind(l); !r) return fail("cannot listen on " + authority(l.host, l.port) + ": " + r.error().message());
  d.wildcard = isWildcard(l.host);
  // The port comes from the bound server and not from the options, because hostAllowed() and the
  // printed address depend on the real one.
  d.port = d.server.port();
  d.served = authority(l.host, d.port);
  return {};
}

// Until this is set, call() answers 503.
void Host::setCall(CallFn fn) { d_->calls = std::make_unique<app::Calls>(std::move(fn), d_->opt.readLimit); }
void Host::setQuit(std::function<void()> fn) { d_->quitFn = std::move(fn); }

Result<> Host::start() {
  auto& d = *d_;
  // The handlers get a bare pointer to the Impl, so the server must be stopped before the Impl is
  // destroyed.
  if (auto r = d.server.start({&Impl::onRequest, &d, &Impl::onCompleted, &d}); !r) return r;
  d.sweeper = std::jthread([&d](std::stop_token st) {
    core::nameThread("nx7-sweeper");
    d.sweep(st);
  });
  return {};
}

void Host::stop() {
  auto& d = *d_;
  if (d.stopped) return;
  d.stopped = true;
  {
    std::lock_guard lk(d.dmu);
    // Wakes each waiting ask() and makes new ones fail. This has to precede the wait for inFlight,
    // since a call may itself be waiting on a dialog.
    d.stopping = true;
    d.dcv.notify_all();
  }
  d.hub.close();
  {
    // Calls end once App has shut down and no dialog waits any more; their answers
    // still reach the page.
    std::unique_lock lk(d.fmu);
    d.closing = true;
    d.fcv.wait(lk, [&d] { return d.inFlight == 0; });
  }
  d.server.stop();
  if (d.sweeper.joinable()) {
    // The stop request also ends the sweeper's timed wait, so the join need not sit out a period.
    d.sweeper.request_stop();
    d.sweeper.join();
  }
  // Reads that outlived their answer are waited for before anything they use goes.
  if (d.calls) d.calls->stop();
  // The folder goes while the lock is still held, so another copy starting now does not try to
  // clean it up as well.
  removeFolder(d.root);
  if (d.rootLock >= 0) ::close(d.rootLock);
  d.rootLock = -1;
}

void Host::consumed(const std::string& path) {
  auto& d = *d_;
  fs::path dir;
  {
    std::lock_guard lk(d.dmu);
    auto it = d.uploads.find(path);
    // A path that did not come from an upload, or has already expired, is ignored, so no folder
    // outside this map is ever deleted here.
    if (it == d.uploads.end()) return;
    dir = it->second.dir;
    d.uploads.erase(it);
  }
  removeFolder(dir);
}

int Host::port() const { return d_->port; }
std::string Host::origin() const { return "http://" + d_->served; }
// Browsers do not send the fragment to the server, so the page has to put the token in the
// Authorization header itself.
std::string Host::url() const { return origin() + "/#token=" + d_->tok; }
const std::string& Host::token() const { return d_->tok; }
const fs::path& Host::folder() const { return d_->root; }

void Host::emit(const std::string& name, const json& payload) { d_->hub.emit(name, payload); }

void Host::quit() {
  if (d_->quitFn) d_->quitFn();
}

Result<std::string> Host::open(const std::string& title, const std::string& filterName, const std::string& pattern,
                               size_t limit) {
  return d_->ask({{"kind", "open"}, {"title", title}, {"filterName", filterName}, {"pattern", pattern}, {"limit", limit}},
                 true, limit, "");
}

Result<std::string> Host::save(const std::string& defaultName) {
  // A default name that yields no usable base name falls back to a fixed one, so the path stays
  // inside the dialog's folder.
  std::string name = safeBaseName(defaultName).value_or("download");
  return d_->ask({{"kind", "save"}, {"name", name}}, false, 0, name);
}

void Host::saved(const std::string& path) {
  auto& d = *d_;
  Impl::Staged s;
  {
    std::lock_guard lk(d.dmu);
    auto it = d.staged.find(path);
    if (it == d.staged.end()) return;
    // Taken out of the map first, so the sweeper cannot delete the folder while the file is
    // checked and published.
    s = it->second;
    d.staged.erase(it);
  }
  std::error_code ec;
  auto key = randomHex(16);
  // Nothing was written, or no key could be made: there is nothing to offer, and the folder goes
  // at once.
  if (!fs::is_regular_file(path, ec) || !key) {
    removeFolder(s.dir);
    return;
  }
  {
    std::lock_guard lk(d.dmu);
    // The folder can stay, as stop() removes the whole root.
    if (d.stopping) return;
    Impl::Download dl;
    dl.dir = s.dir;
    dl.until = d.keepUntil();
    dl.path = path;
    dl.name = s.name;
    d.downloads[*key] = std::move(dl);
  }
  // Sent after the entry is stored, so that a page fetching the address at once finds it.
  d.hub.emit("dialog", {{"id", s.id}, {"kind", "download"}, {"name", s.name}, {"url", "/api/download/" + *key}});
}

}  // namespace nx7::shell::serve
