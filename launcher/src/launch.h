// Starting the game through the SKSE loader in the game folder.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include <filesystem>

namespace app_lib::launch {

// Starts "<game_dir>/skse64_loader.exe" with no arguments in `game_dir` and lets it run on its
// own: it is neither waited for nor held. SkseNotFound (with the loader's path) when there is no
// such entry; Io when the system refuses to start it.
[[nodiscard]] Result<void> launch_skse(const std::filesystem::path& game_dir);

// The command: "installPath", the game folder; null once the loader started.
[[nodiscard]] shell::Outcome launch_game_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::launch
