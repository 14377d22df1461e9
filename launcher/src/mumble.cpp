// Mumble client status and stop.
#include "src/mumble.h"

#include "common/log.h"
#include "platform/known_folders.h"

#include <system_error>

namespace app_lib::mumble {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> install_dir_text() {
  auto dir = default_install_dir();
  if (!dir) return std::nullopt;
  return platform::known_folders::path_to_utf8(*dir);
}

}  // namespace

common::json::Ordered to_json(const MumbleStatus& status) {
  common::json::Ordered out = common::json::Ordered::object();
  out["installed"] = status.installed;
  out["running"] = status.running;
  out["install_path"] = common::json::or_null(status.install_path);
  return out;
}

platform::Result<fs::path> default_install_dir() {
  auto program_files = platform::known_folders::program_files();
  if (!program_files) return program_files.error();
  return *program_files / "Mumble";
}

fs::path mumble_exe_path(const fs::path& dir) {
  return dir / "client" / "mumble.exe";
}

bool is_installed() {
  auto dir = default_install_dir();
  if (!dir) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(mumble_exe_path(*dir), ec);
  return !ec && fs::exists(st);
}

MumbleStatus kill_impl(const shell::AppHandle& app) {
  auto& state = app.state<VoiceMumbleState>();
  std::lock_guard lock(state.mutex);
  if (state.child) {
    (void)state.child->kill();
    (void)state.child->wait();
    state.child.reset();
    common::log::get("app_lib::mumble")->info("[mumble] killed by launcher");
  }
  (void)platform::process::run_system_tool("taskkill", {"/F", "/IM", "mumble.exe"});
  return MumbleStatus{.installed = is_installed(), .running = false, .install_path = install_dir_text()};
}

MumbleStatus status_impl() {
  const bool installed = is_installed();
  return MumbleStatus{.installed = installed,
                      .running = false,
                      .install_path = installed ? install_dir_text() : std::nullopt};
}

shell::Outcome stop_mumble_command(const shell::AppHandle& app, const CommandArgs&) {
  return answer(kill_impl(app));
}

shell::Outcome mumble_status_command(const shell::AppHandle&, const CommandArgs&) {
  return answer(status_impl());
}

}  // namespace app_lib::mumble
