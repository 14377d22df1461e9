// Forced shutdown of the game, its loader and its launcher, through the system's taskkill.
#pragma once

#include "src/command.h"

#include "common/json_write.h"

#include <string>
#include <vector>

namespace app_lib::process {

struct KillResult {
  std::vector<std::string> killed;       // taskkill ended with status 0
  std::vector<std::string> not_running;  // any other status, or taskkill did not start
};

[[nodiscard]] common::json::Ordered to_json(const KillResult& result);

// "taskkill /F /IM <name>" for SkyrimSE.exe, skse64_loader.exe and SkyrimSELauncher.exe, one after
// another, each waited for. Never fails.
[[nodiscard]] KillResult kill_skyrim();

// The command: no arguments; the KillResult, never a rejection.
[[nodiscard]] shell::Outcome kill_skyrim_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::process
