// The panel's command framing over a byte stream, the same for the serial port and
// for any stand-in: the stream gives the bytes and its own errors, this gives the
// protocol and the messages about replies.
#include "transport/serial.h"

#include <algorithm>

#include "core/timefmt.h"
#include "nx7/nx7.h"

namespace nx7::transport {

namespace {

using Clock = Stream::Clock;
using std::chrono::milliseconds;

// A reply that only silence can end is over after this long without a byte.
constexpr milliseconds kReadWait{20};
constexpr size_t kUploadPiece = 256;
constexpr size_t kProgressEvery = 16384;

}  // namespace

Result<std::string> Serial::readReply(std::string_view cmd, milliseconds timeout, bool longReply) {
  const std::string shown = ShownCommand(cmd);
  std::string got;
  const auto deadline = Clock::now() + timeout;
  bool untilQuiet = false;  // the text so far may be a reply that only silence ends
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto until = untilQuiet ? std::min(deadline, now + kReadWait) : deadline;
    auto n = stream_->Read(got, until);
    if (!n) return core::fail(std::move(n.error()));
    if (*n == 0) {
      // A read wait without a byte: a reply that only silence can end is over.
      if (!longReply) {
        if (auto done = CompleteNormal(got, true)) return std::move(*done);
      }
      continue;
    }
    auto done = longReply ? CompleteLong(got) : CompleteNormal(got, false);
    if (done) return std::move(*done);
    if (got.size() > kMaxReply) return core::fail("reply to [" + shown + "] too long");
    untilQuiet = !longReply && got.ends_with(')');
  }
  if (!longReply) {
    if (auto done = CompleteNormal(got, true)) return std::move(*done);
  }
  if (got.empty() || longReply) {
    return core::fail("no reply to [" + shown + "] within " + core::durationText(timeout));
  }
  const std::string collected =
      HidesReply(cmd) ? "… (" + std::to_string(got.size()) + " bytes)" : nx7::Quote(got);
  return core::fail("incomplete reply to [" + shown + "]: " + collected);
}

Result<std::string> Serial::Exchange(const Request& req) {
  stream_->Drain();
  size_t written = 0;
  if (auto w = stream_->Write("[" + req.Cmd + "]", written); !w) return core::fail(std::move(w.error()));
  if (req.NoReply) return std::string();
  return readReply(req.Cmd, req.Timeout, req.Long);
}

Result<std::string> Serial::Upload(std::string_view header, std::string_view data, const Progress& progress,
                                   milliseconds timeout) {
  stream_->Drain();
  size_t written = 0;
  if (auto w = stream_->Write(header, written); !w) return core::fail(std::move(w.error()));
  for (size_t off = 0; off < data.size(); off += kUploadPiece) {
    const auto piece = data.substr(off, kUploadPiece);
    if (auto w = stream_->Write(piece, written); !w) {
      return core::fail(core::Error::wrap("write failed at byte " + std::to_string(off), std::move(w.error())));
    }
    const size_t end = off + piece.size();
    if (progress && (off % kProgressEvery == 0 || end == data.size())) progress(end, data.size());
  }
  return readReply("UFRM", timeout, false);
}

BulkReplies Serial::Bulk(const std::string& command, std::string_view data, milliseconds timeout) {
  BulkReplies out;
  stream_->Drain();
  size_t written = 0;
  if (auto w = stream_->Write("[" + command + "]", written); !w) {
    out.Err = core::fail(std::move(w.error()));
    return out;
  }
  const std::string name = command.substr(0, 4);
  auto first = readReply(name, timeout, false);
  if (!first) {
    out.Err = core::fail(std::move(first.error()));
    return out;
  }
  out.First = std::move(*first);
  if (out.First != "(READY)") return out;
  if (auto w = stream_->Write(data, written); !w) {
    out.Err =
        core::fail(core::Error::wrap("bulk write failed at byte " + std::to_string(written), std::move(w.error())));
    return out;
  }
  auto second = readReply(name, timeout, false);
  if (!second) {
    out.Err = core::fail(std::move(second.error()));
    return out;
  }
  out.Second = std::move(*second);
  return out;
}

}  // namespace nx7::transport
