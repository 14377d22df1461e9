// The voice bridge as a child process of the launcher: start it with the player's name in place
// of one already held, stop it, and report whether it still runs. The launcher judges the bridge
// only by its process.
#pragma once

#include "src/command.h"
#include "src/error.h"

#include "common/json_write.h"
#include "platform/process.h"
#include "shell/app.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace app_lib::voice {

struct BridgeStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> log_path;  // given only by a successful start
};

[[nodiscard]] common::json::Ordered to_json(const BridgeStatus& status);

// Managed state: the one bridge the launcher holds, behind one lock. The lock orders command
// tasks against the window-destroyed clean-up on the GTK thread; it is never held while waiting
// for the GTK thread.
struct VoiceBridgeState {
  std::mutex mutex;
  std::optional<platform::process::Child> child;
  bool shutting_down = false;  // set by the clean-up: no bridge is started after it
};

// Starts "<resource dir>/binaries/embervale-mumble-bridge.exe --port <deployment::bridge_port>", plus
// "--mumble-username <name>" for a non-empty name (test builds put "--mumble-port=<n>" before it
// when EMBERVALE_TEST_VOICE_SERVER_PORT is set), with no window and both output streams
// appended to "<local data>/logs/mumble-bridge.log". The executable, the log, the name (no NUL)
// and what the system would refuse of the start are checked first (a failure there leaves a held
// bridge running); then a held bridge is killed and waited for, since it holds the port, and only
// then is the new one started.
[[nodiscard]] Result<BridgeStatus> spawn_bridge_impl_with_username(
    const shell::AppHandle& app, const std::optional<std::string>& username);

// Kills and waits for the held bridge, if any. Always {false, null, null}.
[[nodiscard]] BridgeStatus stop_bridge_impl(const shell::AppHandle& app);

// {true, pid, null} while the held bridge runs; once it has ended (or cannot be asked) it is
// forgotten and the answer is {false, null, null}.
[[nodiscard]] BridgeStatus bridge_status_impl(const shell::AppHandle& app);

// From now on every start is refused, so that a start racing the window-destroyed clean-up
// cannot leave a bridge behind the launcher.
void refuse_new_bridges(const shell::AppHandle& app);

// The commands: start_voice_bridge takes an optional "username".
[[nodiscard]] shell::Outcome start_voice_bridge_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome stop_voice_bridge_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome voice_bridge_status_command(const shell::AppHandle& app,
                                                         const CommandArgs& args);

}  // namespace app_lib::voice
