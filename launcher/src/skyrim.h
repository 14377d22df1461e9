// Finding the game's installation: the folder that the publisher's or the store's registry entry
// names, accepted only when it holds the game executable, and the paths derived from it.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include "common/json_write.h"

#include <optional>
#include <string>

namespace app_lib::skyrim {

struct SkyrimInfo {
  std::string install_path;                // as read from the registry, trimmed
  std::optional<std::string> exe_version;  // never read
  std::string data_dir;
  std::string plugins_dir;
  std::string skse_loader;
  bool skse_present = false;
};

[[nodiscard]] common::json::Ordered to_json(const SkyrimInfo& info);

// Reads the registry and the file system afresh. SkyrimNotFound is the only error: keys that
// cannot be opened, missing or non-text values and folders without the executable are passed over.
[[nodiscard]] Result<SkyrimInfo> detect();

// The command: no arguments; the SkyrimInfo or the SkyrimNotFound text.
[[nodiscard]] shell::Outcome detect_skyrim_command(const shell::AppHandle& app, const CommandArgs& args);

// `text` without the Unicode white space at either end.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

}  // namespace app_lib::skyrim
