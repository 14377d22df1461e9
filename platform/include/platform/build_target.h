// The operating system and processor architecture this program is built for, as short names.
#pragma once

#include <string_view>

namespace platform::build_target {

#if defined(_WIN32)
inline constexpr std::string_view os = "windows";
#elif defined(__linux__)
inline constexpr std::string_view os = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view arch = "aarch64";
#else
#error "unsupported architecture"
#endif

}  // namespace platform::build_target
