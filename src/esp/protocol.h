#pragma once
// The ESP32-C3 serial ROM loader's wire format: SLIP frames around command and
// response packets. Pure functions and a bounded frame reader; no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nx7::esp {

using core::Result;

// Loader command codes.
enum class Op : uint8_t {
  FlashBegin = 0x02,
  FlashData = 0x03,
  FlashEnd = 0x04,
  Sync = 0x08,
  WriteReg = 0x09,
  ReadReg = 0x0A,
  SpiSetParams = 0x0B,
  SpiAttach = 0x0D,
  FlashDeflBegin = 0x10,
  FlashDeflData = 0x11,
  FlashDeflEnd = 0x12,
  SpiFlashMD5 = 0x13,
  GetSecurityInfo = 0x14,
};

// A frame longer than this is noise, not a response: the loader's longest answer
// (the security information) is a few dozen bytes.
inline constexpr size_t kMaxFrame = 1024;

// The SLIP encoding of one packet: 0xC0, the escaped bytes, 0xC0.
std::string SlipEncode(std::string_view packet);

// Collects SLIP frames from the byte stream. Bytes outside a frame are dropped (the
// ROM prints its boot banner as text), a frame beyond kMaxFrame and a bad escape are
// dropped whole, so noise never grows memory or turns into a packet.
class SlipReader {
 public:
  // Takes bytes; complete frames become available through next().
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  size_t dropped() const { return dropped_; }

 private:
  std::string cur_;
  bool inFrame_ = false;
  bool escape_ = false;
  bool bad_ = false;
  size_t dropped_ = 0;
  std::vector<std::string> ready_;
  size_t head_ = 0;
};

// The checksum of a data packet's payload: 0xEF XORed with every byte.
uint32_t Checksum(std::string_view data);

// A command packet: direction 0, op, payload length, checksum word, payload.
std::string CommandPacket(Op op, std::string_view payload, uint32_t checksum = 0);

// Little-endian words into a payload.
std::string Words(std::initializer_list<uint32_t> words);

struct Response {
  uint8_t op = 0;
  uint32_t value = 0;  // READ_REG's register value
  std::string data;    // the payload without the status bytes
  uint8_t status = 0;  // 0 success
  uint8_t error = 0;   // the loader's error code when status is not 0
};

// One response packet from a frame: direction 1, the length field equal to the
// payload, and the status bytes at the payload's end (four from the ROM; two from
// loaders that send the short form). Anything else fails with a short reason.
Result<Response> ParseResponse(std::string_view frame);

// The loader's error code as text ("0x05 (received message is invalid)").
std::string ErrorText(uint8_t code);

}  // namespace nx7::esp
