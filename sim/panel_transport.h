#pragma once
// An in-process Transport over a simulated panel, for the mockup: it frames commands,
// drains, and completes replies with the serial port's own rules, and fails like a
// serial port once the panel restarts or vanishes from the bus.
#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "sim/panel.h"
#include "transport/transport.h"

namespace nx7::sim {

class PanelTransport final : public transport::Transport {
 public:
  // Fails with "cannot open %s: no such file or directory" while the panel is off the bus.
  static core::Result<std::unique_ptr<PanelTransport>> Open(std::shared_ptr<Panel> panel, std::string name);
  // Attaches to the panel's current USB connection as is.
  PanelTransport(std::shared_ptr<Panel> panel, std::string name);

  transport::BulkReplies Bulk(const std::string& command, std::string_view data,
                              std::chrono::milliseconds timeout) override;
  core::Result<> Close() override;
  core::Result<std::string> Exchange(const transport::Request& req) override;
  void Interrupt() override;
  std::string Kind() const override { return "usb"; }
  core::Result<std::string> Upload(std::string_view header, std::string_view data,
                                   const transport::Progress& progress, std::chrono::milliseconds timeout) override;

  const std::string& Name() const { return name_; }

 private:
  core::Error closedError(const char* op) const;
  core::Result<> drain();
  core::Result<> write(std::string_view bytes);
  core::Result<std::string> read(std::string_view cmd, std::chrono::milliseconds timeout, bool longReply);

  std::shared_ptr<Panel> panel_;
  std::string name_;
  uint64_t gen_;
  std::atomic<bool> closed_{false};
  std::stop_source interrupt_;  // ends the panel's read wait
};

}  // namespace nx7::sim
