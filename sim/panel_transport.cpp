#include "sim/panel_transport.h"

#include <fmt/format.h>

#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "transport/serial.h"

namespace nx7::sim {

core::Result<std::unique_ptr<PanelTransport>> PanelTransport::Open(std::shared_ptr<Panel> panel, std::string name) {
  if (!panel->Present()) return core::fail(fmt::format("cannot open {}: no such file or directory", name));
  return std::make_unique<PanelTransport>(std::move(panel), std::move(name));
}

PanelTransport::PanelTransport(std::shared_ptr<Panel> panel, std::string name)
    : panel_(std::move(panel)), name_(std::move(name)), gen_(panel_->LinkGen()) {}

void PanelTransport::Interrupt() { interrupt_.request_stop(); }

core::Error PanelTransport::closedError(const char* op) const {
  return core::Error::wrap(fmt::format("{} {}", op, name_), core::Error(transport::kLinkClosed));
}

core::Result<> PanelTransport::drain() {
  if (closed_) return core::fail(fmt::format("read {}: file already closed", name_));
  panel_->Drain(gen_);  // like the serial drain, a failing read just ends it
  return {};
}

core::Result<> PanelTransport::write(std::string_view bytes) {
  if (closed_) return core::fail(fmt::format("write {}: file already closed", name_));
  if (interrupt_.stop_requested()) return core::fail(closedError("write"));
  if (!panel_->Write(gen_, bytes)) return core::fail(fmt::format("write {}: input/output error", name_));
  return {};
}

core::Result<std::string> PanelTransport::read(std::string_view cmd, std::chrono::milliseconds timeout,
                                               bool longReply) {
  constexpr std::chrono::milliseconds kReadWait{20};
  const std::string shown = transport::ShownCommand(cmd);
  const auto deadline = SimClock::now() + timeout;
  const auto stop = interrupt_.get_token();
  std::string got;
  bool untilQuiet = false;  // the reply so far ends only with a read wait of silence
  while (true) {
    if (closed_) return core::fail(fmt::format("read {}: file already closed", name_));
    const auto until = untilQuiet ? std::min(deadline, SimClock::now() + kReadWait) : deadline;
    auto r = panel_->Read(gen_, until, stop);
    if (stop.stop_requested()) return core::fail(closedError("read"));
    if (r.gone) return core::fail(fmt::format("read {}: input/output error", name_));
    if (!r.bytes.empty()) {
      got += r.bytes;
      auto done = longReply ? transport::CompleteLong(got) : transport::CompleteNormal(got, false);
      if (done) return *done;
      if (got.size() > transport::kMaxReply) return core::fail(fmt::format("reply to [{}] too long", shown));
      untilQuiet = !longReply && got.ends_with(')');
      continue;
    }
    if (!longReply) {
      if (auto done = transport::CompleteNormal(got, true)) return *done;
    }
    if (SimClock::now() >= deadline) {
      if (got.empty() || longReply)
        return core::fail(fmt::format("no reply to [{}] within {}", shown, core::durationText(timeout)));
      const std::string collected =
          transport::HidesReply(cmd) ? fmt::format("… ({} bytes)", got.size()) : ::nx7::nx7::Quote(got);
      return core::fail(fmt::format("incomplete reply to [{}]: {}", shown, collected));
    }
  }
}

core::Result<std::string> PanelTransport::Exchange(const transport::Request& req) {
  if (auto r = drain(); !r) return std::unexpected(r.error());
  if (auto r = write("[" + req.Cmd + "]"); !r) return std::unexpected(r.error());
  if (req.NoReply) return std::string();
  return read(req.Cmd, req.Timeout, req.Long);
}

core::Result<std::string> PanelTransport::Upload(std::string_view header, std::string_view data,
                                                 const transport::Progress& progress,
                                                 std::chrono::milliseconds timeout) {
  if (auto r = drain(); !r) return std::unexpected(r.error());
  if (auto r = write(header); !r) return std::unexpected(r.error());
  for (size_t off = 0; off < data.size(); off += 256) {
    auto piece = data.substr(off, 256);
    if (auto r = write(piece); !r)
      return core::fail(fmt::format("write failed at byte {}: {}", off, r.error().message()));
    bool last = off + piece.size() == data.size();
    if (progress && (off % 16384 == 0 || last)) progress(off + piece.size(), data.size());
  }
  return read("UFRM", timeout, false);
}

transport::BulkReplies PanelTransport::Bulk(const std::string& command, std::string_view data,
                                            std::chrono::milliseconds timeout) {
  transport::BulkReplies out;
  std::string name = command.substr(0, 4);
  if (auto r = drain(); !r) {
    out.Err = std::unexpected(r.error());
    return out;
  }
  if (auto r = write("[" + command + "]"); !r) {
    out.Err = std::unexpected(r.error());
    return out;
  }
  auto first = read(name, timeout, false);
  if (!first) {
    out.Err = std::unexpected(first.error());
    return out;
  }
  out.First = *first;
  if (out.First != "(READY)") return out;
  size_t done = 0;
  while (done < data.size()) {
    auto piece = data.substr(done, 4096);
    if (auto r = write(piece); !r) {
      out.Err = core::fail(fmt::format("bulk write failed at byte {}: {}", done, r.error().message()));
      return out;
    }
    done += piece.size();
  }
  auto second = read(name, timeout, false);
  if (!second) {
    out.Err = std::unexpected(second.error());
    return out;
  }
  out.Second = *second;
  return out;
}

core::Result<> PanelTransport::Close() {
  if (closed_.exchange(true)) return core::fail(fmt::format("close {}: file already closed", name_));
  return {};
}

}  // namespace nx7::sim
