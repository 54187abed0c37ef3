// libcurl behind core::http. Each request runs on the caller's thread through a multi
// handle so a cancelled context can wake the wait at once; handles are pooled so their
// connections are reused.
#include "core/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "core/text.h"

namespace nx7::core::http {

namespace {

using std::chrono::milliseconds;

// libcurl's global setup must come before any handle is made; call_once makes transports built at
// the same time wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra CA certificates to the default trust of a new TLS context.
CURLcode addCertificates(CURL*, void* sslCtx, void* parm) {
  const auto* certs = static_cast<const std::vector<X509*>*>(parm);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  // The store takes its own reference to each certificate, so the transport still owns and frees
  // the list.
  for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
  // A certificate that is already there is not a failure.
  ERR_clear_error();
  return CURLE_OK;
}

// Wakes a waiting transfer when its context is cancelled; cleared before the handle
// goes back to the pool, since a cancel can fire after the transfer ended.
struct Waker {
  // Held during the wakeup as well, so clear() waits for a wake in progress and none can touch the
  // handle afterwards.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// The two handles stay together because the multi handle holds the open connections that a later
// request can reuse.
struct Pooled {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// One request and its answer while it runs.
struct Exchange {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  Response resp;
  // Set at the blank line that ends the final header; until then body data is refused and the
  // header time limit applies.
  bool headersDone = false;
  size_t read = 0;
  // Keeps the error of the request's own callback, since libcurl would report only that a callback
  // stopped the transfer.
  std::optional<Error> callbackError;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Called with one complete header line at a time. Any return value other than the line's length
  // makes libcurl end the transfer.
  static size_t onHeader(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const size_t len = size * n;
    const std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      // A status line begins a new header block, so a location from an interim answer does not
      // carry over.
      x->resp.location.clear();
      return len;
    }
    if (TrimSpace(line).empty()) {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return len;  // an interim answer; the real one follows
      x->resp.status = code;
      // Stays -1 when the server gave no length.
      curl_off_t length = -1;
      curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      x->resp.contentLength = length;
      x->headersDone = true;
      if (x->req->start) {
        // The callback sees status, location and length before any body data, and can refuse the
        // answer by failing.
        if (auto r = x->req->start(x->resp); !r) {
          x->callbackError = r.error();
          return 0;
        }
      }
      return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ToLower(TrimSpace(line.substr(0, colon))) == "location") {
      x->resp.location = std::string(TrimSpace(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t onData(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const size_t len = size * n;
    if (!x->headersDone) return 0;
    // read grows by at most room, so it never exceeds the limit and this cannot wrap. With limit
    // 10 and 8 read, a piece of 5 leaves room 2: two bytes are kept and the answer is cut. A body
    // of exactly 10 is not cut.
    const size_t room = x->req->limit - x->read;
    const size_t take = std::min(len, room);
    if (take > 0) {
      const std::string_view piece(buf, take);
      if (x->req->data) {
        if (auto r = x->req->data(piece); !r) {
          x->callbackError = r.error();
          return 0;
        }
      } else {
        x->resp.body.append(piece);
      }
      x->read += take;
    }
    if (take < len) {
      // Past the limit: the rest is never read; dropping the transfer ends it.
      x->resp.cut = true;
      return 0;
    }
    return len;
  }
};

// At least 1, because libcurl takes a timeout of 0 as "no limit" or "use the default"; the upper
// bound fits a 32-bit long.
long clampMs(milliseconds d) { return long(std::clamp<int64_t>(d.count(), 1, INT32_MAX)); }

}  // namespace

// Settings, problem and certificates are fixed once constructed, so requests on several threads
// read them without a lock; only the pool and the counter change.
struct Transport::Impl {
  explicit Impl(Settings s) : settings(std::move(s)) {
    globalInit();
    if (!settings.extraCA.empty()) {
      // The BIO reads the settings' text in place. The loop below takes certificates until none
      // can be read, and that last attempt leaves an OpenSSL error to clear.
      BIO* bio = BIO_new_mem_buf(settings.extraCA.data(), int(settings.extraCA.size()));
      while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) extra.push_back(cert);
      BIO_free(bio);
      ERR_clear_error();
      // A constructor cannot return a Result, so the problem is stored and exchange() fails with
      // it before touching the network.
      if (extra.empty()) problem = "the extra CA certificates are unreadable";
    }
  }
  ~Impl() {
    for (auto& p : idle) {
      curl_easy_cleanup(p.easy);
      curl_multi_cleanup(p.multi);
    }
    for (X509* cert : extra) X509_free(cert);
  }

  // Hands out the pair returned last, or makes a new one outside the lock. Either new handle may
  // be null, which the caller checks.
  Pooled take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        Pooled p = idle.back();
        idle.pop_back();
        return p;
      }
    }
    return Pooled{curl_multi_init(), curl_easy_init()};
  }
  // Beyond kIdleKept the handle goes, closing its connection (outside the lock).
  void give(Pooled p) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kIdleKept) {
        idle.push_back(p);
        return;
      }
    }
    curl_easy_cleanup(p.easy);
    curl_multi_cleanup(p.multi);
  }

  const Settings settings;
  std::string problem;
  std::vector<X509*> extra;
  std::mutex mu;  // guards idle only; never held during a transfer
  std::vector<Pooled> idle;
  std::atomic<uint64_t> connections{0};
};

std::shared_ptr<Transport> Transport::Make(Settings settings) {
  return std::shared_ptr<Transport>(new Transport(std::move(settings)));
}

Transport::Transport(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here because deleting the implementation needs its complete type.
Transport::~Transport() = default;

const std::string& Transport::problem() const { return impl_->problem; }
uint64_t Transport::connectionsOpened() const { return impl_->connections.load(); }

// Runs one request in order: configure a pooled handle, drive it until it ends or is given up,
// detach everything owned by this call, return the handle, and only then choose the result.
// Redirects are not followed; the caller gets the status and location.
Result<Response> Transport::exchange(const Context& ctx, const Request& req) {
  if (!impl_->problem.empty()) return fail(impl_->problem);
  if (auto e = ctx.err(); !e) return fail(e.error());
  // Refused here, since clampMs would turn a spent limit into 1 ms.
  if (req.whole && req.whole->count() <= 0) return fail("request timed out");

  Pooled conn = impl_->take();
  if (!conn.multi || !conn.easy) {
    if (conn.easy) curl_easy_cleanup(conn.easy);
    if (conn.multi) curl_multi_cleanup(conn.multi);
    return fail("out of memory");
  }
  Exchange x;
  x.easy = conn.easy;
  x.req = &req;
  CURL* e = conn.easy;
  // Clears the previous request's options but keeps open connections.
  curl_easy_reset(e);
  curl_slist* headers = nullptr;
  // libcurl copies each string, so the temporary may go.
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A body is sent at once, never after waiting for "100 Continue".
  if (req.body) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // Without a limit of its own the connection waits as long as the context allows
  // (libcurl's default would be 300 s).
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, req.connect ? clampMs(*req.connect) : long(INT32_MAX));
  if (req.whole) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clampMs(*req.whole));
  if (!req.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size allows zero bytes in the body. libcurl does not copy the data, so the
    // request must outlive the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  }
  // GET, and POST with a body, follow from the options above; other methods replace only the
  // method word.
  if (req.method != "GET" && !(req.body && req.method == "POST")) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  if (!impl_->extra.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addCertificates);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl_->extra);
  }
  // Proxies come from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY): libcurl
  // reads them itself as long as no proxy option is set here.

  const auto started = Clock::now();
  // The header limit counts from here, so time spent on connecting and the TLS handshake is not
  // charged to it.
  std::optional<Clock::time_point> sentAt;
  bool cancelled = false, headerTimeout = false, finished = false;
  CURLcode code = CURLE_OK;
  auto waker = std::make_shared<Waker>();
  waker->multi = conn.multi;
  curl_multi_add_handle(conn.multi, e);
  {
    // The hook shares ownership of the waker because a cancel already under way may still call it
    // after this scope ends.
    auto hook = ctx.onCancel([waker] { waker->wake(); });
    for (;;) {
      int running = 0;
      curl_multi_perform(conn.multi, &running);
      // Tested before the context, so a transfer that has just completed counts even if a cancel
      // arrived meanwhile.
      if (!running) break;
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      const auto now = Clock::now();
      auto wait = milliseconds(1000);
      if (!x.headersDone && req.head) {
        if (!sentAt) {
          curl_off_t pre = 0;
          curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
          // With 200 ms before sending and a head limit of 5 s, the wait for headers ends 5.2 s
          // after the start.
          if (pre > 0) sentAt = started + std::chrono::microseconds(pre);
        }
        if (sentAt) {
          const auto limit = *sentAt + *req.head;
          if (now >= limit) {
            headerTimeout = true;
            break;
          }
          // Rounded up, as rounding down would give zero waits and a busy loop just before the
          // limit.
          wait = std::min(wait, std::chrono::ceil<milliseconds>(limit - now));
        }
      }
      // A deadline does not fire the hook, so it has to shorten the wait itself.
      if (const auto d = ctx.deadline()) wait = std::min(wait, std::chrono::ceil<milliseconds>(*d - now));
      // Returns early on socket activity or a wakeup.
      curl_multi_poll(conn.multi, nullptr, 0, int(std::max<int64_t>(wait.count(), 1)), nullptr);
    }
    waker->clear();
  }
  int pending = 0;
  // The result arrives only as this message, which must be read before the handle is removed. A
  // loop left early normally has none, so finished stays false.
  while (CURLMsg* msg = curl_multi_info_read(conn.multi, &pending)) {
    if (msg->msg == CURLMSG_DONE) {
      code = msg->data.result;
      finished = true;
    }
  }
  // Zero when an open connection was reused.
  long opened = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
  impl_->connections += uint64_t(std::max(0L, opened));
  curl_multi_remove_handle(conn.multi, e);
  // The header list, error buffer and body belong to this call, so the pooled handle must not keep
  // pointers to them.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  impl_->give(conn);

  // The order matters: a failed callback and a cut answer both make libcurl report an error, so
  // they are recognised before its code is examined. A cut answer is returned as a success with
  // its flag set.
  if (x.callbackError) return fail(std::move(*x.callbackError));
  if (cancelled) return fail(ctx.err().error());
  if (headerTimeout) return fail(std::string(kHeaderTimeout));
  if (x.resp.cut) return std::move(x.resp);
  if (!finished || code != CURLE_OK) {
    // The buffer holds the more detailed text but can be empty, and then the general text for the
    // code is used.
    return fail(x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(code)));
  }
  if (!x.headersDone) return fail(std::string(kNoAnswer));
  return std::move(x.resp);
}

}  // namespace nx7::core::http
