// The per-user and per-installation folders the programs need, as the OS names them.
#pragma once

#include "platform/os_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::known_folders {

// The local application-data folder: the known folder on Windows; here $LOCALAPPDATA, else
// $XDG_DATA_HOME, else ~/.local/share (a variable counts only when it names an absolute path).
[[nodiscard]] Result<std::filesystem::path> local_app_data();

// The running executable, and its folder.
[[nodiscard]] Result<std::filesystem::path> executable_path();
[[nodiscard]] Result<std::filesystem::path> executable_dir();

// "C:\Program Files" on Windows; <WINEPREFIX or ~/.wine>/drive_c/Program Files here.
[[nodiscard]] Result<std::filesystem::path> program_files();

// The environment variable `name` as UTF-8 text; nullopt when it is unset or (Windows) not valid
// UTF-16. Linux values are bytes and come back as they are.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// A path from UTF-8 text, and back (invalid sequences become U+FFFD), on both platforms.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace platform::known_folders
