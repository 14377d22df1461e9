// Seeding of the voice client's settings file (%APPDATA%\Mumble\Mumble\mumble_settings.json):
// the values the modification needs are added where absent, nothing present is changed.
#pragma once

#include "src/error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::mumble_settings {

// APPDATA when it is set to an absolute path in valid text; nullopt otherwise.
[[nodiscard]] std::optional<std::filesystem::path> appdata_dir();

// seed_settings_at(appdata_dir(), username).
[[nodiscard]] Result<void> seed_settings_json(const std::string& username);

// Adds the seeded values that are absent from <appdata>/Mumble/Mumble/mumble_settings.json (a
// missing or empty file counts as {}) and replaces it whole through a flushed temporary sibling
// ("write tmp: <os error>" when that fails, the old file kept). A file
// that cannot be read, is not JSON or holds a non-object where a seeded section goes is left as
// it is. Every failure is Other with the step's message. Serialised within the process.
[[nodiscard]] Result<void> seed_settings_at(const std::optional<std::filesystem::path>& appdata,
                                            const std::string& username);

}  // namespace app_lib::mumble_settings
