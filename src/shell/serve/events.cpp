#include "shell/serve/events.h"

#include <algorithm>

namespace nx7::shell::serve {

std::string sseFrame(const std::string& name, const json& payload) {
  // A line break in the name would end the field early; names are ours, but be strict.
  std::string clean = name;
  std::erase_if(clean, [](char c) { return c == '\n' || c == '\r'; });
  // dump() without indent never emits a raw line break, so one data line suffices.
  return "event: " + clean + "\ndata: " + payload.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::optional<std::string> EventHub::Client::next(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  std::string out;
  for (auto& f : queue_) out += f;
  queue_.clear();
  return out;
}

EventHub::EventHub(size_t maxQueue, size_t backlog, size_t maxClients)
    : maxQueue_(maxQueue), backlogMax_(backlog), maxClients_(maxClients) {}

void EventHub::emit(const std::string& name, const json& payload) {
  std::string frame = sseFrame(name, payload);
  // The hub lock is held while queueing so that every client sees one order of
  // events even when several threads emit at once; nothing here blocks on I/O.
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!anySubscribed_) {
    backlog_.push_back(std::move(frame));
    if (backlog_.size() > backlogMax_) backlog_.pop_front();
    return;
  }
  std::erase_if(clients_, [&](const std::shared_ptr<Client>& c) {
    std::lock_guard cl(c->mu_);
    if (c->closed_) return true;
    if (c->queue_.size() >= maxQueue_) {
      // A client this far behind is not reading; drop it rather than grow without bound.
      c->closed_ = true;
      c->queue_.clear();
      c->cv_.notify_all();
      return true;
    }
    c->queue_.push_back(frame);
    c->cv_.notify_all();
    return false;
  });
}

std::shared_ptr<EventHub::Client> EventHub::subscribe(bool* full) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  if (clients_.size() >= maxClients_) {
    if (full) *full = true;
    return nullptr;
  }
  auto c = std::make_shared<Client>();
  if (!anySubscribed_) {
    anySubscribed_ = true;
    c->queue_ = std::move(backlog_);
    backlog_.clear();
  }
  clients_.push_back(c);
  return c;
}

void EventHub::unsubscribe(const std::shared_ptr<Client>& c) {
  if (!c) return;
  {
    std::lock_guard cl(c->mu_);
    c->closed_ = true;
    c->cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  std::erase(clients_, c);
}

void EventHub::close() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(clients_);
    backlog_.clear();
  }
  for (auto& c : all) {
    std::lock_guard cl(c->mu_);
    c->closed_ = true;
    c->cv_.notify_all();
  }
}

size_t EventHub::clients() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

}  // namespace nx7::shell::serve
