/*
 * Serves files from memory over HTTPS with a certificate chain made afresh at start, and distorts
 * answers on demand. Start() makes the CA and the server certificate, binds the port and runs the
 * listener in its own thread. Each GET goes to answer(), which logs the request, copies the path's
 * file and fault under mu_ and builds the response from those copies without the lock. Files and
 * faults can therefore change while the server runs, with effect from the next request. Stop()
 * sets stopping_ and wakes cv_ first, so delayed answers end before the listener is joined.
 */
#include "sim/update_server.h"

#include <httplib.h>

#include "sim/http_pool.h"
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

namespace nx7::sim {

namespace {

// The names say what these certificates are for anyone who finds one.
constexpr const char* kCaName = "NX7 simulated update server TEST CA (not for real use)";
constexpr const char* kLeafName = "NX7 simulated update server (test)";
// Idle connections are dropped soon so Stop() never waits long for them.
constexpr time_t kKeepAliveSeconds = 2;

// Makes an OpenSSL free function part of the deleter's type, so the handles below release their
// object on each early return without storing a function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// value is in OpenSSL's configuration syntax. The context names both certificates because some
// values are computed from them: "hash" from the subject's public key, "keyid:always" from the
// issuer's subject key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext() stores a copy, so this one is freed whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuerKey (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, const std::string& san) {
  Cert cert(X509_new());
  // X.509 versions count from 0: 2 means v3, the version that carries the extensions added below.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  Bn serial(BN_new());
  // 63 random bits fit in 8 bytes with the sign bit clear, so the serial is never negative.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return nullptr;
  }
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it, until 7
  // * 24 * 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NX7 tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject has to be filled in before this
  // point, because it is copied to the issuer name next.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  // Needs the public key set above, and has to come before the authority key identifier: for the
  // self-signed CA that one is read back from this very extension.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients match the host they dialled against the subject alternative names, so san decides
    // under which hosts the certificate is accepted.
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set before it.
  // X509_sign() returns the signature's size, 0 on failure.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The memory BIO owns the text that data points to, so it is copied into the string before the BIO
// goes. Empty on failure.
std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

std::string contentType(const std::string& path) {
  return path.ends_with(".json") ? "application/json" : "application/octet-stream";
}

}  // namespace

// Returns a server only once it is listening. On each failure the unique_ptr destroys the
// half-built object, and its Stop() copes with a missing server_ or thread_.
core::Result<std::unique_ptr<UpdateServer>> UpdateServer::Start(Options o) {
  std::unique_ptr<UpdateServer> s(new UpdateServer());
  s->host_ = o.host;

  PKey caKey(EVP_EC_gen("P-256"));
  PKey leafKey(EVP_EC_gen("P-256"));
  // "localhost" is included so that the redirect to the other host meets a valid certificate. A
  // host besides these two is added as an IP entry and so has to be numeric: a name there makes
  // the extension, and with it Start(), fail.
  std::string san = "IP:127.0.0.1,DNS:localhost";
  if (o.host != "127.0.0.1" && o.host != "localhost") san += ",IP:" + o.host;
  Cert ca = caKey ? makeCert(caKey.get(), kCaName, nullptr, nullptr, true, {}) : nullptr;
  Cert leaf = (ca && leafKey) ? makeCert(leafKey.get(), kLeafName, ca.get(), caKey.get(), false, san) : nullptr;
  // Covers the earlier steps too: without a CA key, a CA or a leaf key, leaf stays null.
  if (!leaf) {
    // OpenSSL queues errors per thread; left there, they could be taken for the failure of a later
    // call.
    ERR_clear_error();
    return core::fail("cannot make the test certificates");
  }
  s->caPem_ = pem(ca.get());

  s->server_ = std::make_unique<httplib::SSLServer>(leaf.get(), leafKey.get());
  if (!s->server_->is_valid()) return core::fail("cannot set up the test server's TLS");
  s->server_->set_keep_alive_timeout(kKeepAliveSeconds);
  s->server_->new_task_queue = [] { return new HttpPool(4, "sim-update-http"); };
  // The handler keeps a plain pointer: returning s moves the unique_ptr, not the object, and the
  // destructor stops the server before the object goes.
  UpdateServer* self = s.get();
  s->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) { self->answer(req, res); });

  if (o.port == 0) {
    s->port_ = s->server_->bind_to_any_port(o.host);
  } else if (s->server_->bind_to_port(o.host, o.port)) {
    s->port_ = o.port;
  }
  // Catches both ways of failing: a negative result for "any port", and port_ still at 0 when the
  // requested port could not be bound.
  if (s->port_ <= 0) return core::fail("cannot listen on " + o.host + ":" + std::to_string(o.port));
  s->thread_ = std::jthread([srv = s->server_.get()] {
    nameThread("sim-updates");
    srv->listen_after_bind();
  });
  // Stop() only stops a server that runs, so wait until it does.
  for (int i = 0; i < 5000 && !s->server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached after at least 5000 waits of 1 ms if the listener never came up.
  if (!s->server_->is_running()) {
    s->Stop();
    return core::fail("the test server did not start");
  }
  return s;
}

core::Result<std::unique_ptr<UpdateServer>> UpdateServer::Start() { return Start(Options{}); }

UpdateServer::~UpdateServer() { Stop(); }

void UpdateServer::Stop() {
  {
    // Setting the flag under mu_ keeps pause() from missing the wake-up between its check and its
    // wait. This precedes server_->stop() and the join, which would otherwise wait for the paused
    // answers.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url() const { return "https://" + host_ + ":" + std::to_string(port_); }

void UpdateServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(bytes);
}

void UpdateServer::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  files_.erase(path);
}

// Replaces an earlier fault of the path and applies to each request until it is cleared. Status
// and redirect faults work without a file at the path.
void UpdateServer::fault(const std::string& path, FaultSpec spec) {
  std::lock_guard lk(mu_);
  faults_[path] = std::move(spec);
}

// The other settings keep their defaults, so Fault::Status answers 500 and Fault::Oversize pads to
// 16385 bytes.
void UpdateServer::fault(const std::string& path, Fault f) {
  FaultSpec spec;
  spec.fault = f;
  fault(path, std::move(spec));
}

void UpdateServer::clearFault(const std::string& path) {
  std::lock_guard lk(mu_);
  faults_.erase(path);
}

void UpdateServer::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

std::vector<UpdateServer::Request> UpdateServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts refused and faulted requests as well, since answer() logs before it decides.
size_t UpdateServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
}

bool UpdateServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The wait releases mu_, so other requests go on meanwhile; the predicate keeps a spurious
  // wake-up from ending it early.
  cv_.wait_for(lk, d, [&] { return stopping_; });
  return !stopping_;
}

void UpdateServer::answer(const httplib::Request& req, httplib::Response& res) {
  const std::string path = req.path;
  std::optional<std::string> file;
  std::optional<FaultSpec> f;
  {
    // Only the copies are made under the lock. pause() locks mu_ again, so holding it any longer
    // would deadlock a stalled answer.
    std::lock_guard lk(mu_);
    requests_.push_back({path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
    if (auto it = files_.find(path); it != files_.end()) file = it->second;
    if (auto it = faults_.find(path); it != faults_.end()) f = it->second;
  }
  // "/a/b/m.json" splits into "/a/b/" and "m.json". Without a slash, npos + 1 is 0: the folder is
  // empty and the name is the whole path.
  const auto slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  if (f) {
    switch (f->fault) {
      case Fault::NotFound:
        res.status = 404;
        return;
      case Fault::Status:
        res.status = f->status;
        return;
      case Fault::RedirectOffFolder: {
        // Skips the folder's own trailing slash: for "/a/b/" the search starts at index 3, finds
        // the slash at 2 and gives "/a/", so the target is "/a/elsewhere/m.json". For "/" the
        // subtraction wraps round and the search finds that single slash again.
        const std::string parent = folder.substr(0, folder.rfind('/', folder.size() - 2) + 1);
        res.set_redirect(url() + parent + "elsewhere/" + name);
        return;
      }
      case Fault::RedirectOtherHost:
        res.set_redirect("https://localhost:" + std::to_string(port_) + path);
        return;
      case Fault::RedirectPlainHttp:
        res.set_redirect("http://" + host_ + ":" + std::to_string(port_) + path);
        return;
      case Fault::RedirectInFolder:
        res.set_redirect(f->target);
        return;
      case Fault::Stall:
        if (!pause(f->pause)) {
          res.status = 503;
          return;
        }
        break;
      // The remaining faults alter the body or how it is sent, so they are applied below and need
      // a file: without one the answer is 404.
      default:
        break;
    }
  }
  if (!file) {
    res.status = 404;
    return;
  }
  // The content providers run after answer() has returned, so they share ownership of the body.
  auto body = std::make_shared<std::string>(std::move(*file));
  const std::string type = contentType(path);
  const std::optional<Fault> kind = f ? std::optional(f->fault) : std::nullopt;
  // A 1000-byte file padded to 16385 gets 15385 blanks; a file already that long is served
  // unchanged.
  if (kind == Fault::Oversize && body->size() < f->size) body->append(f->size - body->size(), ' ');
  if (kind == Fault::BadSignature) {
    // One Base64 digit in the middle of "sig": the envelope still reads, the proof fails.
    const auto at = body->find("\"sig\":\"");
    // 7 is the length of the marker searched for, 20 the digits skipped after it. A becomes B and
    // anything else becomes A, so the digit always differs. A body too short for this is served
    // unchanged.
    if (at != std::string::npos && at + 7 + 20 < body->size()) {
      char& c = (*body)[at + 7 + 20];
      c = c == 'A' ? 'B' : 'A';
    }
  }
  if (kind == Fault::NoLength) {
    res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
      // Called again with a growing offset, up to 4096 bytes a time, until done() ends the chunked
      // body.
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return sink.write(body->data() + offset, std::min<size_t>(4096, body->size() - offset));
    });
    return;
  }
  if (kind == Fault::Slow) {
    // At least 1, since empty writes would never move the offset on.
    const size_t piece = std::max<size_t>(1, f->piece);
    const auto wait = f->pause;
    res.set_content_provider(body->size(), type,
                             [this, body, piece, wait](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The first piece goes out at once. 10000 bytes in pieces of 4096
                               // are written at 0, 4096 and 8192, with two waits between them; a
                               // stop during a wait aborts the transfer.
                               if (offset > 0 && !pause(wait)) return false;
                               return sink.write(body->data() + offset, std::min(piece, length));
                             });
    return;
  }
  if (kind == Fault::Cut) {
    // For 1001 bytes the header declares 1001 and 500 are sent.
    const size_t half = body->size() / 2;
    res.set_content_provider(body->size(), type, [body, half](size_t offset, size_t length, httplib::DataSink& sink) {
      // Returning false closes the connection short of the declared length.
      if (offset >= half) return false;
      return sink.write(body->data() + offset, std::min(half - offset, length));
    });
    return;
  }
  res.set_content(*body, type);
}

}  // namespace nx7::sim
