#pragma once
// Records and errors of the session's larger transfers: the module mailbox, the
// bulk stream to the module, and firmware upload and staging (Session members in
// session.h, defined in mailbox.cpp).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nx7::session {

// The module may or may not have acted: read its state before trying again, never resend.
inline constexpr core::Sentinel kMailboxUnknown{
    "the Wi-Fi module's answer is unknown — check its state before trying again"};
inline constexpr core::Sentinel kTransferUnknown{
    "the transfer state is unknown — the update was stopped without resending"};

// Mailbox request and answer limits.
inline constexpr size_t kMailboxRequestMax = 4096;
inline constexpr size_t kMailboxAnswerMax = 32768;
inline constexpr size_t kMailboxPiece = 28;  // request bytes per MBWR
// Bulk stream limits.
inline constexpr size_t kBulkBlock = 2048;
inline constexpr uint32_t kBulkCreditsMax = 4;

// The panel's report of a bulk transfer.
struct BulkState {
  uint32_t Session = 0;   // transfer session bound on the panel
  uint32_t Accepted = 0;  // bytes passed on to the module
  uint32_t Buffered = 0;  // bytes held in the panel's buffer
  uint32_t Stored = 0;    // bytes received from the program (Accepted + Buffered)
  uint32_t Credits = 0;   // blocks that may be sent before asking again (0..4)
  uint32_t Queued = 0;
  uint32_t Records = 0;
  uint32_t Repeated = 0;
  uint32_t Empty = 0;
  uint32_t CRCErrors = 0;
  std::string State;  // "ready" or "receiving"
  bool operator==(const BulkState&) const = default;
};

// A bulk status together with the error of the call that read it: an inconsistent
// status is still returned, and a transfer returns the last status it read.
struct BulkReport {
  BulkState State;
  core::Result<> Err;
};

// The GBST reply value "session|accepted|buffered|state|stored|credits|queued|records|repeated|empty|crc".
BulkReport ParseBulkStatus(std::string_view value);

// Waits of the bulk stream; the defaults are those of the panel's protocol.
struct BulkTiming {
  std::chrono::milliseconds bindPoll{20}, bindLimit{5000};
  std::chrono::milliseconds creditPoll{2}, progressLimit{10000};
  std::chrono::milliseconds blockReply{5000};
  std::chrono::milliseconds drainPoll{10}, drainLimit{60000};
};

}  // namespace nx7::session
