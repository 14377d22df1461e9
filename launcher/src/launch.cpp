// The game's start: the loader as an independent process.
#include "src/launch.h"

#include "platform/known_folders.h"
#include "platform/process.h"

#include <system_error>

namespace app_lib::launch {

Result<void> launch_skse(const std::filesystem::path& game_dir) {
  const std::filesystem::path loader = game_dir / "skse64_loader.exe";
  std::error_code ec;
  const auto st = std::filesystem::status(loader, ec);
  if (ec || !std::filesystem::exists(st)) {
    return error::SkseNotFound{platform::known_folders::path_to_utf8(loader)};
  }
  auto child = platform::process::spawn({.program = loader, .working_dir = game_dir});
  if (!child) return child.error();
  // Dropping the Child releases its handles; the loader keeps running.
  return {};
}

shell::Outcome launch_game_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  return answer(launch_skse(platform::known_folders::path_from_utf8(*install_path)));
}

}  // namespace app_lib::launch
