/*
 * Turns the bytes of /api/events into Frame values that tests can wait for. The constructor starts
 * the request at once; its receiver splits the bytes at blank lines, parses each block and stores
 * the result under mu_, then wakes the waiters on cv_. The waiting methods look at all frames
 * since the start, so they also find one that came before the call. The destructor sets quit_,
 * stops the client and joins the thread.
 */
#pragma once
// Reads a browser-mode event stream on its own thread and keeps every frame.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"

namespace nx7::shell::serve {

using namespace std::chrono_literals;

struct Frame {
  std::string event;
  json data;
};

class SseReader {
 public:
  SseReader(int port, httplib::Headers headers) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(20, 0);
    thread_ = std::jthread([this, headers] {
      std::string buf;
      cli_.Get("/api/events", headers, [&](const char* data, size_t len) {
        buf.append(data, len);
        // A chunk may end in the middle of a block or hold several, so complete blocks are cut off
        // and the rest waits in buf.
        for (auto end = buf.find("\n\n"); end != std::string::npos; end = buf.find("\n\n")) {
          std::string raw = buf.substr(0, end);
          buf.erase(0, end + 2);
          Frame f;
          bool hasData = false;
          for (size_t pos = 0; pos <= raw.size();) {
            auto nl = raw.find('\n', pos);
            std::string line = raw.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
            if (line.rfind("data: ", 0) == 0) {
              f.data = json::parse(line.substr(6));
              hasData = true;
            }
            if (nl == std::string::npos) break;
            pos = nl + 1;
          }
          std::lock_guard lk(mu_);
          // A block starting with retry: marks the stream as accepted; waitOpen relies on it.
          if (raw.rfind("retry:", 0) == 0) open_ = true;
          // Blocks without a data line are not kept.
          if (hasData) frames_.push_back(std::move(f));
          cv_.notify_all();
        }
        std::lock_guard lk(mu_);
        // Returning false makes the client end the request.
        return !quit_;
      });
      std::lock_guard lk(mu_);
      // Set however the request ended, so waitOpen fails at once on a refused stream instead of
      // waiting 10 s.
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SseReader() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    // Ends a read that is waiting for the next event.
    cli_.stop();
    thread_.join();
  }
  bool waitOpen() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return open_ || ended_; }) && open_;
  }
  // Waits until pred holds for the frames seen so far.
  bool waitFor(const std::function<bool(const std::vector<Frame>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return pred(frames_); });
  }
  std::vector<Frame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Returns null if no such dialog turns up within 20 s, so callers can check is_object().
  json dialogEvent(const std::string& kind) {
    json out;
    waitFor([&](const std::vector<Frame>& fs) {
      for (const auto& f : fs) {
        if (f.event == "dialog" && f.data["kind"] == kind) {
          out = f.data;
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  bool open_ = false, ended_ = false, quit_ = false;
  httplib::Client cli_;
  std::jthread thread_;
};

}  // namespace nx7::shell::serve
