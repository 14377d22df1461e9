// Opening links and files with the system's handler, and starting this program again.
#pragma once

#include "shell/error.h"

#include <filesystem>
#include <string_view>

namespace shell::native {

// Hands `target` to xdg-open found on PATH, as its one argument and never through a shell;
// where there is no xdg-open, to GIO's default handler. Does not wait for the handler.
[[nodiscard]] Result<void> open_with_system_handler(std::string_view target);

// Starts `executable` (this program's, as resolved at start-up) with the arguments this process
// was started with; does not wait for it.
[[nodiscard]] Result<void> start_again(const std::filesystem::path& executable);

}  // namespace shell::native
