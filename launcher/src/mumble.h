// The Mumble voice client as a child process of the launcher: whether it is installed, stopping
// it (the held client and, through taskkill, every other one of the user) and its status.
#pragma once

#include "src/command.h"

#include "common/json_write.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "shell/app.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace app_lib::mumble {

struct MumbleStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> install_path;
};

[[nodiscard]] common::json::Ordered to_json(const MumbleStatus& status);

// Managed state: the client this launcher started last, behind one lock.
struct VoiceMumbleState {
  std::mutex mutex;
  std::optional<platform::process::Child> child;
};

// "C:\Program Files\Mumble" (under the Wine prefix's drive C here); fails only when the
// program-files folder itself cannot be resolved.
[[nodiscard]] platform::Result<std::filesystem::path> default_install_dir();
// `dir` joined with "client" and "mumble.exe".
[[nodiscard]] std::filesystem::path mumble_exe_path(const std::filesystem::path& dir);
// True when a metadata query of the client executable succeeds.
[[nodiscard]] bool is_installed();

// Kills and waits for the held client, then always runs "taskkill /F /IM mumble.exe" (ending
// every Mumble client of the user, also one the launcher did not start) and waits for it.
// Never fails; `running` is false.
[[nodiscard]] MumbleStatus kill_impl(const shell::AppHandle& app);

// Installed or not; `running` is always false and the held client is not looked at.
[[nodiscard]] MumbleStatus status_impl();

// The commands.
[[nodiscard]] shell::Outcome stop_mumble_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome mumble_status_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::mumble
