// Deleting the files under a manifest's managed prefixes that the manifest no longer lists.
#pragma once

#include "src/manifest.h"

#include <cstdint>
#include <filesystem>

namespace app_lib::prune {

// Deletes the files under the manifest's managed prefixes that its files do not list, and the
// sub-folders that leaves empty; never the client settings file (settings::settings_file), never
// a managed folder itself, never through a link. Unsafe prefixes are skipped with a warning, and
// missing managed folders without one. Returns how many files it deleted; problems are logged,
// never returned.
[[nodiscard]] std::uint64_t orphans(const std::filesystem::path& install,
                                    const manifest::ClientManifest& manifest);

}  // namespace app_lib::prune
