#pragma once
// The byte stream under the panel's serial framing: the USB serial port, or a stand-in
// such as the mockup's in-process panel. A stream only moves bytes; framing, reply
// completion and the messages about replies belong to Serial, so every stream runs
// the same protocol code.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "transport/transport.h"

namespace nx7::transport {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Stream() = default;

  // The port's name, as messages quote it.
  virtual const std::string& Name() const = 0;
  // Throws away input already waiting and what follows within a few milliseconds; a
  // failing read just ends it (the next write reports a broken stream).
  virtual void Drain() = 0;
  // Writes every byte. written counts the bytes that went out, also when it fails.
  virtual Result<> Write(std::string_view bytes, size_t& written) = 0;
  // Appends what arrives before until: at least one byte, or none once until has passed.
  // Returns the number of bytes appended.
  virtual Result<size_t> Read(std::string& into, Clock::time_point until) = 0;
  // Safe from any thread: ends a wait in progress; every later write and read fails
  // with kLinkClosed (wrapped with the operation and the name).
  virtual void Interrupt() = 0;
  virtual Result<> Close() = 0;
  // Sets the DTR and RTS modem lines. A link without them (a pseudo-terminal, an
  // in-process stand-in) succeeds without doing anything.
  virtual Result<> SetLines(bool dtr, bool rts) {
    (void)dtr;
    (void)rts;
    return {};
  }
};

}  // namespace nx7::transport
