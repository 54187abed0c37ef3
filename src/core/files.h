#pragma once
// File writes that never leave a half-written file and are readable by the owner only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace nx7::core {

// Creates the folder (and missing parents) with owner-only access.
Result<> makeOwnerDir(const std::filesystem::path& dir);

// Writes the whole file with owner-only permissions, replacing any old content. A
// symbolic link in the file's place is refused, never written through.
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

// Text from outside (a panel serial, a module's name) made fit to be part of a file
// name: every byte but A-Z, a-z, 0-9, ".", "_" and "-" becomes "_", so no folder
// part ("../", "/", "\\") and no control character reaches a file dialog or a path;
// at most 64 bytes are kept.
std::string fileNamePart(std::string_view text);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

// ---- the program's data folder ----
// Nothing below the data folder is reached through a symbolic link: every part of
// `relative` (sub-folder and file) is opened with O_NOFOLLOW, so a link planted in
// the folder cannot aim a read, a write or a mode change at another file of the
// user. The data folder itself may be a link; checkDataFolder proves whose it is.

// Opens root / relative with the open(2) flags (O_NOFOLLOW and O_CLOEXEC added; a
// created file is owner-only). Missing sub-folders are not made.
Result<int> openDataFile(const std::filesystem::path& root, const std::filesystem::path& relative, int flags);
// Reads the whole file, failing with "<file name> is too large" beyond limit bytes,
// having read no more than limit + 1.
Result<std::string> readDataFile(const std::filesystem::path& root, const std::filesystem::path& relative,
                                 size_t limit = SIZE_MAX);
// Appends to the file, creating it owner-only when missing; toDisk also waits until
// the bytes are on the disk (a record that must survive a power loss).
Result<> appendDataFile(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view data, bool toDisk = false);
// Makes root / relative (and root) owner-only when missing; a link in the place of
// a sub-folder is refused.
Result<> makeDataDir(const std::filesystem::path& root, const std::filesystem::path& relative);

// The data folder must be the user's own and closed to other users, and so must the
// folder that holds it (else another user could swap the data folder): it must not
// be owned by another user nor writable by others (the holding folder may
// be writable by others when its sticky bit keeps them from renaming what is not
// theirs, and may belong to root). Missing folders pass: they are made owner-only.
Result<> checkDataFolder(const std::filesystem::path& dir);

}  // namespace nx7::core
