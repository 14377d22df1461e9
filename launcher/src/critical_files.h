// The check that the client files the page names exist below the game folder.
#pragma once

#include "src/command.h"

#include <filesystem>
#include <string>
#include <vector>

namespace app_lib::critical_files {

// The entries of `paths` (relative, '/'-separated; empty pieces skipped, nothing else
// interpreted) for which no file or folder exists below `install_path`, unchanged and in order.
[[nodiscard]] std::vector<std::string> missing(const std::filesystem::path& install_path,
                                               const std::vector<std::string>& paths);

// The command: "installPath" and "paths"; the array of missing entries, never a rejection.
[[nodiscard]] shell::Outcome verify_critical_files_command(const shell::AppHandle& app,
                                                           const CommandArgs& args);

}  // namespace app_lib::critical_files
