#pragma once
// File writes that never leave a half-written file and are readable by the owner only.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace nx7::core {

// Creates the folder (and missing parents) with owner-only access.
Result<> makeOwnerDir(const std::filesystem::path& dir);

// Writes the whole file with owner-only permissions, replacing any old content.
Result<> writeOwnerFile(const std::filesystem::path& path, std::string_view data);

// Writes a temporary file named path + ".tmp." + a unique suffix, flushes it,
// renames it over path and flushes the folder, so a crash leaves either the old or
// the new file, and two writers (two copies of the program) never share one
// temporary file. A failed write removes its temporary file.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// True for the temporary files writeFileAtomic makes for path (one left behind by
// a crash, or another writer's in progress).
bool isTemporaryOf(const std::filesystem::path& path, const std::filesystem::path& candidate);

// An exclusive lock on a folder, shared by every copy of the program (flock on the
// folder itself, so nothing is left behind); released when the object goes.
class FolderLock {
 public:
  // Waits up to `wait` while another holder has it. On a file system without
  // locks the object holds nothing and the writes rely on their unique names.
  static Result<FolderLock> acquire(const std::filesystem::path& dir, std::chrono::milliseconds wait);
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // False when the file system offered no lock.
  bool held() const { return fd_ >= 0; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes group and other access from the folder and everything below it; the
// owner keeps what it had. Symbolic links are neither changed nor followed. Errors
// are ignored (an entry that cannot be changed stays as it is).
void tightenTree(const std::filesystem::path& dir);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace nx7::core
