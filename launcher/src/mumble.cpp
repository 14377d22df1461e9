// Mumble client start, window hider, stop and status.
#include "src/mumble.h"

#include "src/mumble_settings.h"

#include "deployment.h"

#include "common/log.h"
#include "platform/known_folders.h"

#include <boost/nowide/utf/utf.hpp>

#include <system_error>
#include <thread>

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

std::string sanitize_username(std::string_view name) {
  using utf8 = boost::nowide::utf::utf_traits<char>;
  std::string out;
  std::size_t kept = 0;
  for (auto it = name.begin(); it != name.end() && kept < 32; ++kept) {
    const auto start = it;
    const auto c = utf8::decode(it, name.end());
    if (it == start) ++it;  // an invalid byte counts as one character
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += plain ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<MumbleStatus> spawn_impl(const shell::AppHandle& app, const std::string& username) {
  const auto log = common::log::get("app_lib::mumble");
  auto dir = default_install_dir();
  if (!dir) return error::Other{"mumble.exe no encontrado: " + dir.error().text()};
  const fs::path exe = mumble_exe_path(*dir);
  if (!is_installed()) {
    return error::Other{"mumble.exe no encontrado en " + platform::known_folders::path_to_utf8(exe) +
                        " — correr setup_voice primero"};
  }
  const std::string name = sanitize_username(username);
  if (auto seeded = mumble_settings::seed_settings_json(name); !seeded) {
    log->warn("[mumble] seed settings.json failed (non-fatal): {}", seeded.error().debug());
  }
  const std::string url = "mumble://" + name + "@" + std::string(deployment::voice_server_host) + ":" +
                          std::to_string(deployment::voice_server_port) + "/Root";
  log->info("[mumble] spawning client with url={}", url);
  auto child = platform::process::spawn(
      {.program = exe, .args = {url}, .window = platform::process::ConsoleWindow::None});
  if (!child) return error::Other{"spawn mumble: " + child.error().text()};

  auto& state = app.state<VoiceMumbleState>();
  std::lock_guard lock(state.mutex);
  if (state.child) {
    (void)state.child->kill();
    (void)state.child->wait();
  }
  state.child = std::move(*child);
  try {
    std::thread([] { run_window_hider(WindowOps{}, std::chrono::milliseconds(200)); }).detach();
  } catch (const std::system_error& e) {
    // The client runs and is held; only its window stays visible.
    log->warn("[mumble] window hider not started: {}", e.what());
  }
  return MumbleStatus{.installed = true, .running = true, .install_path = install_dir_text()};
}

bool try_hide_mumble_window(const WindowOps& ops) {
  auto window = ops.find("Mumble");
  if (!window) return false;
  if (ops.is_visible(*window)) ops.hide(*window);
  return true;
}

void run_window_hider(const WindowOps& ops, std::chrono::milliseconds interval, int attempts) {
  const auto log = common::log::get("app_lib::mumble");
  for (int i = 0; i < attempts; ++i) {
    std::this_thread::sleep_for(interval);
    if (try_hide_mumble_window(ops)) {
      log->info("[mumble] window hidden");
      return;
    }
  }
  log->warn("[mumble] window not found within 12s, leaving visible");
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

shell::Outcome start_mumble_command(const shell::AppHandle& app, const CommandArgs& args) {
  auto username = args.required("username", common::json::read_string);
  if (!username) return refuse(username.error());
  return answer(spawn_impl(app, *username));
}

shell::Outcome stop_mumble_command(const shell::AppHandle& app, const CommandArgs&) {
  return answer(kill_impl(app));
}

shell::Outcome mumble_status_command(const shell::AppHandle&, const CommandArgs&) {
  return answer(status_impl());
}

}  // namespace app_lib::mumble
