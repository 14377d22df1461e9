// The installed manifest: the release last applied to a game folder, its file's place, reading it
// back and writing it whole, and the command that answers it to the page.
#pragma once

#include "src/command.h"
#include "src/error.h"
#include "src/manifest.h"

#include "shell/app.h"

#include <filesystem>
#include <optional>

namespace app_lib::installed_manifest {

// <install>/Data/Platform/embervale-installed.json.
[[nodiscard]] std::filesystem::path path(const std::filesystem::path& install);
// The installed manifest, or nullopt when it is absent or not a valid manifest.
[[nodiscard]] std::optional<manifest::ClientManifest> read(const std::filesystem::path& install);
// Writes `manifest` in the pretty layout through a temporary sibling (creating Data/Platform).
[[nodiscard]] Result<void> write(const std::filesystem::path& install,
                                 const manifest::ClientManifest& manifest);

// read_installed_version takes "installPath" and answers the installed manifest or null.
[[nodiscard]] shell::Outcome read_installed_version_command(const shell::AppHandle& app,
                                                            const CommandArgs& args);

}  // namespace app_lib::installed_manifest
