// Starting the game through the SKSE loader in the game folder.
#pragma once

#include "src/error.h"

#include <filesystem>

namespace app_lib::launch {

// Starts "<game_dir>/skse64_loader.exe" with no arguments in `game_dir` and lets it run on its
// own: it is neither waited for nor held. SkseNotFound (with the loader's path) when there is no
// such entry; Io when the system refuses to start it.
[[nodiscard]] Result<void> launch_skse(const std::filesystem::path& game_dir);

}  // namespace app_lib::launch
