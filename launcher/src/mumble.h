// The Mumble voice client as a child process of the launcher: its silent installation, whether
// it is installed, starting it with the voice server's URL and hiding its window, stopping it (the
// held client and, through taskkill, every other one of the user) and its status.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include "common/json_write.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/window.h"
#include "shell/app.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::mumble {

struct MumbleStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> install_path;
};

[[nodiscard]] common::json::Ordered to_json(const MumbleStatus& status);

// Managed state: the client this launcher started last, behind one lock, and the lock that
// keeps two installations from running at once.
struct VoiceMumbleState {
  std::mutex mutex;
  std::optional<platform::process::Child> child;
  std::mutex install_mutex;
};

// Where the installer is downloaded from and the SHA-256 (64 lower-case hex) it must have: the
// deployment values, or a test's own.
struct InstallerSource {
  std::string url;
  std::string sha256;
};
[[nodiscard]] InstallerSource deployed_installer();

inline constexpr std::string_view installer_file_name = "mumble_client-1.5.857.x64.exe";

// "C:\Program Files\Mumble" (under the Wine prefix's drive C here); fails only when the
// program-files folder itself cannot be resolved.
[[nodiscard]] platform::Result<std::filesystem::path> default_install_dir();
// `dir` joined with "client" and "mumble.exe".
[[nodiscard]] std::filesystem::path mumble_exe_path(const std::filesystem::path& dir);
// True when a metadata query of the client executable succeeds.
[[nodiscard]] bool is_installed();

// The first 32 characters (Unicode scalar values) of `name`, each ASCII letter, digit, '-' and
// '_' kept and everything else (an invalid byte included) turned into '_'.
[[nodiscard]] std::string sanitize_username(std::string_view name);

// Starts the installed client with "mumble://<sanitised name>@<voice host>:<port>/Root" as its one
// argument and no console window, after seeding its settings file (a failure there is logged and
// passed over). The new client replaces a held one, which is then killed and waited for, and a
// detached thread hides its window. Fails with Other when the client is not installed or does not
// start; the held client is then untouched.
[[nodiscard]] Result<MumbleStatus> spawn_impl(const shell::AppHandle& app, const std::string& username);

// How the window hider reaches windows; tests replace it.
struct WindowOps {
  std::function<std::optional<platform::window::Window>(const std::string&)> find =
      platform::window::find_by_title;
  std::function<bool(const platform::window::Window&)> is_visible = platform::window::is_visible;
  std::function<void(const platform::window::Window&)> hide = platform::window::hide;
};

// One attempt: finds the top-level window titled "Mumble" and hides it if it is visible. True
// when a window was found.
[[nodiscard]] bool try_hide_mumble_window(const WindowOps& ops = {});

// Up to `attempts` rounds of sleeping `interval` and trying; logs the outcome. Owns everything it
// uses, so it can run on a detached thread.
void run_window_hider(const WindowOps& ops, std::chrono::milliseconds interval, int attempts = 60);

// Kills and waits for the held client, then always runs "taskkill /F /IM mumble.exe" (ending
// every Mumble client of the user, also one the launcher did not start) and waits for it.
// Never fails; `running` is false.
[[nodiscard]] MumbleStatus kill_impl(const shell::AppHandle& app);

// <local data>/prereqs/mumble_client-1.5.857.x64.exe holding exactly the installer of `source`:
// the cached file when its digest matches (no request), else downloaded into a partial sibling
// while its digest is computed, flushed and put over the cache only when it matches, all under
// the folder lock of <local data>/prereqs. Made executable. Fails with Other naming the step
// ("read cached installer: …", "mumble download status: …", "mumble installer sha256
// mismatch: got … expected …", "write installer: …").
[[nodiscard]] Result<std::filesystem::path> download_installer(const shell::AppHandle& app,
                                                               const InstallerSource& source);

// Installed already: seeds the client's database and registry and answers. Otherwise obtains
// the installer, runs it with "/S" (no console window, no time-out), checks that the client
// is now in its default folder and seeds. A failed seeding is logged and does not fail the
// call. A second call waits for one in progress and then finds the client installed. Answers
// {installed: true, running: false, install_path} or fails with Other.
[[nodiscard]] Result<MumbleStatus> ensure_installed(const shell::AppHandle& app,
                                                    const InstallerSource& source,
                                                    const platform::process::Runner& run);

// Installed or not; `running` is always false and the held client is not looked at.
[[nodiscard]] MumbleStatus status_impl();

// The commands.
// start_mumble takes a required "username".
[[nodiscard]] shell::Outcome start_mumble_command(const shell::AppHandle& app, const CommandArgs& args);
// ensure_mumble_installed installs the deployed installer.
[[nodiscard]] shell::Outcome ensure_mumble_installed_command(const shell::AppHandle& app,
                                                             const CommandArgs& args);
[[nodiscard]] shell::Outcome stop_mumble_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome mumble_status_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::mumble
