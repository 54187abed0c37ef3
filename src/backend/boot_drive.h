#pragma once
// RP2040 boot drives: finding them (candidate roots and the mount table), telling an
// RP2040 in boot mode whose drive is not mounted, and copying a UF2 image onto one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nx7::backend {

using core::Result;

// Where this machine's boot drives are looked for.
struct BootDriveSources {
  // Mount points are read from here (the /proc/self/mountinfo format).
  std::string mountInfo = "/proc/self/mountinfo";
  // Checked before the mount points, in this order; none: candidateRoots().
  std::optional<std::vector<std::string>> roots;
  // Block devices with their USB ids (the /sys/class/block layout).
  std::string sysBlock = "/sys/class/block";
  // Device nodes of those block devices.
  std::string devDir = "/dev";
};

// "/media/<user>/RPI-RP2" and "/run/media/<user>/RPI-RP2" with USER, else LOGNAME;
// none when neither is set.
std::vector<std::string> candidateRoots();

// The mount points of a mountinfo text (fifth field, octal escapes undone), in order.
// Lines that are too short are skipped.
std::vector<std::string> mountPoints(std::string_view mountInfo);

// INFO_UF2.TXT larger than this is not a boot drive's.
inline constexpr size_t kMaxInfoFile = 4096;

// The root holds an INFO_UF2.TXT (at most kMaxInfoFile bytes) that names "RPI-RP2".
bool isBootDrive(const std::string& root);

// Every boot drive: the candidate roots first, then the mount points, each once.
std::vector<std::string> bootDrives(const BootDriveSources& src);

// Device nodes of RP2040 boards in boot mode (USB 2E8A:0003) that nothing of them
// is mounted from: the partitions of such a disk, or the disk when it has none.
std::vector<std::string> unmountedBootDevices(const BootDriveSources& src);

// The file calls of a copy onto a drive, so tests can make them fail. Results are
// as the system calls give them, with -errno for a failure.
class CopyFiles {
 public:
  virtual ~CopyFiles() = default;
  virtual int Open(const std::string& path);
  virtual long Write(int fd, std::string_view bytes);
  virtual int Sync(int fd);
  virtual int Close(int fd);
};
CopyFiles& systemFiles();

// Writes the UF2 image to "nx7-<unix seconds>.uf2" on the drive, flushed to the
// device before it is closed. The drive must be a boot drive and every block an
// RP2040 UF2 block before anything is written. The drive vanishing (no such device,
// no medium, input/output error) counts as written only once every byte was taken:
// the ROM reboots as soon as the last block arrives. Any other failure is
// "writing the recovery image failed: <cause>".
Result<> CopyUF2(const std::string& drive, std::string_view data, CopyFiles& files = systemFiles());

}  // namespace nx7::backend
