#pragma once
// A simulated ESP32-C3 Wi-Fi module on its own USB port: the chip's serial ROM loader
// (SLIP-framed commands, registers, the SPI flash controller, eFuse MAC, security
// information, plain and deflated flash writes, MD5) over a 4 MB or 2 MB NOR flash
// model, and the module application's status line after a watchdog reset.
//
// Written apart from the program's client on purpose (its own framing, tables and
// flash rules), so a fault in one cannot hide behind the same fault in the other.
//
//   auto chip = std::make_shared<EspChip>(EspChipOptions{});
//   auto pty = PtyEspChip::Open(chip);        // pty->Path() is the port to open
//   chip->Flash(0x9000, 0x6000)               // the flash as it is now
//   chip->Set(EspFault::IgnoreSync, true)     // switches, also while served
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace nx7::sim {

enum class EspFault {
  IgnoreSync,     // the loader never answers (a chip not in download mode)
  OtherChip,      // an ESP32-S3 instead
  SecureBoot,     // secure boot enabled in eFuse
  SecureDownload, // secure download mode: only the flash commands, no register access
  Flash2MB,       // a 2 MB flash
  CorruptWrite,   // one bit of the application's data lands wrong
  LostWrites,     // flash data packets are acknowledged but never reach the flash
  NeverStarts,    // the application never reports its start
};

// What the partition table at 0x8000 holds when the chip is made.
enum class EspLayout { Production, Factory, Blank, Unknown };

struct EspChipOptions {
  EspLayout layout = EspLayout::Production;
  std::array<uint8_t, 6> mac = {0x34, 0x85, 0x18, 0x7a, 0x1c, 0x40};
  std::string appVersion = "1.1.0";  // the application found in flash at start
  // How long the chip takes from the watchdog reset to its application's status line.
  std::chrono::milliseconds bootTime{150};
};

class EspChip {
 public:
  explicit EspChip(EspChipOptions o = {});

  // Bytes from the host; returns the bytes the chip sends back at once.
  std::string Feed(std::string_view in);
  // Output whose time has come (the application's start line after a reset).
  std::string TakeDue();
  std::optional<std::chrono::steady_clock::time_point> NextWake();

  void Set(EspFault f, bool on);
  bool On(EspFault f);
  void SetLayout(EspLayout l);

  std::string Flash(uint32_t offset, uint32_t size);
  void WriteFlash(uint32_t offset, std::string_view data);
  bool InLoader();
  // Loader commands seen, by code, and the largest erase asked for (for tests).
  std::vector<uint8_t> Commands();
  std::string MacHex() const;

 private:
  struct Reply {
    uint8_t op;
    uint32_t value;
    std::string data;
    uint8_t status;
    uint8_t error;
  };
  void frame(const std::string& pkt, std::string& out);
  std::optional<Reply> handle(uint8_t op, std::string_view data, uint32_t check);
  uint32_t readReg(uint32_t addr);
  void writeReg(uint32_t addr, uint32_t value, uint32_t mask);
  void runSpi();
  void erase(uint32_t offset, uint32_t size);
  void program(uint32_t at, std::string_view bytes);
  void boot();
  std::string appStatus();
  void layoutFlash(EspLayout l);

  std::mutex mu_;
  EspChipOptions opt_;
  std::map<EspFault, bool> faults_;
  std::string flash_;
  std::map<uint32_t, uint32_t> regs_;
  bool loader_ = true;
  // Framing state of the loader's input.
  std::string cur_;
  bool inFrame_ = false, esc_ = false;
  // The write in progress.
  bool writing_ = false, deflate_ = false;
  uint32_t cursor_ = 0, writeEnd_ = 0, nextSeq_ = 0;
  struct Inflater;
  std::shared_ptr<Inflater> z_;
  // The application's side.
  std::optional<std::chrono::steady_clock::time_point> bootAt_;
  std::string line_;
  std::string due_;
  std::vector<uint8_t> seen_;
};

// The chip on a pseudo-terminal: the program's real serial code opens Path().
class PtyEspChip {
 public:
  static core::Result<std::unique_ptr<PtyEspChip>> Open(std::shared_ptr<EspChip> chip);
  ~PtyEspChip();
  PtyEspChip(const PtyEspChip&) = delete;
  PtyEspChip& operator=(const PtyEspChip&) = delete;
  const std::string& Path() const { return path_; }
  EspChip& chip() { return *chip_; }
  void Stop();

 private:
  PtyEspChip(std::shared_ptr<EspChip> chip, int master, int slave, std::string path);
  void serve(std::stop_token st);
  std::shared_ptr<EspChip> chip_;
  int master_ = -1, slave_ = -1, wake_ = -1;
  std::string path_;
  std::jthread thread_;
};

}  // namespace nx7::sim
