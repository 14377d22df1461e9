// The form in which the wide Win32 file and process calls take a path: a path too long for the
// classic limit goes as its full extended-length form ("\\?\C:\…", "\\?\UNC\server\share\…"),
// which no length limit applies to; any other path goes as the caller gave it, so that short
// paths (and what children see of them) look as they always did. Only the win32 sources use it.
#pragma once

#include <filesystem>
#include <string>

namespace platform::win32 {

// Paths whose full form has at least this many characters take the extended-length form: the
// limit of CreateDirectoryW (MAX_PATH less room for an 8.3 name), the lowest of the calls.
inline constexpr std::size_t long_path_from = 248;

// `path` as the wide calls take it. The full form is made by GetFullPathNameW, which resolves
// "." and "..", turns "/" into "\" and reads a relative path against the current folder, as the
// calls do with an ordinary path; a path in the extended-length or device form is left as it is.
[[nodiscard]] std::wstring long_form(const std::filesystem::path& path);

}  // namespace platform::win32
