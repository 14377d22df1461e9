// The two ways platform::file::replace puts a file in place on Windows, apart so that a test
// can stop the second between its steps. Only the win32 sources and their tests use it.
#pragma once

#include "platform/os_error.h"

#include <filesystem>
#include <functional>

namespace platform::win32 {

// The one-step replace: `from` opened for deletion and renamed over `to` with FileRenameInfoEx
// and POSIX semantics, so that `to` is replaced even while others hold it with delete sharing.
// Fails where the file system or the system lacks it (FAT, Windows before 10 1607, wine 8),
// and for a target that cannot be replaced while open (a running executable, a loaded module).
[[nodiscard]] Result<void> replace_in_one_step(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// The fallback: MoveFileExW, and for a target held open, the target renamed aside to a unique
// "<to>.embervale-<pid>-<n>.replaced" sibling, `from` renamed to `to`, then the old file deleted
// (one that cannot be deleted yet, a loaded module, is renamed to a ".superseded" sibling, which
// file::recover_interrupted_replaces removes once it can and never puts back).
// `between_steps` runs once the target is aside, before `from` moves in: a test stops there.
// A failed move-in puts the old file back; when that fails too the error says where it is.
[[nodiscard]] Result<void> replace_moving_aside(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                const std::function<void()>& between_steps);

}  // namespace platform::win32
