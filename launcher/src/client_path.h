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

// Whether one piece of a path (a file or folder name) names the same thing on every system: no
// separator, ":" (drive letters, alternate streams) or NUL; no "." or " " at its end (Windows
// drops them, so "x.dll." names "x.dll"; "." and ".." are refused with them); no device name
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the ports numbered with a superscript digit, in
// any letter case, with or without an extension: "nul.txt" opens the device on Windows); and no
// mark of the launcher's temporary siblings (platform::file::has_sibling_mark), whose files the
// sweep of abandoned ones removes or renames.
[[nodiscard]] bool is_safe_piece(std::string_view piece);

// The pieces of a relative path, empty and "." pieces dropped (so doubled and trailing separators
// and "./" change nothing), or nullopt when it is absolute or rooted (it begins with a separator,
// as a UNC name does), no piece remains, or a piece is no is_safe_piece.
[[nodiscard]] std::optional<std::vector<std::string>> split_relative(std::string_view text);

// `root` joined with the pieces of `text`, or Other "unsafe manifest path: <text>".
[[nodiscard]] Result<std::filesystem::path> inside(const std::filesystem::path& root, std::string_view text);

// The comparison key of a path: its pieces split on both separators, empty and "." pieces
// dropped, joined with "/"; letter case folded where file names ignore it.
[[nodiscard]] std::string key_of_text(std::string_view text);
[[nodiscard]] std::string key_of_path(const std::filesystem::path& relative);

}  // namespace app_lib::client_path
