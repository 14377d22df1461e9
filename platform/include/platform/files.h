// Whole-file reads and writes that keep the system's error: read a file, write one (created or
// truncated), rename one over another, and create a folder with its parents.
#pragma once

#include "platform/os_error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::files {

// The whole file as bytes. A folder of that name fails with the system's error for reading it.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it. A failure part-way leaves what was written.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to`, replacing a file of that name (rename, MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and every missing parent; an existing folder is no error.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& dir);

}  // namespace platform::files
