/*
 * Adapts a simulated panel's wire to the stream interface that the serial framing reads and
 * writes. A stream takes the panel's link generation once, when it is built, and hands it to each
 * drain, write and read, so it stays tied to that one connection. Closing and interrupting are
 * separate states here, with different error texts.
 */
#include "sim/panel_transport.h"

#include <fmt/format.h>

namespace nx7::sim {

core::Result<std::unique_ptr<PanelTransport>> PanelTransport::Open(std::shared_ptr<Panel> panel, std::string name) {
  // Tested before the pointer is moved into the transport on the next line.
  if (!panel->Present() || panel->FaultOn(Fault::Unplugged)) return core::fail(fmt::format("cannot open {}: no such file or directory", name));
  return std::make_unique<PanelTransport>(std::move(panel), std::move(name));
}

// gen_ is declared after panel_, so it can read the member; the parameter has already been moved
// from.
PanelStream::PanelStream(std::shared_ptr<Panel> panel, std::string name)
    : panel_(std::move(panel)), name_(std::move(name)), gen_(panel_->LinkGen()) {}

void PanelStream::Interrupt() { interrupt_.request_stop(); }

core::Error PanelStream::closedError(const char* op) const {
  return core::Error::wrap(fmt::format("{} {}", op, name_), core::Error(transport::kLinkClosed));
}

void PanelStream::Drain() {
  if (closed_) return;
  panel_->Drain(gen_);  // like the serial drain, a failing read just ends it
}

core::Result<> PanelStream::Write(std::string_view bytes, size_t& written) {
  // Zeroed first, so each failing path below reports no bytes written.
  written = 0;
  if (closed_) return core::fail(fmt::format("write {}: file already closed", name_));
  if (interrupt_.stop_requested()) return core::fail(closedError("write"));
  if (!panel_->Write(gen_, bytes)) return core::fail(fmt::format("write {}: input/output error", name_));
  written = bytes.size();
  return {};
}

core::Result<size_t> PanelStream::Read(std::string& into, Clock::time_point until) {
  if (closed_) return core::fail(fmt::format("read {}: file already closed", name_));
  const auto stop = interrupt_.get_token();
  auto r = panel_->Read(gen_, until, stop);
  // An interrupt outranks a lost link, and bytes returned with it are not appended.
  if (stop.stop_requested()) return core::fail(closedError("read"));
  if (r.gone) return core::fail(fmt::format("read {}: input/output error", name_));
  into += r.bytes;
  return r.bytes.size();
}

core::Result<> PanelStream::Close() {
  // The exchange lets just one of several concurrent callers succeed.
  if (closed_.exchange(true)) return core::fail(fmt::format("close {}: file already closed", name_));
  return {};
}

}  // namespace nx7::sim
