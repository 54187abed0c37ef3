/*
 * Talks to the ROM loader of an ESP chip over a serial stream to identify the chip, read its
 * flash, write images and restart it. Connect resets the chip, syncs and attaches the flash, and
 * must succeed before anything else is used. Requests pass through command(), which sends one SLIP
 * frame and waits for the answer carrying the same op; sync and the final watchdog write use its
 * two halves, send and awaitResponse, directly. Flash reads and the flash id have no ROM command
 * here, so spiCommand drives the SPI controller through register reads and writes. The object owns
 * the stream and the frame reader's state, so commands must run one at a time.
 */
#include "esp/loader.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.h"

namespace nx7::esp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kSector = 4096;
// The ROM's own write block for FLASH_DATA; deflated data goes in pieces of the same size.
constexpr uint32_t kPacket = 0x400;
// The limit for both reads and writes, and the size attach() tells the ROM, so the three have to
// change together.
constexpr uint32_t kFlashSize = 4 * 1024 * 1024;

// Registers of the ESP32-C3.
constexpr uint32_t kChipMagicReg = 0x40001000;
constexpr uint32_t kEfuseMac0 = 0x60008800 + 0x044;
constexpr uint32_t kEfuseMac1 = 0x60008800 + 0x048;
constexpr uint32_t kRtcBase = 0x60008000;
constexpr uint32_t kWdtConfig0 = kRtcBase + 0x090;
constexpr uint32_t kWdtConfig1 = kRtcBase + 0x094;
constexpr uint32_t kWdtProtect = kRtcBase + 0x0A8;
constexpr uint32_t kWdtKey = 0x50D83AA1;
constexpr uint32_t kOption1 = kRtcBase + 0x12C;  // bit 0: force download boot
// The flash's SPI controller (SPI1).
constexpr uint32_t kSpiBase = 0x60002000;
constexpr uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr uint32_t kSpiUser = kSpiBase + 0x18;
constexpr uint32_t kSpiUser2 = kSpiBase + 0x20;
constexpr uint32_t kSpiMosiLen = kSpiBase + 0x24;
constexpr uint32_t kSpiMisoLen = kSpiBase + 0x28;
constexpr uint32_t kSpiW0 = kSpiBase + 0x58;
// Writing this bit starts the transfer; the controller clears it when done, which is what
// spiCommand polls for.
constexpr uint32_t kSpiUsrStart = 1u << 18;
constexpr uint32_t kUserCommand = 1u << 31;
constexpr uint32_t kUserMiso = 1u << 28;
constexpr uint32_t kUserMosi = 1u << 27;
constexpr uint32_t kSpiBufferBytes = 64;  // W0..W15
constexpr uint8_t kFlashRead = 0x03;
constexpr uint8_t kFlashRdid = 0x9F;

// How long a sync attempt listens for an answer, and how often it asks.
constexpr milliseconds kSyncWait{100};
// With 100 ms for each try, a silent chip costs about half a second per connection attempt,
// besides the reset.
constexpr int kSyncTries = 5;
// Polls of the SPI controller before a user command counts as stuck.
constexpr int kSpiPolls = 16;
// Noise tolerated while waiting for one response.
constexpr size_t kMaxNoise = 64 * 1024;

const char* opName(Op op) {
  switch (op) {
    case Op::FlashBegin: return "FLASH_BEGIN";
    case Op::FlashData: return "FLASH_DATA";
    case Op::FlashEnd: return "FLASH_END";
    case Op::Sync: return "SYNC";
    case Op::WriteReg: return "WRITE_REG";
    case Op::ReadReg: return "READ_REG";
    case Op::SpiSetParams: return "SPI_SET_PARAMS";
    case Op::SpiAttach: return "SPI_ATTACH";
    case Op::FlashDeflBegin: return "FLASH_DEFL_BEGIN";
    case Op::FlashDeflData: return "FLASH_DEFL_DATA";
    case Op::FlashDeflEnd: return "FLASH_DEFL_END";
    case Op::SpiFlashMD5: return "SPI_FLASH_MD5";
    case Op::GetSecurityInfo: return "GET_SECURITY_INFO";
  }
  return "command";
}

// Reads four bytes, lowest first: 01 02 00 00 gives 513. The caller makes sure that at + 4 lies
// within s. The step through uint8_t keeps bytes from 0x80 up from being sign-extended over the
// higher ones.
uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// Time for the ROM to erase a region before it answers FLASH_BEGIN, and to hash one.
milliseconds eraseTime(uint32_t size) { return milliseconds(3000 + 40 * ((size + kSector - 1) / kSector)); }
// Both times grow with the region, since the ROM answers only when it is done: hashing 1 MiB is
// allowed 3000 + 8 * 1024 = 11192 ms, and erasing 5000 bytes, which is two sectors, 3080 ms.
milliseconds md5Time(uint32_t size) { return milliseconds(3000 + 8 * (size / 1024)); }

Result<std::string> deflate(std::string_view data) {
  // n goes in as the buffer's capacity and comes back as the length used, to which the buffer is
  // then cut.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK) {
    return core::fail("cannot compress the image");
  }
  out.resize(n);
  return out;
}

}  // namespace

// Widens a byte range to the whole sectors that an erase touches. Offset 0x1800 with size 0x1000
// gives start 0x1000 and end 0x3000, so two sectors. The end is computed in 64 bits because offset
// plus size may pass 32 bits.
Region EraseExtent(uint32_t offset, uint32_t size) {
  const uint64_t start = offset / kSector * kSector;
  uint64_t end = (static_cast<uint64_t>(offset) + size + kSector - 1) / kSector * kSector;
  // Without this, an empty range at an offset inside a sector would round up to one whole sector.
  if (size == 0) end = start;
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
}

// The chip id decides when it is known; otherwise the magic word is tried, and the id, if there is
// one, is named in the unknown text.
std::string ChipName(std::optional<uint32_t> chipID, uint32_t magic) {
  if (chipID) {
    switch (*chipID) {
      case 0: return "ESP32";
      case 2: return "ESP32-S2";
      case 5: return "ESP32-C3";
      case 9: return "ESP32-S3";
      case 12: return "ESP32-C2";
      case 13: return "ESP32-C6";
      case 16: return "ESP32-H2";
      default: break;
    }
  }
  switch (magic) {
    case 0x6921506F:
    case 0x1B31506F: return "ESP32-C3";
    case 0x00F01D83: return "ESP32";
    case 0x000007C6: return "ESP32-S2";
    case 0x00000009: return "ESP32-S3";
    case 0xFFF0C101: return "ESP8266";
    default: break;
  }
  if (chipID) return fmt::format("unknown chip (id {})", *chipID);
  return fmt::format("unknown chip (magic 0x{:08x})", magic);
}

Loader::Loader(std::unique_ptr<transport::Stream> s, LoaderOptions opt) : stream_(std::move(s)), opt_(std::move(opt)) {}

Loader::~Loader() { (void)Close(); }

void Loader::log(const std::string& s) const {
  if (opt_.status) opt_.status(s);
}

// Can be called again without harm. The stream is dropped even when closing it fails, and send()
// then reports a closed connection.
Result<> Loader::Close() {
  if (!stream_) return {};
  auto r = stream_->Close();
  stream_.reset();
  return r;
}

// Takes the stream for good: when connecting fails, the Loader is destroyed and closes it. A
// failed reset or sync leads to the next attempt, and the latest error goes into the final
// message.
Result<std::unique_ptr<Loader>> Loader::Connect(std::unique_ptr<transport::Stream> stream, LoaderOptions opt) {
  // Read before opt is moved into the Loader below; the clamp gives at least one attempt and at
  // most 20.
  const int attempts = std::clamp(opt.attempts, 1, 20);
  std::unique_ptr<Loader> l(new Loader(std::move(stream), std::move(opt)));
  core::Error last("no answer");
  for (int i = 1; i <= attempts; ++i) {
    l->log(fmt::format("Connecting to the ROM loader (attempt {} of {})…", i, attempts));
    if (auto r = l->reset(); !r) {
      last = r.error();
      continue;
    }
    if (auto r = l->sync(); r) {
      l->log("Connected to the ROM loader");
      // A chip that synced but refuses to attach its flash ends the connection at once, with no
      // further attempt.
      if (auto a = l->attach(); !a) return core::fail(a.error());
      return l;
    } else {
      last = r.error();
    }
  }
  return core::fail(fmt::format("no answer from the ROM loader after {} attempts ({})", attempts, last.message()));
}

// With ResetMode::None the lines are left alone, so the chip must already be in its loader for
// sync() to succeed. Otherwise the steps take about 350 ms: three pauses of 100 and a last one of
// 50.
Result<> Loader::reset() {
  if (opt_.reset == ResetMode::None) return {};
  // The USB-Serial/JTAG port turns these two lines into the chip's reset and boot
  // strap: boot strap low, then a reset pulse, then both released.
  const std::pair<bool, bool> steps[] = {{false, false}, {true, false}, {false, true}, {false, false}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (auto r = stream_->SetLines(steps[i].first, steps[i].second); !r) return r;
    if (i + 1 < std::size(steps)) std::this_thread::sleep_for(milliseconds(100));
  }
  std::this_thread::sleep_for(milliseconds(50));
  return {};
}

// Repeats SYNC until one is answered with status 0. Silence or an error status leads to the next
// try, while a failing stream ends the loop.
Result<> Loader::sync() {
  std::string payload = "\x07\x07\x12\x20";
  // The four bytes above and 32 times 0x55 make up the 36-byte payload the ROM expects.
  payload.append(32, '\x55');
  for (int i = 0; i < kSyncTries; ++i) {
    if (auto r = send(Op::Sync, payload, 0); !r) return r;
    auto resp = awaitResponse(Op::Sync, Clock::now() + kSyncWait);
    if (resp && resp->status == 0) {
      // The ROM answers one SYNC several times; let the echoes pass.
      std::string junk;
      const auto quiet = Clock::now() + milliseconds(60);
      while (Clock::now() < quiet) {
        auto n = stream_->Read(junk, quiet);
        if (!n || *n == 0 || junk.size() > kMaxNoise) break;
      }
      // Frames already taken in are discarded, and the new reader below also forgets a
      // half-received one, so the first real command starts with a clean frame boundary.
      while (reader_.next()) {
      }
      reader_ = SlipReader{};
      return {};
    }
    if (!resp && !resp.error().is(core::kDeadline)) return core::fail(resp.error());
  }
  return core::fail("no answer to SYNC");
}

// Must come before flash commands: the ROM first connects its SPI flash and then learns the
// geometry it uses for erasing and writing.
Result<> Loader::attach() {
  if (auto r = command(Op::SpiAttach, Words({0, 0})); !r) return core::fail(r.error());
  // id, total size, block, sector, page, status mask
  if (auto r = command(Op::SpiSetParams, Words({0, kFlashSize, 64 * 1024, kSector, 256, 0xFFFF})); !r) {
    return core::fail(r.error());
  }
  return {};
}

Result<> Loader::send(Op op, std::string_view payload, uint32_t checksum) {
  if (!stream_) return core::fail("the ROM loader connection is closed");
  // SLIP escapes the frame's end byte inside the packet, so binary payloads cannot end a frame
  // early.
  const std::string frame = SlipEncode(CommandPacket(op, payload, checksum));
  size_t written = 0;
  return stream_->Write(frame, written);
}

// Returns the first parsed answer to op, whatever its status; judging the status is left to the
// caller. Running out of time gives kDeadline, which sync() takes as a reason to try again and
// command() turns into a message.
Result<Response> Loader::awaitResponse(Op op, Clock::time_point deadline) {
  std::string in;
  size_t seen = 0;
  while (true) {
    // Frames already received are looked at before the clock, so an answer that arrived with the
    // last read still counts when the deadline has just passed.
    while (auto f = reader_.next()) {
      auto r = ParseResponse(*f);
      // Answers to an earlier command (SYNC echoes, a late reply) are passed over.
      if (r && r->op == static_cast<uint8_t>(op)) return r;
    }
    if (Clock::now() >= deadline) return core::fail(core::kDeadline);
    in.clear();
    auto n = stream_->Read(in, deadline);
    if (!n) return core::fail(n.error());
    seen += *n;
    // Keeps a port that streams other output, such as a running program's log, from being read
    // until a long deadline.
    if (seen > kMaxNoise) return core::fail(fmt::format("no {} answer among {} bytes of noise", opName(op), seen));
    reader_.feed(in);
  }
}

// One full exchange. Success means the ROM answered with status 0, so callers use the value and
// data without testing the status again. Without a timeout of its own, a command gets
// opt_.commandTimeout.
Result<Response> Loader::command(Op op, std::string_view payload, uint32_t checksum,
                                 std::optional<milliseconds> timeout) {
  if (auto r = send(op, payload, checksum); !r) return core::fail(r.error());
  auto resp = awaitResponse(op, Clock::now() + timeout.value_or(opt_.commandTimeout));
  if (!resp) {
    if (resp.error().is(core::kDeadline)) {
      return core::fail(fmt::format("no answer to {} within {} ms", opName(op),
                                    timeout.value_or(opt_.commandTimeout).count()));
    }
    return core::fail(resp.error());
  }
  if (resp->status != 0) return core::fail(fmt::format("{} failed: {}", opName(op), ErrorText(resp->error)));
  return resp;
}

Result<uint32_t> Loader::ReadReg(uint32_t addr) {
  auto r = command(Op::ReadReg, Words({addr}));
  if (!r) return core::fail(r.error());
  // The ROM returns a register in the response header's value field, not in its data.
  return r->value;
}

// The ROM changes only the bits set in mask and waits delayUs microseconds after the write.
Result<> Loader::WriteReg(uint32_t addr, uint32_t value, uint32_t mask, uint32_t delayUs) {
  auto r = command(Op::WriteReg, Words({addr, value, mask, delayUs}));
  if (!r) return core::fail(r.error());
  return {};
}

Result<SecurityInfo> Loader::Security() {
  auto r = command(Op::GetSecurityInfo, "");
  if (!r) return core::fail(r.error());
  const std::string& d = r->data;
  // flags, flash-encryption counter, seven key purposes, then (newer ROMs) chip id and ECO.
  if (d.size() < 12) return core::fail(fmt::format("security information of {} bytes", d.size()));
  SecurityInfo s;
  s.flags = le32(d, 0);
  s.flashCryptCount = static_cast<uint8_t>(d[4]);
  // Twelve bytes hold the flags, the counter and the seven purposes; the id fills bytes 12 to 15.
  // A shorter answer leaves chipID empty, which sends Chip() to the magic word.
  if (d.size() >= 16) s.chipID = le32(d, 12);
  return s;
}

Result<std::string> Loader::Chip() {
  // The security information names newer chips, also in secure download mode, where
  // register reads are refused; older ROMs lack it and are told by their magic word.
  if (auto sec = Security(); sec && sec->chipID) return ChipName(sec->chipID, 0);
  auto magic = ReadReg(kChipMagicReg);
  if (!magic) return core::fail(magic.error());
  return ChipName(std::nullopt, *magic);
}

// Pulses only the second line, the reset. The first stays released, so the chip starts its program
// and not the loader.
Result<> Loader::HardReset() {
  if (auto r = stream_->SetLines(false, true); !r) return r;
  std::this_thread::sleep_for(milliseconds(100));
  return stream_->SetLines(false, false);
}

// Sends one command byte to the flash, then the mosi bytes, and reads misoBits back. It returns
// the first word read, or 0 when nothing is read. miso, when given, receives whole words, so a
// length that is not a multiple of four brings extra bytes for the caller to cut. Either direction
// is limited to the 64 bytes of W0 to W15.
Result<uint32_t> Loader::spiCommand(uint8_t cmd, std::string_view mosi, uint32_t misoBits, std::string* miso) {
  auto user = ReadReg(kSpiUser);
  if (!user) return core::fail(user.error());
  auto user2 = ReadReg(kSpiUser2);
  if (!user2) return core::fail(user2.error());
  // The ROM's own flash commands use the same controller, so both registers are put back whether
  // or not the transfer worked.
  const auto restore = [&]() -> Result<> {
    if (auto r = WriteReg(kSpiUser, *user); !r) return r;
    return WriteReg(kSpiUser2, *user2);
  };
  const auto run = [&]() -> Result<uint32_t> {
    uint32_t usr = kUserCommand;
    if (!mosi.empty()) usr |= kUserMosi;
    if (misoBits) usr |= kUserMiso;
    if (!mosi.empty()) {
      // The length registers hold the number of bits less one: a three-byte address is written as
      // 23.
      if (auto r = WriteReg(kSpiMosiLen, static_cast<uint32_t>(mosi.size() * 8 - 1)); !r) return core::fail(r.error());
    }
    if (misoBits) {
      if (auto r = WriteReg(kSpiMisoLen, misoBits - 1); !r) return core::fail(r.error());
    }
    if (auto r = WriteReg(kSpiUser, usr); !r) return core::fail(r.error());
    // The top four bits hold the command's length, again less one, so 7 means eight bits; the low
    // bits hold the command itself.
    if (auto r = WriteReg(kSpiUser2, (7u << 28) | cmd); !r) return core::fail(r.error());
    std::string words(mosi);
    // Filled up to whole words, with at least one, so W0 is written even without mosi bytes. The
    // first byte lands in the lowest bits of W0 and goes out first.
    words.resize(std::max<size_t>(4, (words.size() + 3) / 4 * 4), '\0');
    for (size_t i = 0; i < words.size(); i += 4) {
      if (auto r = WriteReg(kSpiW0 + static_cast<uint32_t>(i), le32(words, i)); !r) return core::fail(r.error());
    }
    // Starts the transfer, so lengths, command and data must all be in place by now.
    if (auto r = WriteReg(kSpiCmd, kSpiUsrStart); !r) return core::fail(r.error());
    int polls = 0;
    for (;; ++polls) {
      auto c = ReadReg(kSpiCmd);
      if (!c) return core::fail(c.error());
      if (!(*c & kSpiUsrStart)) break;
      // No pause is needed between polls, as each one is a full exchange over the serial port. The
      // seventeenth read that still finds the bit set gives up.
      if (polls >= kSpiPolls) return core::fail("the SPI flash controller did not finish its command");
    }
    uint32_t first = 0;
    // Rounds up to whole words: 24 bits take one read, 512 bits take 16.
    for (uint32_t i = 0; i < (misoBits + 31) / 32; ++i) {
      auto w = ReadReg(kSpiW0 + 4 * i);
      if (!w) return core::fail(w.error());
      if (i == 0) first = *w;
      if (miso) {
        for (int b = 0; b < 4; ++b) miso->push_back(static_cast<char>((*w >> (8 * b)) & 0xFF));
      }
    }
    return first;
  };
  auto r = run();
  auto back = restore();
  // An error of the command itself comes first; a failed restore is reported only when the command
  // succeeded.
  if (!r) return r;
  if (!back) return core::fail(back.error());
  return r;
}

Result<uint32_t> Loader::FlashID() {
  auto id = spiCommand(kFlashRdid, "", 24, nullptr);
  if (!id) return core::fail(id.error());
  // The answer's first byte is the lowest one: EF 40 16 gives 0x1640EF. The mask drops the fourth
  // byte, which the 24-bit read did not fill.
  return *id & 0xFFFFFF;
}

Result<std::string> Loader::MAC() {
  auto m0 = ReadReg(kEfuseMac0);
  if (!m0) return core::fail(m0.error());
  auto m1 = ReadReg(kEfuseMac1);
  if (!m1) return core::fail(m1.error());
  // The second register's low half holds the first two bytes: 0x0000A1B2 there and 0xC3D4E5F6 in
  // the first register give a1:b2:c3:d4:e5:f6.
  const uint8_t b[6] = {static_cast<uint8_t>(*m1 >> 8), static_cast<uint8_t>(*m1), static_cast<uint8_t>(*m0 >> 24),
                        static_cast<uint8_t>(*m0 >> 16), static_cast<uint8_t>(*m0 >> 8), static_cast<uint8_t>(*m0)};
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Reads in pieces of at most 64 bytes, the controller's buffer: 100 bytes take transfers of 64 and
// 36. Each piece costs many register exchanges, so this suits small regions. Size 0 gives an empty
// text.
Result<std::string> Loader::ReadFlash(uint32_t offset, uint32_t size) {
  if (static_cast<uint64_t>(offset) + size > kFlashSize) return core::fail("read beyond the end of the flash");
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const uint32_t at = offset + static_cast<uint32_t>(out.size());
    const uint32_t n = std::min<uint32_t>(kSpiBufferBytes, size - static_cast<uint32_t>(out.size()));
    // The flash's READ command takes a 24-bit address, most significant byte first.
    const char addr[3] = {static_cast<char>(at >> 16), static_cast<char>(at >> 8), static_cast<char>(at)};
    std::string chunk;
    if (auto r = spiCommand(kFlashRead, std::string_view(addr, 3), n * 8, &chunk); !r) {
      return core::fail(fmt::format("reading flash at 0x{:x}: {}", at, r.error().message()));
    }
    // A piece of 5 bytes comes back as two words, 8 bytes; only the 5 asked for are kept.
    out.append(chunk, 0, n);
  }
  return out;
}

// Checks everything it can before the first command, because FLASH_BEGIN already erases. A failure
// after that leaves the region erased or partly written. Success means the ROM accepted every
// block; comparing the flash with the image is up to the caller, through FlashMD5.
Result<> Loader::Write(std::string_view data, uint32_t offset, const Progress& progress) {
  if (data.empty()) return core::fail("nothing to write");
  if (static_cast<uint64_t>(offset) + data.size() > kFlashSize) return core::fail("image beyond the end of the flash");
  const auto size = static_cast<uint32_t>(data.size());
  // The ROM erases whole sectors from the one holding offset; the erase size sent is
  // the image's own size, never the packet count rounded up.
  const Region erase = EraseExtent(offset, size);
  for (const Region& p : protected_) {
    // Compares the sectors erased, not just the image's bytes: one byte at 0x10000 erases up to
    // 0x11000 and so is refused when a protected region starts at 0x10800. Ends are exclusive, so
    // regions that only touch are allowed.
    if (erase.offset < p.offset + p.size && p.offset < erase.offset + erase.size) {
      return core::fail(fmt::format("refusing to erase 0x{:x}..0x{:x}: it overlaps the protected region at 0x{:x}",
                                    erase.offset, erase.offset + erase.size, p.offset));
    }
  }
  std::string packed;
  std::string_view wire = data;
  if (opt_.compress) {
    auto z = deflate(data);
    if (!z) return core::fail(z.error());
    packed = std::move(*z);
    wire = packed;
  }
  // Counts packets of what is sent, not of the image: 2500 compressed bytes make 3.
  const auto packets = static_cast<uint32_t>((wire.size() + kPacket - 1) / kPacket);
  const Op begin = opt_.compress ? Op::FlashDeflBegin : Op::FlashBegin;
  const Op dataOp = opt_.compress ? Op::FlashDeflData : Op::FlashData;
  // erase/uncompressed size, packets, packet size, offset, not encrypted
  if (auto r = command(begin, Words({size, packets, kPacket, offset, 0}), 0, eraseTime(size)); !r) {
    return core::fail(r.error());
  }
  // Set only after the ROM accepted the begin command, so FinishWrite has nothing to end when it
  // was refused. deflating_ makes the end command match the kind of write that was begun.
  writing_ = true;
  deflating_ = opt_.compress;
  for (uint32_t seq = 0; seq < packets; ++seq) {
    std::string block(wire.substr(static_cast<size_t>(seq) * kPacket, kPacket));
    // A plain write sends whole packets; the padding is erased flash's own value.
    if (!opt_.compress && block.size() < kPacket) block.resize(kPacket, '\xFF');
    std::string payload = Words({static_cast<uint32_t>(block.size()), seq, 0, 0});
    payload += block;
    // The checksum covers the block alone, without the four header words. The long timeout leaves
    // room for flash writes before the answer, as one deflated block may expand to many times its
    // size.
    if (auto r = command(dataOp, payload, Checksum(block), milliseconds(10000)); !r) {
      return core::fail(fmt::format("block {} of {}: {}", seq + 1, packets, r.error().message()));
    }
    if (progress) {
      // Progress is scaled from bytes sent to image bytes: after the first of 2500 compressed
      // bytes' blocks, an image of 10000 reports 1024 * 10000 / 2500 = 4096. The last block is
      // capped at the real length, so the final call reports exactly size. The product needs 64
      // bits.
      const uint64_t sent = std::min<uint64_t>(wire.size(), static_cast<uint64_t>(seq + 1) * kPacket);
      progress(static_cast<size_t>(sent * size / wire.size()), size);
    }
  }
  return FinishWrite();
}

Result<> Loader::FinishWrite() {
  if (!writing_) return {};
  // Cleared before the command, so the end is sent at most once for a write, even when it fails.
  writing_ = false;
  // 1: stay in the loader (more images and the checks follow).
  auto r = command(deflating_ ? Op::FlashDeflEnd : Op::FlashEnd, Words({1}));
  if (!r) return core::fail(r.error());
  return {};
}

Result<std::string> Loader::FlashMD5(uint32_t offset, uint32_t size) {
  auto r = command(Op::SpiFlashMD5, Words({offset, size, 0, 0}), 0, md5Time(size));
  if (!r) return core::fail(r.error());
  // The digest may come as 16 raw bytes or as 32 hex digits. The digits are decoded and encoded
  // again, so both forms give the same spelling; digits that do not decode end in the error below.
  if (r->data.size() == 16) return core::hexEncode(r->data);
  if (r->data.size() == 32) {
    auto raw = core::hexDecode(r->data);
    if (raw) return core::hexEncode(*raw);
  }
  return core::fail(fmt::format("SPI_FLASH_MD5 answered {} bytes", r->data.size()));
}

Result<> Loader::WatchdogReset() {
  // Leave download boot behind, arm the RTC watchdog for a system reset and let it fire.
  if (auto r = WriteReg(kWdtProtect, kWdtKey); !r) return r;
  // The mask limits the write to bit 0, so the register's other options survive.
  if (auto r = WriteReg(kOption1, 0, 0x1); !r) return r;
  // The timeout is set before the watchdog is enabled, so that it never runs with an old one.
  if (auto r = WriteReg(kWdtConfig1, 2000); !r) return r;
  // enable, stage 0 resets the system, system reset length, stage 0 only
  const uint32_t cfg = (1u << 31) | (5u << 28) | (1u << 8) | 2u;
  // The chip may restart before it answers this one; a missing answer is fine.
  if (auto r = send(Op::WriteReg, Words({kWdtConfig0, cfg, 0xFFFFFFFF, 0}), 0); !r) return r;
  (void)awaitResponse(Op::WriteReg, Clock::now() + milliseconds(300));
  // Success means the request was sent; the restart itself is not confirmed.
  return {};
}

}  // namespace nx7::esp
