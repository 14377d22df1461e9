// Paths that arrive in downloaded data (manifest paths, managed prefixes), made safe to use on
// disk: both "/" and "\" separate pieces on every platform, and a path is accepted only when every
// piece names something inside the game folder.
#pragma once

#include "src/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::client_path {

// The pieces of a relative path, or nullopt when it is empty, absolute or rooted, has an empty
// piece (a doubled or trailing separator), a "." or ".." piece, a ":" (drive letters, alternate
// streams) or a NUL.
[[nodiscard]] std::optional<std::vector<std::string>> split_relative(std::string_view text);

// `root` joined with the pieces of `text`, or Other "unsafe manifest path: <text>".
[[nodiscard]] Result<std::filesystem::path> inside(const std::filesystem::path& root, std::string_view text);

// Whether a manifest path names a file whose name ends in ".part" (any letter case), the form of
// a download's partial sibling.
[[nodiscard]] bool is_temporary_name(std::string_view text);

// The comparison key of a path: its pieces split on both separators, empty and "." pieces
// dropped, joined with "/"; letter case folded where file names ignore it.
[[nodiscard]] std::string key_of_text(std::string_view text);
[[nodiscard]] std::string key_of_path(const std::filesystem::path& relative);

}  // namespace app_lib::client_path
