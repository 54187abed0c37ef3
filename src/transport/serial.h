#pragma once
// The panel's USB serial link: listing ports, the command framing (one exchange at a
// time, firmware upload, bulk transfer) over a byte Stream, opening the POSIX port
// as that stream, and the 1200-baud touch. The port code also opens pseudo-terminals
// (the simulated panel lives on one).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transport/stream.h"
#include "transport/transport.h"

namespace nx7::transport {

// Opening failed because another program holds the port; wrapped as
// "cannot open <name>: <this>" so callers can test is(err, kPortBusy).
inline constexpr core::Sentinel kPortBusy{
    "the port is used by another program (ASCOM driver, NINA, the old NX7 Control Panel …) — close it first"};

// One entry of the port list.
struct Port {
  std::string Name;
  bool USB = false;
  std::string VID;      // four upper-case hex digits
  std::string PID;      // four upper-case hex digits
  std::string Product;  // USB product string, trimmed
  std::string Serial;   // USB serial number, trimmed, upper case; empty when made up
  bool operator==(const Port&) const = default;
};

// The product string of the panel's USB device.
inline constexpr std::string_view kNX7Product = "Velmora NX7";

// VID 2E8A, PID 000A and the product "Velmora NX7" (any case, trimmed).
bool IsNX7(const Port& p);
// Any RP2040 serial port in its default identity (VID 2E8A, PID 000A).
bool IsPicoID(const Port& p);

// Builds a Port from what the system reports: ids as upper-case 4-digit hex, the
// product trimmed, the serial trimmed and in upper case, and a serial containing "&"
// (a made-up instance path) dropped. Negative ids mean "not known".
Port MakePort(std::string name, bool usb, int vid, int pid, std::string_view product, std::string_view serial);

// All serial ports of the system; an enumeration failure is the error.
Result<std::vector<Port>> ListPorts();

// The framing of the panel's protocol over a byte stream: drain, "[" command "]",
// reply completion, upload pieces and the bulk handshake. Over the serial port for a
// real panel; the mockup puts it over its in-process panel.
class Serial : public Transport {
 public:
  explicit Serial(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  BulkReplies Bulk(const std::string& command, std::string_view data, std::chrono::milliseconds timeout) final;
  Result<> Close() final { return stream_->Close(); }
  Result<std::string> Exchange(const Request& req) final;
  void Interrupt() final { stream_->Interrupt(); }
  std::string Kind() const final { return "usb"; }
  Result<std::string> Upload(std::string_view header, std::string_view data, const Progress& progress,
                             std::chrono::milliseconds timeout) final;

  const std::string& Name() const { return stream_->Name(); }

 private:
  Result<std::string> readReply(std::string_view cmd, std::chrono::milliseconds timeout, bool longReply);

  std::unique_ptr<Stream> stream_;
};

// Opens the port at 115200 baud with RTS and DTR asserted, waits 80 ms and drains it.
// Errors: "cannot open <name>: <cause>"; a busy port wraps kPortBusy.
Result<std::unique_ptr<Serial>> OpenSerial(const std::string& name);

// The port as a plain byte stream at 115200 baud with the given initial DTR and RTS,
// for peers that do not speak the panel's framing (the Wi-Fi module's ROM loader and
// its status line). Errors as OpenSerial's.
Result<std::unique_ptr<Stream>> OpenStream(const std::string& name, bool dtr, bool rts);

// Opens the port at 1200 baud, drops DTR after 100 ms and closes it 100 ms later:
// an RP2040 then restarts into its USB boot loader. A refused modem-line call does
// not fail the touch; it comes back as a warning.
Result<std::vector<std::string>> Touch1200(const std::string& name);

// The system's text for an error number, in lower case like every message.
std::string ErrnoText(int err);

// Completion of collected reply text: the reply part once complete, else nullopt.
// A normal reply begins at its opening "(" or "!" and ends at a ")": at once when
// nothing between holds a bracket or "!", else only when quiet (no byte came within
// one read wait, or the deadline passed). Long replies end at "(OK)" or a trailing error.
std::optional<std::string> CompleteNormal(std::string_view s, bool quiet);
std::optional<std::string> CompleteLong(std::string_view s);

// Replies longer than this are refused ("reply to [...] too long").
inline constexpr size_t kMaxReply = 262144;

}  // namespace nx7::transport
