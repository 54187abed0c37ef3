/*
 * Turns loader commands into SLIP-framed bytes and received bytes back into checked responses. On
 * the way out, Words builds a payload, CommandPacket puts an eight-byte header before it and
 * SlipEncode frames the result. On the way in, SlipReader::feed takes chunks cut at any point,
 * next hands out whole frames, and ParseResponse splits one into value, data and status.
 * SlipReader alone keeps state between calls.
 */
#include "esp/protocol.h"

#include <fmt/format.h>

namespace nx7::esp {

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;

// The caller must have checked that four bytes exist from at onward. Going through uint8_t keeps a
// byte such as 0x90 from being sign-extended over the higher ones.
uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// 01 C0 DB becomes C0 01 DB DC DB DD C0, so a raw 0xC0 on the line can only be a frame boundary.
std::string SlipEncode(std::string_view packet) {
  std::string out;
  out.reserve(packet.size() + packet.size() / 16 + 2);
  out.push_back(static_cast<char>(kEnd));
  for (char c : packet) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kEnd) {
      out.push_back(static_cast<char>(kEsc));
      out.push_back(static_cast<char>(kEscEnd));
    } else if (b == kEsc) {
      out.push_back(static_cast<char>(kEsc));
      out.push_back(static_cast<char>(kEscEsc));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(kEnd));
  return out;
}

void SlipReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kEnd) {
      // An END both closes a frame and may open the next one; an empty frame is
      // just two ENDs in a row.
      if (inFrame_ && !cur_.empty() && !bad_ && !escape_) {
        ready_.push_back(std::move(cur_));
      } else if (inFrame_ && (!cur_.empty() || bad_)) {
        ++dropped_;
      }
      cur_.clear();
      // Set by the first END and not cleared again, so only text before that END is skipped; later
      // text between two ENDs comes out as a frame and is left to ParseResponse.
      inFrame_ = true;
      escape_ = bad_ = false;
      continue;
    }
    if (!inFrame_ || bad_) continue;
    if (escape_) {
      escape_ = false;
      if (b == kEscEnd) {
        cur_.push_back(static_cast<char>(kEnd));
      } else if (b == kEscEsc) {
        cur_.push_back(static_cast<char>(kEsc));
      } else {
        bad_ = true;
        cur_.clear();
        continue;
      }
    } else if (b == kEsc) {
      escape_ = true;
      continue;
    } else {
      cur_.push_back(c);
    }
    if (cur_.size() > kMaxFrame) {
      bad_ = true;
      cur_.clear();
    }
  }
}

// Frames leave in arrival order as head_ moves along. The list is cleared only by the call that
// finds it used up, so callers should read until nullopt.
std::optional<std::string> SlipReader::next() {
  if (head_ >= ready_.size()) {
    ready_.clear();
    head_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[head_++]);
}

uint32_t Checksum(std::string_view data) {
  uint8_t x = 0xEF;
  for (char c : data) x ^= static_cast<uint8_t>(c);
  return x;
}

// The length field holds 16 bits, so a payload must stay below 65536 bytes. Op 0x0A with four
// payload bytes and checksum 0 gives the header 00 0A 04 00 00 00 00 00.
std::string CommandPacket(Op op, std::string_view payload, uint32_t checksum) {
  std::string p;
  p.reserve(8 + payload.size());
  p.push_back(0);
  p.push_back(static_cast<char>(op));
  p.push_back(static_cast<char>(payload.size() & 0xFF));
  p.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  put32(p, checksum);
  p.append(payload);
  return p;
}

std::string Words(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) put32(out, w);
  return out;
}

Result<Response> ParseResponse(std::string_view f) {
  if (f.size() < 8) return core::fail("short response");
  if (static_cast<uint8_t>(f[0]) != 1) return core::fail("not a response");
  const size_t len = static_cast<uint8_t>(f[2]) | static_cast<size_t>(static_cast<uint8_t>(f[3])) << 8;
  if (len != f.size() - 8) return core::fail("response length does not match its packet");
  Response r;
  r.op = static_cast<uint8_t>(f[1]);
  r.value = le32(f, 4);
  std::string_view body = f.substr(8);
  // The ROM ends its payload with four status bytes (status, error, two reserved);
  // the short form has two. A two-byte payload can only be the short form.
  size_t statusLen = body.size() >= 4 ? 4 : 2;
  // Has to come before the subtraction below, which would wrap around for a body of 0 or 1 bytes.
  if (body.size() < 2) return core::fail("response without status");
  if (statusLen == 4 && (body.size() == 2 + 16 || body.size() == 2 + 32)) {
    // An MD5 answer in the short form (16 raw or 32 hex bytes before two status bytes).
    statusLen = 2;
  }
  const std::string_view st = body.substr(body.size() - statusLen);
  // A nonzero status is still a successful parse; the caller has to look at it.
  r.status = static_cast<uint8_t>(st[0]);
  r.error = static_cast<uint8_t>(st[1]);
  r.data = std::string(body.substr(0, body.size() - statusLen));
  return r;
}

std::string ErrorText(uint8_t code) {
  const char* what = nullptr;
  switch (code) {
    case 0x05: what = "received message is invalid"; break;
    case 0x06: what = "failed to act on received message"; break;
    case 0x07: what = "invalid CRC in message"; break;
    case 0x08: what = "flash write error"; break;
    case 0x09: what = "flash read error"; break;
    case 0x0A: what = "flash read length error"; break;
    case 0x0B: what = "deflate error"; break;
    default: break;
  }
  if (!what) return fmt::format("0x{:02x}", code);
  return fmt::format("0x{:02x} ({})", code, what);
}

}  // namespace nx7::esp
