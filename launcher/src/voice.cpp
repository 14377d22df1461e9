// Bridge process management.
#include "src/voice.h"

#include "common/log.h"
#include "platform/known_folders.h"

#include "deployment.h"

#include <filesystem>
#include <system_error>

namespace app_lib::voice {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using platform::known_folders::path_to_utf8;

// Ends a child that is being let go: kill, then collect its exit. Both failures are ignored:
// the child is gone or unreachable either way.
void end_child(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

common::json::Ordered to_json(const BridgeStatus& status) {
  common::json::Ordered out = common::json::Ordered::object();
  out["running"] = status.running;
  out["pid"] = common::json::or_null(status.pid);
  out["log_path"] = common::json::or_null(status.log_path);
  return out;
}

Result<BridgeStatus> spawn_bridge_impl_with_username(const shell::AppHandle& app,
                                                     const std::optional<std::string>& username) {
  const fs::path exe = app.paths().resource_dir / "binaries" / "embervale-mumble-bridge.exe";
  std::error_code ec;
  const fs::file_status exe_status = fs::status(exe, ec);
  if (ec || !fs::exists(exe_status)) return error::Other{"bridge .exe no encontrado en " + path_to_utf8(exe)};

  const fs::path logs = app.paths().local_data_dir / "logs";
  fs::create_directories(logs, ec);  // a failure shows up as the open failing
  const fs::path log_path = logs / "mumble-bridge.log";
  auto log = platform::file::open_for_append(log_path);
  if (!log) return error::Other{"open log: " + log.error().text()};
  auto log_copy = log->duplicate();
  if (!log_copy) return error::Other{"clone log fd: " + log_copy.error().text()};

  process::SpawnSpec spec{.program = exe,
                          .args = {"--port", std::to_string(deployment::bridge_port)},
                          .stdout_to = process::ToFile{&*log},
                          .stderr_to = process::ToFile{&*log_copy},
                          .window = process::ConsoleWindow::None};
#if defined(EMBERVALE_TEST_HOOKS)
  // Test builds let a run put its voice server on a free port; the bridge checks the number.
  if (auto port = platform::known_folders::environment_variable("EMBERVALE_TEST_VOICE_SERVER_PORT");
      port && !port->empty())
    spec.args.push_back("--mumble-port=" + *port);
#endif
  if (username && !username->empty()) {
    // The system would cut the name at a NUL and the bridge would run under another name.
    if (username->find('\0') != std::string::npos)
      return error::Other{"spawn bridge: the player name holds a NUL character"};
    // One argument, so a name that starts with "-" cannot pass for another option.
    spec.args.push_back("--mumble-username=" + *username);
  }
  // What the system would refuse is found while the held bridge still runs.
  if (auto runnable = process::check_spawn(spec); !runnable)
    return error::Other{"spawn bridge: " + runnable.error().text()};

  auto& state = app.state<VoiceBridgeState>();
  std::lock_guard lock(state.mutex);
  if (state.shutting_down) return error::Other{"spawn bridge: the launcher is shutting down"};
  if (state.child) {
    end_child(*state.child);
    state.child.reset();
  }
  auto child = process::spawn(spec);
  if (!child) return error::Other{"spawn bridge: " + child.error().text()};
  const std::uint32_t pid = child->pid();
  common::log::get("app_lib::voice")->info("[voice] bridge spawned pid={} exe={}", pid, path_to_utf8(exe));
  state.child = std::move(*child);
  return BridgeStatus{.running = true, .pid = pid, .log_path = path_to_utf8(log_path)};
}

BridgeStatus stop_bridge_impl(const shell::AppHandle& app) {
  auto& state = app.state<VoiceBridgeState>();
  std::lock_guard lock(state.mutex);
  if (state.child) {
    end_child(*state.child);
    state.child.reset();
    common::log::get("app_lib::voice")->info("[voice] bridge stopped");
  }
  return BridgeStatus{};
}

BridgeStatus bridge_status_impl(const shell::AppHandle& app) {
  auto& state = app.state<VoiceBridgeState>();
  std::lock_guard lock(state.mutex);
  if (!state.child) return BridgeStatus{};
  auto exited = state.child->try_wait();
  if (exited && !*exited) {
    return BridgeStatus{.running = true, .pid = state.child->pid(), .log_path = std::nullopt};
  }
  state.child.reset();
  return BridgeStatus{};
}

void refuse_new_bridges(const shell::AppHandle& app) {
  auto& state = app.state<VoiceBridgeState>();
  std::lock_guard lock(state.mutex);
  state.shutting_down = true;
}

shell::Outcome start_voice_bridge_command(const shell::AppHandle& app, const CommandArgs& args) {
  auto username = args.optional("username", common::json::read_string);
  if (!username) return refuse(username.error());
  return answer(spawn_bridge_impl_with_username(app, *username));
}

shell::Outcome stop_voice_bridge_command(const shell::AppHandle& app, const CommandArgs&) {
  return answer(stop_bridge_impl(app));
}

shell::Outcome voice_bridge_status_command(const shell::AppHandle& app, const CommandArgs&) {
  return answer(bridge_status_impl(app));
}

}  // namespace app_lib::voice
