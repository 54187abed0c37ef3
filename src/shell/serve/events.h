#pragma once
// Fan-out of page events to Server-Sent Events clients. Emitters never wait for a
// client: each client has its own queue, and a client that stops reading is dropped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

namespace nx7::shell::serve {

// One SSE frame: "event: <name>\ndata: <json>\n\n".
std::string sseFrame(const std::string& name, const json& payload);

class EventHub {
 public:
  class Client {
   public:
    // The next frames (concatenated), "" when the wait timed out, nullopt once the
    // client was dropped or the hub closed.
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  // maxQueue: frames a client may have waiting before it is dropped. backlog: frames
  // kept for the first client, so events sent before any page connected still arrive.
  // maxClients: streams open at once (each holds a server worker while it lasts).
  explicit EventHub(size_t maxQueue = 10000, size_t backlog = 256, size_t maxClients = 8);

  void emit(const std::string& name, const json& payload);
  // nullptr once the hub is closed, or (with *full set) while maxClients are open.
  std::shared_ptr<Client> subscribe(bool* full = nullptr);
  void unsubscribe(const std::shared_ptr<Client>& c);
  // Ends every stream; later subscribers get nothing.
  void close();
  size_t clients();

 private:
  const size_t maxQueue_;
  const size_t backlogMax_;
  const size_t maxClients_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::deque<std::string> backlog_;
  bool anySubscribed_ = false;
  bool closed_ = false;
};

}  // namespace nx7::shell::serve
