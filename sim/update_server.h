#pragma once
// A simulated update server: an HTTPS static file server on loopback with a
// certificate made at start by a fresh test CA, and switches for the faults a real
// server or the network between can show.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace nx7::sim {

class UpdateServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
  };

  enum class Fault {
    NotFound,           // 404 although the file exists
    Status,             // answers with `status` and no body
    Oversize,           // the file padded with blanks to `size` bytes
    BadSignature,       // one digit of the served signature envelope changed
    RedirectOffFolder,  // to the same file name in a sibling folder ("…/elsewhere/name")
    RedirectOtherHost,  // to the same path on "localhost" (same port, valid certificate)
    RedirectPlainHttp,  // to the same path over plain http
    RedirectInFolder,   // to `target`, a file of the same folder (a relative Location)
    NoLength,           // chunked: no Content-Length
    Slow,               // pieces of `piece` bytes with `pause` between them
    Stall,              // no answer for `pause`, then the file
    Cut,                // Content-Length of the whole file, then half of it and a close
  };
  struct FaultSpec {
    Fault fault = Fault::NotFound;
    std::string target;                      // RedirectInFolder
    size_t size = 16385;                     // Oversize
    int status = 500;                        // Status
    size_t piece = 4096;                     // Slow
    std::chrono::milliseconds pause{200};    // Slow, Stall
  };

  // What a request carried.
  struct Request {
    std::string path, userAgent, cacheControl;
  };

  // Makes the test CA and the server certificate and starts serving.
  static core::Result<std::unique_ptr<UpdateServer>> Start(Options o);
  static core::Result<std::unique_ptr<UpdateServer>> Start();
  ~UpdateServer();  // Stop()
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Stops serving and joins the server thread; pauses of slow answers end at once.
  void Stop();

  // The test CA certificate (PEM) that signed the server's certificate.
  const std::string& caPem() const { return caPem_; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;

  // Files by absolute path ("/nx7/firmware/production/manifest.json").
  void put(const std::string& path, std::string bytes);
  void remove(const std::string& path);

  void fault(const std::string& path, FaultSpec spec);
  void fault(const std::string& path, Fault f);
  void clearFault(const std::string& path);
  void clearFaults();

  // Requests so far, oldest first.
  std::vector<Request> requests() const;
  size_t hits(const std::string& path) const;

 private:
  UpdateServer() = default;
  void answer(const httplib::Request& req, httplib::Response& res);
  // Waits d unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::string host_;
  int port_ = 0;
  std::string caPem_;
  std::unique_ptr<httplib::SSLServer> server_;

  mutable std::mutex mu_;  // files_, faults_, requests_, stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, FaultSpec> faults_;
  std::vector<Request> requests_;

  std::jthread thread_;
};

}  // namespace nx7::sim
