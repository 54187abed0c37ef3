#pragma once
// The platform this build runs on, in the update catalogs' words ("linux", "amd64").
#include <string>

namespace nx7::core {

inline constexpr const char* kBuildOS = "linux";

#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#elif defined(__arm__)
inline constexpr const char* kBuildArch = "arm";
#elif defined(__i386__)
inline constexpr const char* kBuildArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kBuildArch = "riscv64";
#else
#error "no update catalog name for this architecture"
#endif

// "linux/amd64".
inline std::string BuildPlatform() { return std::string(kBuildOS) + "/" + kBuildArch; }

}  // namespace nx7::core
