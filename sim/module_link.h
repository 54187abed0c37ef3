#pragma once
// The simulated Wi-Fi module's own link to the panel behind it: the panel's bracketed
// command protocol spoken over a byte stream, with the module firmware's own small
// reply reader (it shares nothing with the program's serial framing).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/panel.h"
#include "transport/stream.h"

namespace nx7::sim {

// Which wire the module uses to reach its panel.
enum class ModuleWire {
  Accessory,  // the panel's accessory port: independent of the USB connection
  Usb,        // the panel's USB wire itself (only while nothing else uses it)
};

// The panel's accessory port as a byte stream: every complete "[...]" frame written
// runs on the panel at once and its reply bytes become readable. A panel that is off
// the bus answers nothing.
class AccessoryStream final : public transport::Stream {
 public:
  explicit AccessoryStream(std::shared_ptr<Panel> panel, std::string name = "accessory");
  const std::string& Name() const override { return name_; }
  void Drain() override;
  core::Result<> Write(std::string_view bytes, size_t& written) override;
  core::Result<size_t> Read(std::string& into, Clock::time_point until) override;
  void Interrupt() override;
  core::Result<> Close() override;

 private:
  std::shared_ptr<Panel> panel_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string frame_, out_;
  bool inFrame_ = false, closed_ = false;
};

// One reply of the panel as the module reads it.
struct LinkReply {
  enum class Kind { Value, Refused, Code, NoAnswer } kind = Kind::NoAnswer;
  std::string text;   // the value, the refusal reason, the error code or what went wrong
  std::string lines;  // text lines that came before the final reply (diagnostics, backup)

  bool ok() const { return kind == Kind::Value; }
  bool unknownCommand() const { return kind == Kind::Code && text == "100"; }
  // A short description for error members: the refusal reason, "panel error !N", ...
  std::string error() const;
};

// Serialised command exchange with one panel; reopens its stream after the panel's
// USB connection dropped (a restart ends it).
class PanelLink {
 public:
  PanelLink(std::shared_ptr<Panel> panel, ModuleWire wire);
  ~PanelLink();
  PanelLink(const PanelLink&) = delete;
  PanelLink& operator=(const PanelLink&) = delete;

  // Sends "[command]" and reads one reply (up to wait; commands answering nothing
  // end with NoAnswer after it).
  LinkReply Ask(std::string_view command, std::chrono::milliseconds wait = std::chrono::milliseconds(1500));
  // Ends a wait in progress from any thread; later asks answer NoAnswer.
  void Interrupt();
  const std::shared_ptr<Panel>& panel() const { return panel_; }

 private:
  bool open();

  std::shared_ptr<Panel> panel_;
  ModuleWire wire_;
  std::mutex mu_;        // one exchange at a time
  std::mutex streamMu_;  // guards swapping stream_ against Interrupt
  std::unique_ptr<transport::Stream> stream_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace nx7::sim
