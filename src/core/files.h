#pragma once
// File writes that never leave a half-written file and are readable by the owner only.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace nx7::core {

// Creates the folder (and missing parents) with owner-only access.
Result<> makeOwnerDir(const std::filesystem::path& dir);

// Writes the whole file with owner-only permissions, replacing any old content.
Result<> writeOwnerFile(const std::filesystem::path& path, std::string_view data);

// Writes path + ".tmp", flushes it, renames it over path and flushes the folder,
// so a crash leaves either the old or the new file.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace nx7::core
