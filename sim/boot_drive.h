#pragma once
// A simulated RP2040 boot drive: a folder with the ROM's INFO_UF2.TXT, standing for
// the drive an RP2040 shows in its USB boot mode. Like the ROM it takes UF2 blocks
// in any order, skips blocks of other families and is done once every block of a
// file is there.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nx7::sim {

class BootDrive {
 public:
  // Makes parent/label with INFO_UF2.TXT; none when the folder cannot be made.
  static std::unique_ptr<BootDrive> Create(const std::filesystem::path& parent, const std::string& label);
  ~BootDrive();  // the drive goes: its folder is removed
  BootDrive(const BootDrive&) = delete;
  BootDrive& operator=(const BootDrive&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The flash contents written by the first .uf2 file on the drive whose RP2040
  // blocks are all there (from 0x10000000 on); none while no file is complete.
  std::optional<std::string> Flashed() const;
  // The text after "NX7FW-VERSION=" in an image, up to a NUL or line end.
  static std::optional<std::string> VersionIn(std::string_view image);

 private:
  explicit BootDrive(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace nx7::sim
