/*
 * Carries the module's commands to its panel and turns the reply bytes into a LinkReply. Ask
 * frames a command, writes it to the current stream and reads until the buffer ends in a finished
 * reply. The stream is opened on first use, replaced when a write fails and dropped when a read
 * fails, so the next Ask opens a new one. On the accessory wire the write itself runs the command,
 * so its reply is readable as soon as the write returns. Interrupt sets a lasting flag and
 * interrupts the open stream, so a link does not work again after it.
 */
#include "sim/module_link.h"

#include <fmt/format.h>

#include "sim/panel_transport.h"

namespace nx7::sim {

using namespace std::chrono_literals;

// ---- accessory port ----

AccessoryStream::AccessoryStream(std::shared_ptr<Panel> panel, std::string name)
    : panel_(std::move(panel)), name_(std::move(name)) {}

void AccessoryStream::Drain() {
  std::lock_guard lk(mu_);
  out_.clear();
}

// The frame state lives in members, so a frame may arrive over several writes: "[AB" then "C]"
// runs ABC. Bytes outside brackets are dropped.
core::Result<> AccessoryStream::Write(std::string_view bytes, size_t& written) {
  written = 0;
  // Off the bus (restarting, vanished): nothing reaches the panel.
  if (!panel_->Present()) return core::fail(fmt::format("write {}: the panel does not respond", name_));
  std::vector<std::string> frames;
  {
    std::lock_guard lk(mu_);
    if (closed_) return core::fail(fmt::format("write {}: link closed", name_));
    for (char c : bytes) {
      if (c == '[') {
        inFrame_ = true;
        frame_.clear();
      } else if (c == ']' && inFrame_) {
        inFrame_ = false;
        frames.push_back(std::move(frame_));
        frame_.clear();
      } else if (inFrame_) {
        frame_ += c;
      }
    }
  }
  // The panel runs each frame without our lock held.
  std::string replies;
  for (auto& f : frames) replies += panel_->Command(f);
  {
    std::lock_guard lk(mu_);
    out_ += replies;
  }
  cv_.notify_all();
  written = bytes.size();
  return {};
}

// Running out of time is not an error: it returns 0. A closed stream fails even when unread bytes
// are left.
core::Result<size_t> AccessoryStream::Read(std::string& into, Clock::time_point until) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] { return closed_ || !out_.empty(); });
  if (closed_) return core::fail(fmt::format("read {}: link closed", name_));
  size_t n = out_.size();
  into += out_;
  out_.clear();
  return n;
}

void AccessoryStream::Interrupt() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

core::Result<> AccessoryStream::Close() {
  Interrupt();
  return {};
}

// ---- replies ----

std::string LinkReply::error() const {
  switch (kind) {
    case Kind::Value: return {};
    case Kind::Refused: return text;
    case Kind::Code: return text == "100" ? std::string("the panel does not know this command")
                                          : fmt::format("panel error !{}", text);
    case Kind::NoAnswer: return text.empty() ? std::string("the panel did not answer") : text;
  }
  return {};
}

namespace {

// The final reply is the last line: "(value)", "!(reason)" or "!code)".
bool complete(std::string_view buf) {
  auto at = buf.rfind('\n');
  auto last = at == std::string_view::npos ? buf : buf.substr(at + 1);
  return !last.empty() && last.back() == ')' && (last.front() == '(' || last.front() == '!');
}

// Needs a buffer that complete() accepted, as it takes the last line's first and last characters
// for granted. "a\n!(busy)" gives lines "a\n" and Refused with "busy"; "!100)" gives Code with
// "100".
LinkReply parse(std::string_view buf) {
  LinkReply r;
  auto at = buf.rfind('\n');
  auto last = at == std::string_view::npos ? buf : buf.substr(at + 1);
  if (at != std::string_view::npos) r.lines = std::string(buf.substr(0, at + 1));
  last.remove_suffix(1);  // ')'
  if (last.starts_with("!(")) {
    r.kind = LinkReply::Kind::Refused;
    r.text = std::string(last.substr(2));
  } else if (last.starts_with("!")) {
    r.kind = LinkReply::Kind::Code;
    r.text = std::string(last.substr(1));
  } else {
    r.kind = LinkReply::Kind::Value;
    r.text = std::string(last.substr(1));
  }
  return r;
}

}  // namespace

// ---- link ----

PanelLink::PanelLink(std::shared_ptr<Panel> panel, ModuleWire wire) : panel_(std::move(panel)), wire_(wire) {}

PanelLink::~PanelLink() { Interrupt(); }

// The flag is set before the lock is taken, so open() either sees it or has already stored the
// stream that is interrupted here. mu_ is not taken, because Ask holds it while it waits.
void PanelLink::Interrupt() {
  interrupted_ = true;
  std::lock_guard lk(streamMu_);
  if (stream_) stream_->Interrupt();
}

bool PanelLink::open() {
  std::unique_ptr<transport::Stream> s;
  if (wire_ == ModuleWire::Accessory) {
    s = std::make_unique<AccessoryStream>(panel_);
  } else {
    if (!panel_->Present()) return false;
    s = std::make_unique<PanelStream>(panel_, "module-uart");
  }
  std::lock_guard lk(streamMu_);
  if (interrupted_) return false;
  stream_ = std::move(s);
  return true;
}

LinkReply PanelLink::Ask(std::string_view command, std::chrono::milliseconds wait) {
  std::lock_guard lk(mu_);
  LinkReply none;
  if (interrupted_) return none;
  if (!stream_ && !open()) return none;
  std::string frame = "[" + std::string(command) + "]";
  size_t written = 0;
  stream_->Drain();  // a late reply to an earlier command is not this one's
  if (!stream_->Write(frame, written)) {
    // The USB connection went with a panel restart: take the new one once.
    if (!open() || !stream_->Write(frame, written)) return none;
  }
  std::string buf;
  // One deadline covers the whole reply, however many reads it takes.
  auto until = transport::Stream::Clock::now() + wait;
  while (!complete(buf)) {
    auto n = stream_->Read(buf, until);
    if (!n) {
      std::lock_guard sl(streamMu_);
      stream_.reset();
      return none;
    }
    // Zero bytes means the deadline passed; whatever was read so far is not a full reply.
    if (*n == 0) {
      none.text = buf.empty() ? "" : "the panel's reply was cut short";
      return none;
    }
  }
  return parse(buf);
}

}  // namespace nx7::sim
