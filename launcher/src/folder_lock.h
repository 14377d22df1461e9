// One lock per folder, shared by everything that installs files into it (the apply, the SKSE
// extraction, the redistributable's cache), so that two installs into one folder never
// interleave and no reader sees a file of one half-replaced by another.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace app_lib::folder_lock {

// The lock of `folder`: one mutex for every spelling of the same folder (relative or absolute,
// with "." or ".." pieces, through links). Locks live for the whole run. Thread-safe.
[[nodiscard]] std::shared_ptr<std::mutex> of(const std::filesystem::path& folder);

}  // namespace app_lib::folder_lock
