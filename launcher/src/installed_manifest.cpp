// The installed manifest: the release last applied to a game folder, kept in a file of its own
// inside it.
#include "src/installed_manifest.h"

#include "src/folder_lock.h"
#include "src/partial_file.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <mutex>
#include <system_error>

namespace app_lib::installed_manifest {
namespace json = common::json;
namespace fs = std::filesystem;
using platform::known_folders::path_from_utf8;

fs::path path(const fs::path& install) {
  return install / "Data" / "Platform" / "embervale-installed.json";
}

std::optional<manifest::ClientManifest> read(const fs::path& install) {
  auto text = platform::file::read_whole(path(install));
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto m = manifest::read_manifest(*value);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Result<void> write(const fs::path& install, const manifest::ClientManifest& manifest) {
  const fs::path target = path(install);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return platform::OsError(ec);
  auto replaced = platform::file::replace_whole(target, manifest::pretty(manifest));
  if (!replaced) return replaced.error();
  return {};
}

shell::Outcome read_installed_version_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  const fs::path install = path_from_utf8(*install_path);
  // An apply killed inside the file's replace may have left it under another name.
  const auto lock_of_game = folder_lock::of(install);
  std::lock_guard lock(*lock_of_game);
  partial_file::remove_abandoned(path(install).parent_path());
  const auto installed = read(install);
  if (!installed) return shell::Resolved{"null"};
  return answer(*installed);
}

}  // namespace app_lib::installed_manifest
