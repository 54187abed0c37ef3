// The client against a peer that answers with garbage: it never takes noise for an
// answer, gives up within its bounds, and still finds a real answer among the noise.
#include <gtest/gtest.h>

#include <functional>

#include "esp/loader.h"
#include "transport/pty_peer.h"
#include "transport/serial.h"

namespace nx7::esp {
namespace {

using namespace std::string_literals;
using transport::testing::PeerIO;
using transport::testing::PtyPeer;

// A hand-made answer packet (not the simulated chip: every byte here is chosen).
std::string answer(uint8_t dir, uint8_t op, uint32_t value, const std::string& body, int lengthSkew = 0) {
  // The header is eight bytes: direction, op, a little-endian 16-bit length and the 32-bit value.
  // lengthSkew changes the length field and leaves the body alone, so a four-byte body with a skew
  // of 3 claims seven bytes, and with -1 claims three.
  std::string p;
  p += static_cast<char>(dir);
  p += static_cast<char>(op);
  const int len = static_cast<int>(body.size()) + lengthSkew;
  p += static_cast<char>(len & 0xFF);
  p += static_cast<char>((len >> 8) & 0xFF);
  p += Words({value});
  return p + body;
}

// A zero status of four bytes. The s suffix is needed: without it the string would end at its
// first zero byte and be empty.
const std::string kOk = "\x00\x00\x00\x00"s;

// Reads the client's frames and answers each by op.
void serve(PeerIO& io, const std::function<std::string(uint8_t op)>& reply) {
  // One 0xC0 both ends a frame and opens the next, so the loop needs no separate end state. It
  // returns after three seconds without a byte, or once a write fails.
  std::string frame;
  bool in = false;
  while (true) {
    std::string b = io.ReadExactly(1, std::chrono::seconds(3));
    if (b.empty()) return;
    if (b[0] == '\xC0') {
      // The op is the second byte, so a shorter frame, such as the empty one between two adjacent
      // 0xC0 bytes, gets no reply.
      if (in && frame.size() >= 2) {
        if (!io.Write(reply(static_cast<uint8_t>(frame[1])))) return;
      }
      frame.clear();
      in = true;
    } else if (in) {
      frame += b;
    }
  }
}

// One attempt without a reset keeps each refusal quick. The 400 ms given here is the figure that
// the READ_REG timeout message repeats.
Result<std::unique_ptr<Loader>> connect(PtyPeer& peer) {
  auto s = transport::OpenStream(peer.SlaveName(), false, false);
  if (!s) return core::fail(s.error());
  return Loader::Connect(std::move(*s), {.reset = ResetMode::None, .attempts = 1, .commandTimeout = std::chrono::milliseconds(400)});
}

TEST(Garbage, NoiseIsNeverAnAnswerToSync) {
  struct Case {
    const char* name;
    std::string reply;
    std::string detail;  // what the refusal names
  };
  // Each round looks like the start of a SYNC answer (0x01 0x08) and then breaks off with a bad
  // escape. The loop stops at 70002 bytes, 11667 rounds of six, and the refusal must then speak of
  // noise instead of plain silence.
  std::string flood;
  while (flood.size() < 70000) flood += "\x55\xC0\x01\x08\xDB\x00"s;
  // Apart from the text and the flood, each reply differs from a valid SYNC answer in one respect,
  // so a client that skips a single check would connect and fail its case.
  const Case cases[] = {
      {"a request instead of an answer", SlipEncode(answer(0, 0x08, 0, kOk)), "no answer to SYNC"},
      {"an answer to another command", SlipEncode(answer(1, 0x0A, 0, kOk)), "no answer to SYNC"},
      {"a length that is too long", SlipEncode(answer(1, 0x08, 0, kOk, 3)), "no answer to SYNC"},
      {"a length that is too short", SlipEncode(answer(1, 0x08, 0, kOk, -1)), "no answer to SYNC"},
      {"a frame beyond the cap", SlipEncode(answer(1, 0x08, 0, std::string(kMaxFrame, '\0') + kOk)), "no answer to SYNC"},
      {"a bad escape inside", "\xC0\x01\x08\x04\x00\x00\x00\x00\x00\xDB\x01\x00\x00\x00\xC0"s, "no answer to SYNC"},
      {"text only", "ESP-ROM:esp32c3-api1-20210207\r\ninvalid header: 0xffffffff\r\n", "no answer to SYNC"},
      {"a flood of noise", flood, "noise"},
  };
  for (const auto& c : cases) {
    PtyPeer peer;
    peer.Run([&](PeerIO& io) { serve(io, [&](uint8_t) { return c.reply; }); });
    auto l = connect(peer);
    ASSERT_FALSE(l) << c.name;
    const std::string& msg = l.error().message();
    EXPECT_TRUE(msg.starts_with("no answer from the ROM loader after 1 attempts")) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(Garbage, TheRealAnswerIsFoundAmongNoise) {
  PtyPeer peer;
  peer.Run([&](PeerIO& io) {
    serve(io, [&](uint8_t op) {
      std::string noise = "boot text\r\n"s + SlipEncode(answer(1, 0x13, 0, kOk)) + "\xC0\xDB\x07\xC0"s +
                          SlipEncode(answer(1, op, 0, kOk, 2));
      // The value consists of the two bytes that SLIP has to escape, so the answer is found only
      // if the escapes are undone after the noise. Its last piece is an answer to the right op
      // whose length is two too large.
      if (op == 0x0A) return noise + SlipEncode(answer(1, op, 0xC0DBC0DB, kOk));
      return SlipEncode(answer(1, op, 0, kOk));
    });
  });
  auto l = connect(peer);
  ASSERT_TRUE(l) << l.error().message();
  auto v = (*l)->ReadReg(0x40001000);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 0xC0DBC0DBu);
}

TEST(Garbage, AFailureAnswerCarriesTheLoadersCode) {
  PtyPeer peer;
  peer.Run([&](PeerIO& io) {
    serve(io, [&](uint8_t op) {
      // The first status byte marks the failure and the second is the code, which the message
      // shows as 0x0a.
      if (op == 0x13) return SlipEncode(answer(1, op, 0, "\x01\x0A\x00\x00"s));
      if (op == 0x0A) return std::string();  // never answered
      return SlipEncode(answer(1, op, 0, kOk));
    });
  });
  auto l = connect(peer);
  ASSERT_TRUE(l) << l.error().message();
  auto md5 = (*l)->FlashMD5(0, 4096);
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().message(), "SPI_FLASH_MD5 failed: 0x0a (flash read length error)");
  // The refused MD5 must leave the connection usable: this read fails by its own timeout and does
  // not pick up the earlier failure.
  auto v = (*l)->ReadReg(0x40001000);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "no answer to READ_REG within 400 ms");
}

}  // namespace
}  // namespace nx7::esp
