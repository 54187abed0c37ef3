// libcurl under the update client. Each request runs on the caller's thread through a
// multi handle so that a cancelled context can wake the wait at once; handles are
// pooled so their connections are reused. Redirects are never followed by libcurl:
// each Location is checked here first.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/text.h"
#include "online/transport.h"

namespace nx7::online {

namespace {

using core::Clock;
using std::chrono::milliseconds;

// A 3xx or error body is read this far so the connection can be reused; beyond it
// the transfer is dropped.
constexpr size_t kDrainLimit = 65536;

bool redirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string_view trim(std::string_view s) { return core::TrimSpace(s); }

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra CA certificates to the default trust of a new TLS context.
CURLcode addCertificates(CURL*, void* sslCtx, void* parm) {
  const auto* certs = static_cast<const std::vector<X509*>*>(parm);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
  // A certificate that is already there is not a failure.
  ERR_clear_error();
  return CURLE_OK;
}

// Wakes a waiting transfer when its context is cancelled; cleared before the handle
// goes back to the pool, since a cancel can fire after the transfer ended.
struct Waker {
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

}  // namespace

struct Http::Impl::Pooled {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// One request and its answer.
struct Http::Impl::Hop {
  CURL* easy = nullptr;
  Sink* sink = nullptr;
  long status = 0;  // final status once headersDone
  bool headersDone = false;
  std::string location;
  size_t drained = 0;
  std::optional<core::Error> sinkError;
  char errbuf[CURL_ERROR_SIZE] = {};

  static size_t onHeader(char* buf, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    const size_t len = size * n;
    const std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      h->location.clear();
      return len;
    }
    if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return len;  // an interim answer; the real one follows
      h->status = code;
      h->headersDone = true;
      if (code != 200) return len;
      curl_off_t length = -1;
      curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (h->sink->start) {
        if (auto r = h->sink->start(length); !r) {
          h->sinkError = r.error();
          return 0;
        }
      }
      return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && core::ToLower(trim(line.substr(0, colon))) == "location") {
      h->location = std::string(trim(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t onData(char* buf, size_t size, size_t n, void* p) {
    auto* h = static_cast<Hop*>(p);
    const size_t len = size * n;
    if (!h->headersDone) return 0;
    if (h->status != 200) {
      h->drained += len;
      return h->drained > kDrainLimit ? 0 : len;
    }
    if (auto r = h->sink->data(std::string_view(buf, len)); !r) {
      h->sinkError = r.error();
      return 0;
    }
    return len;
  }
};

Http::Impl::Impl(HttpSettings s) : settings(std::move(s)), problem_(settings.problem) {
  globalInit();
  if (!settings.extraCA.empty() && problem_.empty()) {
    BIO* bio = BIO_new_mem_buf(settings.extraCA.data(), int(settings.extraCA.size()));
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) extra.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    if (extra.empty()) problem_ = "the extra CA certificates are unreadable";
  }
}

Http::Impl::~Impl() {
  for (auto& p : idle_) {
    curl_easy_cleanup(p.easy);
    curl_multi_cleanup(p.multi);
  }
  for (X509* cert : extra) X509_free(cert);
}

Http::Impl::Pooled Http::Impl::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Pooled p = idle_.back();
      idle_.pop_back();
      return p;
    }
  }
  return Pooled{curl_multi_init(), curl_easy_init()};
}

void Http::Impl::give(Pooled p) {
  std::lock_guard lk(mu_);
  idle_.push_back(p);
}

Result<> Http::Impl::fetch(const core::Context& ctx, const std::string& base, const std::string& address,
                           Sink& sink) {
  const auto unreachable = [](core::Error cause) {
    return core::fail(core::Error::wrap("cannot reach update repository", std::move(cause)));
  };
  if (!problem_.empty()) return unreachable(core::Error(problem_));
  const auto wholeEnd = Clock::now() + settings.requestTimeout;
  std::string current = address;
  for (size_t requests = 0;;) {
    if (auto e = ctx.err(); !e) return unreachable(e.error());
    const auto left = std::chrono::duration_cast<milliseconds>(wholeEnd - Clock::now());
    if (left.count() <= 0) return unreachable(core::Error("request timed out"));

    Pooled conn = take();
    if (!conn.multi || !conn.easy) {
      if (conn.easy) curl_easy_cleanup(conn.easy);
      if (conn.multi) curl_multi_cleanup(conn.multi);
      return unreachable(core::Error("out of memory"));
    }
    Hop h;
    h.easy = conn.easy;
    h.sink = &sink;
    CURL* e = conn.easy;
    curl_easy_reset(e);
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
    if (!extra.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addCertificates);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extra);
    }
    // Proxies come from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY): libcurl
    // reads them itself as long as no proxy option is set here.

    const auto hopStart = Clock::now();
    std::optional<Clock::time_point> sentAt;
    bool cancelled = false, headerTimeout = false;
    CURLcode code = CURLE_OK;
    bool finished = false;
    auto waker = std::make_shared<Waker>();
    waker->multi = conn.multi;
    curl_multi_add_handle(conn.multi, e);
    {
      auto hook = ctx.onCancel([waker] { waker->wake(); });
      for (;;) {
        int running = 0;
        curl_multi_perform(conn.multi, &running);
        if (!running) break;
        if (ctx.done()) {
          cancelled = true;
          break;
        }
        const auto now = Clock::now();
        auto wait = milliseconds(1000);
        if (!h.headersDone) {
          if (!sentAt) {
            curl_off_t pre = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
            if (pre > 0) sentAt = hopStart + std::chrono::microseconds(pre);
          }
          if (sentAt) {
            const auto limit = *sentAt + settings.headerTimeout;
            if (now >= limit) {
              headerTimeout = true;
              break;
            }
            wait = std::min(wait, std::chrono::ceil<milliseconds>(limit - now));
          }
        }
        if (const auto d = ctx.deadline()) wait = std::min(wait, std::chrono::ceil<milliseconds>(*d - now));
        curl_multi_poll(conn.multi, nullptr, 0, int(std::max<int64_t>(wait.count(), 1)), nullptr);
      }
      waker->clear();
    }
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(conn.multi, &pending)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    long opened = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
    connections_ += uint64_t(std::max(0L, opened));
    curl_multi_remove_handle(conn.multi, e);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    give(conn);
    ++requests;

    const bool inBody = h.headersDone && h.status == 200;
    if (h.sinkError) return core::fail(*h.sinkError);
    if (cancelled) {
      auto cause = ctx.err().error();
      if (inBody) return core::fail(core::Error::wrap(std::string(sink.interrupted), std::move(cause)));
      return unreachable(std::move(cause));
    }
    if (headerTimeout) return unreachable(core::Error("timeout awaiting response headers"));
    if (h.headersDone && h.status != 200) {
      if (redirectStatus(h.status) && !h.location.empty()) {
        auto next = CheckRedirect(base, current, h.location, requests);
        if (!next) return unreachable(next.error());
        current = std::move(*next);
        continue;
      }
      if (h.status == 404) return core::fail(core::Error::wrap(address, core::Error(kNoCatalog)));
      return core::fail(fmt::format("{}: HTTP {}", address, h.status));
    }
    if (!finished || code != CURLE_OK) {
      core::Error cause(h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(code)));
      if (inBody) return core::fail(core::Error::wrap(std::string(sink.interrupted), std::move(cause)));
      return unreachable(std::move(cause));
    }
    if (!h.headersDone) return unreachable(core::Error("no answer"));
    return sink.end ? sink.end() : Result<>{};
  }
}

std::shared_ptr<Http> Http::Make(HttpSettings settings) { return std::shared_ptr<Http>(new Http(std::move(settings))); }

Http::Http(HttpSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Http::~Http() = default;

Client Http::For(const core::Source& s, std::string_view kind, sysbundle::KeyStore keys) {
  return Client(shared_from_this(), Base(s, kind), s.Channel, std::move(keys));
}

uint64_t Http::connectionsOpened() const { return impl_->connections_.load(); }

HttpSettings SettingsFromEnvironment(std::string userAgent) {
  HttpSettings s;
  s.userAgent = std::move(userAgent);
  const char* file = std::getenv("NX7_EXTRA_CA_FILE");
  if (file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
      s.problem = "cannot read the CA file named by NX7_EXTRA_CA_FILE";
    } else {
      s.extraCA = text.str();
    }
  }
  return s;
}

}  // namespace nx7::online
