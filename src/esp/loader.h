#pragma once
// A client of the ESP32-C3 serial ROM loader, speaking to the ROM itself (no program
// is uploaded to the chip's RAM). Flash is read through the SPI flash controller's
// registers (READ_REG/WRITE_REG running the flash's own read command), written with
// FLASH_BEGIN/DATA or their deflated forms, and proven with SPI_FLASH_MD5.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "esp/protocol.h"
#include "transport/stream.h"

namespace nx7::esp {

using Status = std::function<void(const std::string&)>;
using Progress = std::function<void(size_t done, size_t total)>;

// How the chip is brought into its loader before each connection attempt.
enum class ResetMode {
  UsbJtag,  // the DTR/RTS sequence of the chip's own USB-Serial/JTAG port
  None,     // manual boot mode: the user holds BOOT and pulses EN
};

struct LoaderOptions {
  ResetMode reset = ResetMode::UsbJtag;
  int attempts = 7;
  bool compress = true;
  Status status;  // connection texts and log lines
  std::chrono::milliseconds commandTimeout{3000};
};

struct SecurityInfo {
  uint32_t flags = 0;
  uint8_t flashCryptCount = 0;
  std::optional<uint32_t> chipID;  // absent in the short form of older ROMs
  bool secureBoot() const { return flags & 0x1; }
  bool secureDownload() const { return flags & 0x4; }
};

// A flash region that no write may erase (the module's settings).
struct Region {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// The bytes a write of size bytes at offset erases: whole 4 KiB sectors from the
// sector holding offset to the one holding its last byte.
Region EraseExtent(uint32_t offset, uint32_t size);

// The chip's name from the ROM's chip id (security information) or its magic word.
std::string ChipName(std::optional<uint32_t> chipID, uint32_t magic);

class Loader {
 public:
  // Opens a connection: resets into the loader (by opt.reset) and syncs, up to
  // opt.attempts times; then attaches the SPI flash and sets its parameters.
  static Result<std::unique_ptr<Loader>> Connect(std::unique_ptr<transport::Stream> stream, LoaderOptions opt);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Result<uint32_t> ReadReg(uint32_t addr);
  Result<> WriteReg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF, uint32_t delayUs = 0);
  Result<SecurityInfo> Security();
  // "ESP32-C3" and the like; "unknown chip (magic 0x…)" otherwise.
  Result<std::string> Chip();
  // The JEDEC id of the flash: manufacturer, memory type, capacity code in bits 16..23.
  Result<uint32_t> FlashID();
  // "aa:bb:cc:dd:ee:ff" from the eFuse.
  Result<std::string> MAC();
  // Through the flash controller's user command, 64 bytes per transaction.
  Result<std::string> ReadFlash(uint32_t offset, uint32_t size);
  // Erases and writes data at offset (deflated when the options say so). A write whose
  // erase extent touches a protected region is refused before anything is sent.
  Result<> Write(std::string_view data, uint32_t offset, const Progress& progress);
  // 32 lower-case hex digits computed by the chip.
  Result<std::string> FlashMD5(uint32_t offset, uint32_t size);
  // Pulses the chip's reset line (RTS on its own USB port); nothing on a link without
  // modem lines. For a chip whose registers are not known.
  Result<> HardReset();
  // Restarts the chip through its RTC watchdog (a full system reset, which also ends a
  // download boot that a held strap or the USB port's request put it in).
  Result<> WatchdogReset();
  void Protect(Region r) { protected_.push_back(r); }
  Result<> Close();

  // The flash command that the ROM's deflate path lands on once per image: FLASH_END
  // or FLASH_DEFL_END, asking the ROM to stay in the loader.
  Result<> FinishWrite();

 private:
  explicit Loader(std::unique_ptr<transport::Stream> s, LoaderOptions opt);
  Result<> reset();
  Result<> sync();
  Result<> attach();
  Result<Response> command(Op op, std::string_view payload, uint32_t checksum = 0,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Result<Response> awaitResponse(Op op, std::chrono::steady_clock::time_point deadline);
  Result<> send(Op op, std::string_view payload, uint32_t checksum);
  Result<uint32_t> spiCommand(uint8_t cmd, std::string_view mosi, uint32_t misoBits, std::string* miso);
  void log(const std::string& s) const;

  std::unique_ptr<transport::Stream> stream_;
  LoaderOptions opt_;
  SlipReader reader_;
  std::vector<Region> protected_;
  bool writing_ = false;     // a FLASH_BEGIN was sent and not finished
  bool deflating_ = false;   // ... and it was the deflated form
};

}  // namespace nx7::esp
