// What the launcher's self-update needs of the OS: the name of the target it publishes packages
// for, and putting a verified package in place.
#pragma once

#include "platform/os_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace platform::self_update {

struct Target {
  std::string os;    // "windows", "linux"
  std::string arch;  // "x86_64", "aarch64"
  // The kind of installer this copy was installed with, when it is known.
  std::optional<std::string> bundle_type;
};

[[nodiscard]] Target current_target();

// Installs a package whose signature was already verified. Here the package is the new
// executable: written to a temporary sibling of `executable`, flushed, made executable and
// renamed over it; on failure the sibling is removed and `executable` is untouched. On Windows
// the package is an installer, which is not built yet: it fails without touching anything.
[[nodiscard]] Result<void> install(const std::filesystem::path& executable,
                                   std::span<const std::uint8_t> package);

}  // namespace platform::self_update
