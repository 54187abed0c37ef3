/*
 * Plays the device end of a serial flashing session, with a string as flash and a map as
 * registers. In loader mode Feed unpacks SLIP frames and passes them through frame and handle to
 * the register, SPI and flash routines; in application mode it reads text lines. boot leaves the
 * loader and sets a deadline, after which TakeDue gives the start messages. PtyEspChip runs a
 * thread that carries bytes between a pty and these calls. mu_ is not recursive, so the private
 * helpers expect it held and must not call the public methods that lock it.
 */
#include "sim/esp_rom.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "sim/raw_pty.h"
#include "sim/threads.h"

namespace nx7::sim {

namespace {

using Clock = std::chrono::steady_clock;

// The chip's side of the tables: command codes, registers and flash geometry as the
// ROM documents them.
enum : uint8_t {
  cFlashBegin = 0x02, cFlashData = 0x03, cFlashEnd = 0x04, cSync = 0x08, cWriteReg = 0x09, cReadReg = 0x0A,
  cSpiParams = 0x0B, cSpiAttach = 0x0D, cDeflBegin = 0x10, cDeflData = 0x11, cDeflEnd = 0x12, cMd5 = 0x13,
  cSecurity = 0x14,
};
constexpr uint32_t rMagic = 0x40001000;
constexpr uint32_t rMac0 = 0x60008844, rMac1 = 0x60008848;
constexpr uint32_t rWdtCfg0 = 0x60008090, rWdtProtect = 0x600080A8, kWdtUnlock = 0x50D83AA1;
constexpr uint32_t rSpiCmd = 0x60002000, rSpiUser = 0x60002018, rSpiUser2 = 0x60002020;
constexpr uint32_t rSpiMosiBits = 0x60002024, rSpiMisoBits = 0x60002028, rSpiBuf = 0x60002058;
constexpr uint32_t kSectorBytes = 0x1000;
constexpr uint32_t kAppAt = 0x20000, kFactoryAt = 0x10000;

// Little-endian: bytes 78 56 34 12 give 0x12345678. A read past the end gives 0, which looks like
// a real zero, so handlers check the length first.
uint32_t word(std::string_view d, size_t at) {
  if (at + 4 > d.size()) return 0;
  return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
         uint32_t(uint8_t(d[at + 3])) << 24;
}
void putWord(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
}

std::string md5Of(std::string_view d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// One 32-byte partition entry: mark, type, subtype, offset, size, a 16-byte label and 4 zero
// bytes. appStatus steps through the table by this size.
std::string entry(const char* label, uint8_t type, uint8_t sub, uint32_t off, uint32_t size) {
  std::string e = "\xAA\x50";
  e += char(type);
  e += char(sub);
  putWord(e, off);
  putWord(e, size);
  std::string l(label);
  l.resize(16, '\0');
  e += l;
  putWord(e, 0);
  return e;
}

// A small application image: header, one segment holding the description with its
// version, padding and checksum; enough for the boot code below to recognise.
std::string appImage(const std::string& version) {
  // Offsets matter here: 24 header bytes and 8 of segment header put the description at 32 and its
  // version at 48, where appStatus reads them.
  std::string img(24, '\0');
  img[0] = char(0xE9);
  img[1] = 1;
  img[12] = 5;
  std::string seg;
  putWord(seg, 0xABCD5432);
  seg.resize(16, '\0');
  std::string v = version.substr(0, 31);
  v.resize(32, '\0');
  seg += v;
  seg.resize(256, '\x5A');
  putWord(img, 0x3C000020);
  putWord(img, uint32_t(seg.size()));
  img += seg;
  // The checksum starts from 0xEF and covers the segment alone. After 24 + 8 + 256 = 288 bytes, 15
  // zeros bring the image to 303 and the checksum makes it 304, a multiple of 16.
  uint8_t x = 0xEF;
  for (char c : seg) x ^= uint8_t(c);
  while (img.size() % 16 != 15) img += '\0';
  img += char(x);
  return img;
}

}  // namespace

// Owns the zlib state of one deflated write, freed when z_ is replaced or reset. z_ is a
// shared_ptr, which lets the header leave this type incomplete.
struct EspChip::Inflater {
  z_stream s{};
  bool ended = false;
  Inflater() { inflateInit(&s); }
  ~Inflater() { inflateEnd(&s); }
};

EspChip::EspChip(EspChipOptions o) : opt_(std::move(o)) {
  flash_.assign(4u << 20, '\xFF');
  layoutFlash(opt_.layout);
}

// Rebuilds the flash from nothing, so earlier writes are lost. Blank gets the bootloader image but
// no table, and appStatus then reports an invalid header.
void EspChip::layoutFlash(EspLayout l) {
  std::fill(flash_.begin(), flash_.end(), '\xFF');
  std::string boot = appImage("bootloader");
  std::copy(boot.begin(), boot.end(), flash_.begin());
  std::string table;
  uint32_t app = 0;
  switch (l) {
    case EspLayout::Production:
      table = entry("nvs", 1, 2, 0x9000, 0x6000) + entry("phy_init", 1, 1, 0xF000, 0x1000) +
              entry("otadata", 1, 0, 0x10000, 0x2000) + entry("ota_0", 0, 0x10, 0x20000, 0x1E0000) +
              entry("ota_1", 0, 0x11, 0x200000, 0x1E0000);
      app = kAppAt;
      break;
    case EspLayout::Factory:
      // Older controllers: a single factory application, listed in another order.
      table = entry("phy_init", 1, 1, 0xF000, 0x1000) + entry("nvs", 1, 2, 0x9000, 0x6000) +
              entry("factory", 0, 0, 0x10000, 0x300000);
      app = kFactoryAt;
      break;
    case EspLayout::Unknown:
      table = entry("nvs", 1, 2, 0x9000, 0x6000) + entry("phy_init", 1, 1, 0xF000, 0x1000) +
              entry("factory", 0, 0, 0x10000, 0x100000) + entry("storage", 1, 0x82, 0x110000, 0x2F0000);
      app = kFactoryAt;
      break;
    case EspLayout::Blank: break;
  }
  if (!table.empty()) {
    // The table's own MD5 entry ends the list.
    std::string sum = "\xEB\xEB";
    sum.append(14, '\xFF');
    sum += md5Of(table).substr(0, 16);
    table += sum;
    std::copy(table.begin(), table.end(), flash_.begin() + 0x8000);
    // Settings the user made: Wi-Fi credentials and the module's name in NVS pages.
    std::string nvs;
    for (uint32_t i = 0; nvs.size() < 0x6000; ++i) {
      nvs += fmt::format("nvs{:05}:ssid=Observatory;name=Dome NX7;token={:08x};", i, i * 2654435761u);
    }
    // The last row is cut at 0x6000 bytes, since 0x9000 + 0x6000 is 0xF000, where phy_init begins.
    std::copy(nvs.begin(), nvs.begin() + 0x6000, flash_.begin() + 0x9000);
    std::string img = appImage(opt_.appVersion);
    std::copy(img.begin(), img.end(), flash_.begin() + app);
  }
}

void EspChip::SetLayout(EspLayout l) {
  std::lock_guard lk(mu_);
  opt_.layout = l;
  layoutFlash(l);
}

void EspChip::Set(EspFault f, bool on) {
  std::lock_guard lk(mu_);
  faults_[f] = on;
}

// Looking up a switch that was never set inserts it as false, so even this read changes the map
// and needs the lock.
bool EspChip::On(EspFault f) {
  std::lock_guard lk(mu_);
  return faults_[f];
}

std::string EspChip::Flash(uint32_t offset, uint32_t size) {
  std::lock_guard lk(mu_);
  if (offset >= flash_.size()) return {};
  return flash_.substr(offset, size);
}

// Stores bytes directly: unlike program it can turn 0 bits back to 1 and heeds no fault switch.
// Data past the end is dropped.
void EspChip::WriteFlash(uint32_t offset, std::string_view data) {
  std::lock_guard lk(mu_);
  if (offset >= flash_.size()) return;
  std::copy_n(data.begin(), std::min<size_t>(data.size(), flash_.size() - offset), flash_.begin() + offset);
}

bool EspChip::InLoader() {
  std::lock_guard lk(mu_);
  return loader_;
}

std::vector<uint8_t> EspChip::Commands() {
  std::lock_guard lk(mu_);
  return seen_;
}

std::string EspChip::MacHex() const {
  std::string s;
  for (uint8_t b : opt_.mac) s += fmt::format("{:02x}", b);
  return s;
}

// Frames and lines may be split across calls at any byte, since cur_, esc_ and line_ carry over.
// The mode is checked for each byte because a command can boot the chip in mid-input, and the
// bytes after it then go to the application.
std::string EspChip::Feed(std::string_view in) {
  std::lock_guard lk(mu_);
  std::string out;
  for (char c : in) {
    if (!loader_) {
      // The application reads text lines; a SLIP frame's start is the host resetting
      // the chip into its loader (the modem lines that do so do not cross a pty).
      if (uint8_t(c) == 0xC0) {
        loader_ = true;
        // Cancels a start still pending, so TakeDue does not report an application the host has
        // just interrupted.
        bootAt_.reset();
        line_.clear();
        cur_.clear();
        inFrame_ = true;
        esc_ = false;
        out += "ESP-ROM:esp32c3-api1-20210207\r\nwaiting for download\r\n";
        continue;
      }
      if (c == '\n') {
        if (line_ == "status" || line_ == "status\r") {
          // No answer until TakeDue has seen the boot deadline pass and cleared bootAt_; a status
          // line sent earlier is lost, not answered late.
          if (!faults_[EspFault::NeverStarts] && !bootAt_) out += appStatus();
        }
        line_.clear();
      } else if (line_.size() < 256) {
        line_ += c;
      }
      continue;
    }
    const auto b = uint8_t(c);
    if (b == 0xC0) {
      // One 0xC0 can close a frame and open the next, so an empty cur_ between two of them is no
      // packet.
      if (inFrame_ && !cur_.empty()) frame(cur_, out);
      cur_.clear();
      inFrame_ = true;
      esc_ = false;
      continue;
    }
    if (!inFrame_) continue;
    if (esc_) {
      esc_ = false;
      cur_ += b == 0xDC ? char(0xC0) : b == 0xDD ? char(0xDB) : c;
    } else if (b == 0xDB) {
      esc_ = true;
    } else {
      cur_ += c;
    }
    if (cur_.size() > 0x4400) {  // no command is that long; a runaway frame is dropped
      cur_.clear();
      inFrame_ = false;
    }
  }
  return out;
}

// A request is a zero byte, the command code, a 16-bit data length and a 32-bit check word, then
// the data. The reply starts with 1 and carries a value in place of the check word; its data ends
// in status, error and two zero bytes. Before escaping, a good SYNC gets 01 08 04 00 07 07 12 20
// 00 00 00 00.
void EspChip::frame(const std::string& pkt, std::string& out) {
  // This silences all commands, not just SYNC, and keeps them out of seen_.
  if (faults_[EspFault::IgnoreSync]) return;
  if (pkt.size() < 8 || pkt[0] != 0) return;
  const uint8_t op = uint8_t(pkt[1]);
  const size_t len = uint8_t(pkt[2]) | size_t(uint8_t(pkt[3])) << 8;
  seen_.push_back(op);
  std::optional<Reply> r;
  if (len != pkt.size() - 8) {
    r = Reply{op, 0, {}, 1, 0x05};
  } else {
    r = handle(op, std::string_view(pkt).substr(8), word(pkt, 4));
  }
  if (!r) return;
  std::string p;
  p += char(1);
  p += char(r->op);
  std::string body = r->data;
  body += char(r->status);
  body += char(r->error);
  body += std::string(2, '\0');
  p += char(body.size() & 0xFF);
  p += char(body.size() >> 8);
  putWord(p, r->value);
  p += body;
  std::string enc = "\xC0";
  for (char c : p) {
    if (uint8_t(c) == 0xC0) {
      enc += "\xDB\xDC";
    } else if (uint8_t(c) == 0xDB) {
      enc += "\xDB\xDD";
    } else {
      enc += c;
    }
  }
  enc += '\xC0';
  // The ROM answers a SYNC more than once.
  const int copies = op == cSync ? 4 : 1;
  for (int i = 0; i < copies; ++i) out += enc;
}

// Runs one command; check is the request's check word, used by the data packets. An empty result
// means the chip was reset before it could answer.
std::optional<EspChip::Reply> EspChip::handle(uint8_t op, std::string_view d, uint32_t check) {
  const auto ok = [&](uint32_t value = 0, std::string data = {}) { return Reply{op, value, std::move(data), 0, 0}; };
  const auto bad = [&](uint8_t code) { return Reply{op, 0, {}, 1, code}; };
  switch (op) {
    case cSync:
      if (d.size() != 36 || d.substr(0, 4) != std::string_view("\x07\x07\x12\x20", 4)) return bad(0x05);
      return ok(0x20120707);
    case cReadReg:
      if (d.size() != 4 || faults_[EspFault::SecureDownload]) return bad(0x05);
      return ok(readReg(word(d, 0)));
    case cWriteReg: {
      if (d.size() < 16 || d.size() % 16 || faults_[EspFault::SecureDownload]) return bad(0x05);
      // Each record is address, value, mask and a fourth word that is not used. They take effect
      // in order, so the watchdog key must be written before the record that arms it; records
      // after that one are dropped.
      for (size_t i = 0; i < d.size(); i += 16) {
        const uint32_t addr = word(d, i);
        writeReg(addr, word(d, i + 4), word(d, i + 8));
        // Armed with its key, the watchdog resets the chip before it can answer.
        if (addr == rWdtCfg0 && (word(d, i + 4) >> 31) && regs_[rWdtProtect] == kWdtUnlock) {
          boot();
          return std::nullopt;
        }
      }
      return ok();
    }
    case cSpiAttach:
      if (d.size() != 8 && d.size() != 4) return bad(0x05);
      return ok();
    case cSpiParams:
      if (d.size() != 24) return bad(0x05);
      return ok();
    case cSecurity: {
      std::string s;
      // With both switches on the flags are 0x1 | 0x4 = 5. This command still answers under
      // SecureDownload, where register access is refused.
      putWord(s, (faults_[EspFault::SecureBoot] ? 0x1 : 0x0) | (faults_[EspFault::SecureDownload] ? 0x4 : 0x0));
      s += char(0);             // flash encryption counter
      s += std::string(7, 0);  // key purposes
      putWord(s, faults_[EspFault::OtherChip] ? 9 : 5);
      putWord(s, 3);  // ECO
      return ok(0, s);
    }
    case cFlashBegin:
    case cDeflBegin: {
      if (d.size() != 16 && d.size() != 20) return bad(0x05);
      const uint32_t size = word(d, 0), at = word(d, 12);
      const uint32_t cap = faults_[EspFault::Flash2MB] ? (2u << 20) : (4u << 20);
      // The 64-bit sum keeps a large offset from wrapping. A refused begin returns before anything
      // is erased or the write state changes.
      if (uint64_t(at) + size > cap) return bad(0x06);
      erase(at, size);
      writing_ = true;
      deflate_ = op == cDeflBegin;
      cursor_ = at;
      writeEnd_ = at + size;
      nextSeq_ = 0;
      z_ = deflate_ ? std::make_shared<Inflater>() : nullptr;
      return ok();
    }
    case cFlashData:
    case cDeflData: {
      if (!writing_ || deflate_ != (op == cDeflData) || d.size() < 16) return bad(0x06);
      const uint32_t n = word(d, 0), seq = word(d, 4);
      std::string_view payload = d.substr(16);
      if (payload.size() != n) return bad(0x05);
      uint8_t x = 0xEF;
      for (char c : payload) x ^= uint8_t(c);
      // For a deflated write this covers the compressed bytes. Payload 01 02 gives EF ^ 01 ^ 02 =
      // EC. A mismatch returns before nextSeq_ moves, so the same packet can be sent again.
      if (x != (check & 0xFF)) return bad(0x07);
      if (seq != nextSeq_) return bad(0x06);
      ++nextSeq_;
      if (!deflate_) {
        // The padding of the last packet is 0xFF, which programs nothing.
        program(cursor_, payload);
        cursor_ += uint32_t(payload.size());
        return ok();
      }
      if (z_->ended) return bad(0x0B);
      z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
      z_->s.avail_in = uInt(payload.size());
      char buf[4096];
      while (z_->s.avail_in > 0 && !z_->ended) {
        z_->s.next_out = reinterpret_cast<Bytef*>(buf);
        z_->s.avail_out = sizeof buf;
        const int r = inflate(&z_->s, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return bad(0x0B);
        const size_t got = sizeof buf - z_->s.avail_out;
        // writeEnd_ comes from the size given at begin, so it limits the inflated bytes, not the
        // compressed ones.
        if (cursor_ + got > writeEnd_) return bad(0x0B);
        program(cursor_, std::string_view(buf, got));
        cursor_ += uint32_t(got);
        if (r == Z_STREAM_END) z_->ended = true;
        // zlib made no progress, so another turn would loop forever.
        if (got == 0 && r == Z_BUF_ERROR) break;
      }
      return ok();
    }
    case cFlashEnd:
    case cDeflEnd: {
      if (d.size() != 4) return bad(0x05);
      writing_ = false;
      z_.reset();
      // A first word of 0 boots the application; other values end the write and stay in the
      // loader. Unlike after the watchdog reset, the reply still goes out.
      if (word(d, 0) == 0) boot();
      return ok();
    }
    case cMd5: {
      if (d.size() != 16) return bad(0x05);
      const uint32_t at = word(d, 0), size = word(d, 4);
      if (uint64_t(at) + size > flash_.size()) return bad(0x0A);
      // Hashes the flash as it stands, so lost or corrupted writes show here, and sends 32 hex
      // digits instead of 16 raw bytes.
      return ok(0, md5Of(std::string_view(flash_).substr(at, size)));
    }
    default:
      return bad(0x05);
  }
}

uint32_t EspChip::readReg(uint32_t addr) {
  const auto& m = opt_.mac;
  if (addr == rMagic) return faults_[EspFault::OtherChip] ? 0x00000009 : 0x1B31506F;
  // MAC 34 85 18 7a 1c 40 gives 0x187A1C40 here and 0x3485 from rMac1.
  if (addr == rMac0) return uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
  if (addr == rMac1) return uint32_t(m[0]) << 8 | m[1];
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

// mask picks the bits to change: 0xF0 written with 0x0A under mask 0x0F becomes 0xFA. Setting bit
// 18 of rSpiCmd runs the transaction at once, so its other registers must be written first.
void EspChip::writeReg(uint32_t addr, uint32_t value, uint32_t mask) {
  regs_[addr] = (regs_[addr] & ~mask) | (value & mask);
  if (addr == rSpiCmd && (regs_[addr] & (1u << 18))) runSpi();
}

// Bits 27 and 28 of rSpiUser switch sending and receiving on. Both share the buffer registers, so
// received data overwrites what was sent. The length registers hold the bit count less one: 23
// means 3 bytes. Flash commands other than 0x9F and 0x03 read back zeros.
void EspChip::runSpi() {
  const uint32_t user = regs_[rSpiUser], user2 = regs_[rSpiUser2];
  std::string buf;
  for (uint32_t i = 0; i < 16; ++i) putWord(buf, regs_[rSpiBuf + 4 * i]);
  std::string mosi;
  if (user & (1u << 27)) mosi = buf.substr(0, std::min<size_t>(64, (regs_[rSpiMosiBits] + 1) / 8));
  const size_t misoBytes = (user & (1u << 28)) ? std::min<size_t>(64, (regs_[rSpiMisoBits] + 8) / 8) : 0;
  std::string miso(misoBytes, '\0');
  const uint8_t cmd = uint8_t(user2);
  const uint32_t cap = faults_[EspFault::Flash2MB] ? (2u << 20) : (4u << 20);
  if (cmd == 0x9F) {
    // The last byte gives the size as a power of two: 0x16 is 22, and 2^22 bytes are 4 MB; 0x15
    // gives 2 MB.
    const char id[3] = {char(0xC8), char(0x40), char(faults_[EspFault::Flash2MB] ? 0x15 : 0x16)};
    for (size_t i = 0; i < miso.size() && i < 3; ++i) miso[i] = id[i];
  } else if (cmd == 0x03 && mosi.size() >= 3) {
    // A small flash repeats itself past its end.
    uint32_t at = uint32_t(uint8_t(mosi[0])) << 16 | uint32_t(uint8_t(mosi[1])) << 8 | uint8_t(mosi[2]);
    for (size_t i = 0; i < miso.size(); ++i) miso[i] = flash_[(at + i) % cap];
  }
  for (size_t i = 0; i < miso.size(); i += 4) {
    std::string w = miso.substr(i, 4);
    w.resize(4, '\0');
    regs_[rSpiBuf + uint32_t(i)] = word(w, 0);
  }
  // Clearing bit 18 tells a host polling rSpiCmd that the transaction is done.
  regs_[rSpiCmd] &= ~(1u << 18);
}

// Widens the range to whole sectors: offset 0x9100 with size 0x1000 clears 0x9000 up to 0xB000,
// including neighbouring data in those sectors.
void EspChip::erase(uint32_t offset, uint32_t size) {
  const uint32_t from = offset / kSectorBytes * kSectorBytes;
  const uint64_t to = std::min<uint64_t>((uint64_t(offset) + size + kSectorBytes - 1) / kSectorBytes * kSectorBytes,
                                         flash_.size());
  if (from < to) std::fill(flash_.begin() + from, flash_.begin() + long(to), '\xFF');
}

void EspChip::program(uint32_t at, std::string_view bytes) {
  // The caller still moves its cursor and answers success, so the loss shows in the flash contents
  // alone.
  if (faults_[EspFault::LostWrites]) return;
  for (size_t i = 0; i < bytes.size() && at + i < flash_.size(); ++i) {
    uint8_t v = uint8_t(bytes[i]);
    if (faults_[EspFault::CorruptWrite] && at + i == kAppAt + 0x101) v ^= 0x01;
    // NOR flash: programming only clears bits.
    flash_[at + i] = char(uint8_t(flash_[at + i]) & v);
  }
}

// Clears the registers too, so the watchdog key must be written again before another reset. The
// flash keeps its contents.
void EspChip::boot() {
  loader_ = false;
  writing_ = false;
  z_.reset();
  line_.clear();
  regs_.clear();
  bootAt_ = Clock::now() + opt_.bootTime;
}

std::string EspChip::appStatus() {
  // The application that boots: ota_0 in the OTA layout, else the factory one.
  uint32_t at = 0;
  // The scan ends at the first entry without the AA 50 mark. ota_0 wins wherever it stands,
  // factory counts if no application was found before it, and ota_1 is not considered.
  for (uint32_t e = 0x8000; e < 0x9000; e += 32) {
    if (uint8_t(flash_[e]) != 0xAA || uint8_t(flash_[e + 1]) != 0x50) break;
    const uint8_t type = uint8_t(flash_[e + 2]), sub = uint8_t(flash_[e + 3]);
    if (type == 0 && (sub == 0x10 || (sub == 0 && at == 0))) at = word(flash_, e + 4);
  }
  if (at == 0 || at + 80 > flash_.size() || uint8_t(flash_[at]) != 0xE9 || word(flash_, at + 32) != 0xABCD5432) {
    return "invalid header: 0xffffffff\r\n";
  }
  std::string version = flash_.substr(at + 48, 32);
  version.erase(std::find(version.begin(), version.end(), '\0'), version.end());
  return fmt::format("NX7_STATUS {{\"identity\":\"{}\",\"version\":\"{}\",\"uptime_ms\":120,\"wifi\":\"ap\"}}\r\n",
                     MacHex(), version);
}

// Has to be called again after a reset, as it alone notices that the deadline has passed. With
// NeverStarts the reset lines still come out and the application's are withheld.
std::string EspChip::TakeDue() {
  std::lock_guard lk(mu_);
  if (bootAt_ && Clock::now() >= *bootAt_) {
    bootAt_.reset();
    due_ += "ESP-ROM:esp32c3-api1-20210207\r\nrst:0x10 (RTCWDT_RTC_RST),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n";
    if (!faults_[EspFault::NeverStarts]) due_ += "I (310) nx7: started\r\n" + appStatus();
  }
  return std::exchange(due_, {});
}

std::optional<Clock::time_point> EspChip::NextWake() {
  std::lock_guard lk(mu_);
  return bootAt_;
}

// chip must not be null, since serve uses it unchecked. The new object takes over both descriptors
// and closes them in Stop.
core::Result<std::unique_ptr<PtyEspChip>> PtyEspChip::Open(std::shared_ptr<EspChip> chip) {
  auto p = OpenRawPty();
  if (!p) return core::fail(p.error());
  return std::unique_ptr<PtyEspChip>(new PtyEspChip(std::move(chip), p->master, p->slave, p->path));
}

PtyEspChip::PtyEspChip(std::shared_ptr<EspChip> chip, int master, int slave, std::string path)
    : chip_(std::move(chip)), master_(master), slave_(slave), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      path_(std::move(path)) {
  thread_ = std::jthread([this](std::stop_token st) {
    nameThread("sim-esp-rom");
    serve(st);
  });
}

PtyEspChip::~PtyEspChip() { Stop(); }

// The eventfd write wakes poll at once, and the join precedes the closes because serve uses the
// descriptors until it returns. A repeated call finds no thread and descriptors of -1, so the
// destructor may follow an explicit Stop.
void PtyEspChip::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // Until here the open slave_ keeps master_ from reporting a hangup while no client has the port
  // open.
  for (int* fd : {&master_, &slave_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PtyEspChip::serve(std::stop_token st) {
  std::string pending;
  char buf[4096];
  while (!st.stop_requested()) {
    pending += chip_->TakeDue();
    while (!pending.empty()) {
      auto n = ::write(master_, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, size_t(n));
      } else {
        // What the pty did not take stays in pending, and POLLOUT below wakes the loop when there
        // is room.
        break;
      }
    }
    int timeout = 50;
    if (auto next = chip_->NextWake()) {
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down to 0 would spin until the deadline. A
      // deadline already past gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = int(std::clamp<int64_t>(left, 0, 50));
    }
    pollfd fds[2] = {{master_, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & POLLIN) {
      auto n = ::read(master_, buf, sizeof buf);
      if (n > 0) pending += chip_->Feed(std::string_view(buf, size_t(n)));
    }
  }
}

}  // namespace nx7::sim
