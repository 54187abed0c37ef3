#pragma once
// The Wi-Fi module's recovery through its ROM loader: the flashing target, opening it
// with every check that must pass before a write, the existing layout, the install
// that keeps the settings partition, and the wait for the application's status line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/records.h"
#include "esp/loader.h"
#include "sysbundle/bundle.h"
#include "transport/stream.h"

namespace nx7::esp {

// The module's settings ("nvs") partition: saved before, never written, compared after.
inline constexpr uint32_t kSettingsOffset = 0x9000;
inline constexpr uint32_t kSettingsSize = 0x6000;
inline constexpr uint32_t kTableOffset = 0x8000;
inline constexpr uint32_t kTableSize = 4096;

// A chip in its ROM loader, ready to be written.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Chip() const = 0;
  virtual Result<> Close() = 0;
  // Writes data at offset; progress receives bytes done and total.
  virtual Result<> Flash(std::string_view data, uint32_t offset, const Progress& progress) = 0;
  // Hex MD5 computed by the chip over a flash region.
  virtual Result<std::string> FlashMD5(uint32_t offset, uint32_t size) = 0;
  // Six hex pairs with colons.
  virtual std::string MAC() const = 0;
  virtual Result<std::string> ReadFlash(uint32_t offset, uint32_t size) = 0;
  // Restarts the chip into its application.
  virtual Result<> Reset() = 0;
};

using StreamOpener = std::function<Result<std::unique_ptr<transport::Stream>>(const std::string& port)>;

struct Opened {
  std::unique_ptr<Target> target;
  std::string layout;  // IdentifyLayout's description
};

struct OpenOptions {
  bool manualBoot = false;
  bool compress = true;
  int attempts = 7;
  Status status;
};

// Connects to the ROM loader on port and proves chip, flash size, security state and
// the existing layout; on any failure after connecting the chip is reset and the port
// closed.
Result<Opened> Open(const StreamOpener& open, const std::string& port, const OpenOptions& opt);

// The existing partition table (4096 bytes at 0x8000) as a description of what the
// recovery will do, or why it refuses.
Result<std::string> IdentifyLayout(std::string_view table);

struct Installed {
  std::filesystem::path backup;
  // The settings region read back after the writes equals the saved copy.
  bool settingsKept = true;
};

using InstallProgress = std::function<void(int percent, const std::string& message)>;

// The backup file's name: the MAC without separators, the local time stamp, "-nvs.bin".
std::string BackupName(const std::string& mac, std::chrono::system_clock::time_point t);

// Saves the settings partition into folder, writes and verifies the module images in
// their safe order, proves the settings region unchanged and restarts the chip.
Result<Installed> Install(Target& target, const sysbundle::Bundle& bundle, const std::filesystem::path& folder,
                          const InstallProgress& progress);

// The status object names this module (identity = MAC) and the expected version.
bool MatchesBoot(const ::nx7::json& status, const std::string& version, const std::string& mac);

struct ReadyOptions {
  std::chrono::milliseconds total{35000};
  std::chrono::milliseconds every{600};
  std::chrono::milliseconds listen{3000};
};

// The port to ask, found again each round (it comes back after the restart).
using PortFinder = std::function<Result<std::string>()>;

// Waits for the application's "NX7_STATUS {...}" answer that MatchesBoot accepts.
Result<::nx7::json> Ready(const core::Context& ctx, const PortFinder& find, const StreamOpener& open,
                         const std::string& version, const std::string& mac, const ReadyOptions& opt = {});

}  // namespace nx7::esp
