#pragma once
// The mockup's in-process link to a simulated panel: a byte stream over the panel's
// wire that fails like a serial port once the panel restarts or vanishes from the
// bus. The framing on top is the program's own (transport::Serial), so the mockup
// runs the same protocol code as a real port.
#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "sim/panel.h"
#include "transport/serial.h"
#include "transport/stream.h"

namespace nx7::sim {

class PanelStream final : public transport::Stream {
 public:
  // Attaches to the panel's current USB connection as is.
  PanelStream(std::shared_ptr<Panel> panel, std::string name);

  const std::string& Name() const override { return name_; }
  void Drain() override;
  core::Result<> Write(std::string_view bytes, size_t& written) override;
  core::Result<size_t> Read(std::string& into, Clock::time_point until) override;
  void Interrupt() override;
  core::Result<> Close() override;

 private:
  core::Error closedError(const char* op) const;

  std::shared_ptr<Panel> panel_;
  std::string name_;
  uint64_t gen_;
  std::atomic<bool> closed_{false};
  std::stop_source interrupt_;  // ends the panel's read wait
};

// The serial framing over a PanelStream.
class PanelTransport final : public transport::Serial {
 public:
  // Fails with "cannot open %s: no such file or directory" while the panel is off the bus.
  static core::Result<std::unique_ptr<PanelTransport>> Open(std::shared_ptr<Panel> panel, std::string name);
  // Attaches to the panel's current USB connection as is.
  PanelTransport(std::shared_ptr<Panel> panel, std::string name)
      : Serial(std::make_unique<PanelStream>(std::move(panel), std::move(name))) {}
};

}  // namespace nx7::sim
